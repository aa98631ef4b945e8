// The two update notices: a newer version of the program, and newer screens (interface packs);
// and the note about part-downloads left untouched for a week.

import { APP } from "../lib/identity.js";
import { aboutVersionLine, plural } from "../lib/wording.js";
import { $, HOSTED, h, store } from "../core/dom.js";
import { S, set } from "../core/state.js";
import { api } from "../core/requests.js";
import { toast } from "../ui/notices.js";

const THREE_HOURS = 3 * 3600 * 1000;
const WEEK = 7 * 24 * 3600 * 1000;
const PLAY_PAGE = "https://play.google.com/store/apps/details?id=com.tarnwick.quillmere";

function keptRecord() {
  try {
    return JSON.parse(store.get("qlm.update") || "null");
  } catch {
    return null;
  }
}

export async function checkForUpdateDaily(force = false) {
  set("update", keptRecord());
  renderUpdate();
  const last = Number(store.get("qlm.updatecheck")) || 0;
  if (!force && Date.now() - last < THREE_HOURS) return;
  store.set("qlm.updatecheck", Date.now());
  try {
    const record = await api("/api/update/check", { quiet: true });
    if (record?.newer) store.set("qlm.update", JSON.stringify(record));
    else store.del("qlm.update");
    store.set("qlm.updatelooked", Date.now());
    set("update", record?.newer ? record : null);
  } catch {
    // Kept apart from the last check that answered, so the page never says "up to date" after this.
    store.set("qlm.updatefailed", Date.now());
  }
  renderUpdate();
}

// When the update check last got an answer and when it last got none, in milliseconds.
export const updateLooks = () => ({ looked: Number(store.get("qlm.updatelooked")) || 0, failed: Number(store.get("qlm.updatefailed")) || 0 });

// A release the account events announce (kept as qlm.release.seen) that this page has not seen
// yet starts the forced check.
let seenRelease = null;
export function watchRelease() {
  seenRelease = store.get("qlm.release.seen");
  setInterval(() => {
    const now = store.get("qlm.release.seen");
    if (now && now !== seenRelease) {
      seenRelease = now;
      checkForUpdateDaily(true);
    }
  }, 3000);
}

export function renderUpdate() {
  const u = S.update;
  const version = S.node?.version ?? "";
  const show = !!(u?.newer && u.latest && u.latest !== version) && S.node?.os !== "ios";
  const mark = $("update-mark");
  if (mark) mark.hidden = !show;
  const foot = $("set-update");
  const about = $("about-update");
  const play = S.node?.store === "play";
  const link = () => (play ? h("a", { href: PLAY_PAGE }, "Update in Google Play") : h("a", { href: u.file || u.url || APP.downloads }, "Download the update"));
  if (foot) {
    foot.replaceChildren();
    if (show) {
      foot.append(h("p", {}, `Version ${u.latest} is ready · `, link()));
      if (!play) foot.append(h("p", { class: "muted" }, "Open the file when it arrives to install it. Your models, agents, chats and settings stay as they are."));
    }
    if (screens.newer) foot.append(screensLine());
  }
  if (about) {
    if (S.node?.os === "ios") about.replaceChildren();
    else if (show) about.replaceChildren(`Version ${u.latest} is ready — `, link());
    else about.replaceChildren(aboutVersionLine(version, updateLooks()));
    about.parentElement?.querySelector(".screens-line")?.remove();
    if (screens.newer) about.after(screensLine());
  }
}

const screens = { seq: null, newer: null };

function screensLine() {
  return h("p", { class: "screens-line" }, "Newer screens are ready", screens.newer.notes ? ` (${screens.newer.notes})` : "", " · ", h("a", { href: "#", onclick: (e) => (e.preventDefault(), location.reload()) }, "Reload"));
}

let screensTimer = 0;
export async function checkScreens() {
  if (HOSTED) return;
  clearTimeout(screensTimer);
  screensTimer = setTimeout(checkScreens, 3600 * 1000);
  let pack;
  try {
    pack = await api("/api/ui-pack", { quiet: true });
  } catch {
    return;
  }
  if (!pack || typeof pack !== "object") return;
  if (screens.seq === null) screens.seq = pack.seq ?? 0;
  else if ((pack.seq ?? 0) !== screens.seq && !screens.newer) {
    screens.newer = pack;
    renderUpdate();
  }
}

export async function staleDownloadsNote() {
  const last = Number(store.get("qlm.stale-note")) || 0;
  if (Date.now() - last < WEEK) return;
  let storage;
  try {
    storage = await api("/api/storage", { quiet: true });
  } catch {
    return;
  }
  const n = storage?.stale_partials?.length ?? 0;
  if (!n) return;
  store.set("qlm.stale-note", Date.now());
  toast(`${n === 1 ? "A part-download has" : plural(n, "part-download") + " have"} sat untouched for a week. Settings › Storage shows ${n === 1 ? "it" : "them"}.`);
}
