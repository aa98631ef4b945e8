// The home screen: the agents as cards.

import { ABILITIES } from "../lib/identity.js";
import { friendly, plural } from "../lib/wording.js";
import { syncNote } from "../lib/account_words.js";
import { projectsLine } from "../lib/chat_words.js";
import { $, HOSTED, coarsePointer, h, icon, iconButton, store } from "../core/dom.js";
import { S, announce, set } from "../core/state.js";
import { showView } from "../ui/frame.js";
import { api, post, via } from "../core/requests.js";
import { toast } from "../ui/notices.js";
import { keyName } from "../ui/model_menu.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { agentProjects, reloadEverything } from "../core/loading.js";
import { stopLive } from "../ui/messages.js";

export function showHome() {
  stopLive();
  set("session", null);
  $("people-row").hidden = true;
  showView("home");
  renderAgentGrid();
}

export function renderAgentGrid() {
  const grid = $("agent-grid");
  grid.innerHTML = "";
  const v = via();
  if (S.loadingAgents && !S.agents.length) {
    grid.append(h("div", { class: "waiting" }, `Loading the agents of ${v ? store.get("qlm.via_name") || "the other computer" : "this computer"}…`));
    return;
  }
  const signedIn = S.account?.signed_in;
  if (S.loadError || (!S.agents.length && signedIn && !v)) {
    const again = h("button", { type: "button", class: "btn secondary" }, "Try again");
    again.onclick = async () => {
      again.disabled = true;
      await reloadEverything();
    };
    if (S.loadError) {
      grid.append(h("div", { class: "problem", role: "alert" }, h("div", {}, S.loadError), h("div", { class: "btns" }, again)));
      return;
    }
    const sync = h("button", { type: "button", class: "btn primary" }, "Sync now");
    sync.onclick = async () => {
      sync.textContent = "Syncing…";
      sync.disabled = true;
      try {
        await post("/api/sync/now", {}, { loud: true });
        await reloadEverything();
      } catch (e) {
        toast(e, true);
        sync.textContent = "Sync now";
        sync.disabled = false;
      }
    };
    grid.append(
      h("div", { class: "problem" },
        h("div", {}, "No agents here yet. If you have agents on another device, they arrive by sync; signing in on that device, or pressing Sync now, brings them."),
        h("div", { class: "btns" }, sync, again)),
    );
  }
  S.agents.forEach((a, i) => grid.append(agentCardEl(a, i)));
  const add = h("div", { class: "agent-card new", tabindex: "0", role: "button", style: `animation-delay:${60 + 40 * S.agents.length}ms` }, "+ New agent");
  add.onclick = () => announce("new-agent");
  add.onkeydown = (e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), announce("new-agent"));
  grid.append(add);
  fillCardProjects();
  homeSyncNote();
}

// While nothing has yet arrived from the account's other devices, the home screen says so, with
// "Try now" for a round at once.
export async function homeSyncNote() {
  let status;
  try {
    status = await api("/api/sync/status", { quiet: true });
  } catch {
    return;
  }
  document.querySelector(".home-sync")?.remove();
  const note = syncNote(status?.devices);
  if (!note) return;
  const again = h("a", { href: "#", class: "go-link" }, "Try now");
  again.onclick = async (e) => {
    e.preventDefault();
    again.textContent = "Trying…";
    await post("/api/sync/now", {}, { quiet: true }).catch(() => {});
    await reloadEverything();
    renderAgentGrid();
  };
  // A long reason is cut with an ellipsis, so the cut shows as one.
  const reason = note.error ? friendly(note.error) : "";
  const error = reason ? ` (${reason.length > 160 ? reason.slice(0, 159).trimEnd() + "…" : reason})` : "";
  $("agent-grid").before(h("p", { class: "muted home-sync" }, note.text + error + " ", again));
}

function agentCardEl(agent, index) {
  const name = agentName(agent);
  const card = h("div", { class: "agent-card", tabindex: "0", role: "button", "aria-label": `Open ${name}`, style: `animation-delay:${60 + 40 * index}ms`, dataset: { slug: agent.slug } });
  const more = iconButton("info", `More about ${name}`, (e) => {
    e.stopPropagation();
    showBigCard(agent, card, false);
  }, "icon-btn sm ac-more");
  card.append(
    more,
    h("div", { class: "ac-top" }, avatarEl(agent, "lg"), h("div", { class: "ac-text" }, h("div", { class: "ac-name" }, name), h("div", { class: "ac-role" }, agent.spec?.role || ""))),
    h("div", { class: "ac-projects" }),
    h("div", { class: "ac-actions" },
      h("button", { type: "button", class: "btn secondary sm", onclick: (e) => (e.stopPropagation(), announce("edit-agent", agent)) }, icon("pencil"), `Edit ${name}`),
      iconButton("popout", `Open ${name} in a window of its own`, (e) => (e.stopPropagation(), popOutAgent(agent)))),
  );
  card.onclick = () => announce("select-agent", agent);
  card.onkeydown = (e) => {
    if (e.target === card && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      announce("select-agent", agent);
    }
  };
  if (!coarsePointer()) {
    let timer = 0;
    card.addEventListener("mouseenter", () => (timer = setTimeout(() => showBigCard(agent, card, true), 650)));
    card.addEventListener("mouseleave", () => clearTimeout(timer));
  }
  return card;
}

const projectNames = new Map();

async function fillCardProjects() {
  for (const a of S.agents) {
    let list;
    try {
      list = await agentProjects(a.slug);
    } catch {
      continue;
    }
    const names = list.filter((p) => !p.spec?.archived).map((p) => p.spec?.name ?? p.slug);
    projectNames.set(a.slug, names);
    const line = document.querySelector(`.agent-card[data-slug="${CSS.escape(a.slug)}"] .ac-projects`);
    if (!line || !names.length) continue;
    line.textContent = projectsLine(names);
    line.dataset.tip = `${plural(names.length, "project")}: ${names.join(", ")}`;
  }
}

export let bigCard = null;

export function closeBigCard() {
  bigCard?.remove();
  bigCard = null;
}

function showBigCard(agent, anchor, byHover) {
  closeBigCard();
  const spec = agent.spec || {};
  const grants = spec.tools || [];
  const names = ABILITIES.filter((x) => grants.includes("builtin:" + x.group)).map((x) => x.name.replace(/\s*\(.*\)$/, ""));
  const fallback = S.node?.default_model;
  const modelText = spec.default_model ? keyName(spec.default_model) : `App default${fallback ? ` (${keyName(fallback)})` : ""}`;
  const canUse = (names.join(", ") || (grants.includes("*") ? "" : "nothing yet")) + (grants.includes("*") ? (names.length ? " (everything)" : "everything") : "");
  const folders = spec.folders == null ? "all folders shared with the app" : spec.folders.length ? plural(spec.folders.length, "folder") : "none";
  const projects = projectNames.get(agent.slug);
  const card = h("div", { class: "bigcard", role: "dialog", "aria-label": agentName(agent) },
    h("div", { class: "bc-top" }, avatarEl(agent, "lg"), h("div", {}, h("div", { class: "ac-name" }, agentName(agent)), h("div", { class: "muted" }, spec.role || ""))),
    spec.summary ? h("p", { class: "muted" }, spec.summary) : null,
    h("dl", {},
      h("dt", {}, "Model"), h("dd", {}, modelText),
      h("dt", {}, "Can use"), h("dd", {}, canUse),
      h("dt", {}, "Folders"), h("dd", {}, folders),
      h("dt", {}, "Projects"), h("dd", {}, projects?.length ? projects.join(", ") : "none")),
    h("div", { class: "btns" },
      h("button", { type: "button", class: "btn secondary sm", onclick: closeBigCard }, "Close"),
      h("button", { type: "button", class: "btn secondary sm", onclick: () => (closeBigCard(), announce("edit-agent", agent)) }, "Edit"),
      h("button", { type: "button", class: "btn primary sm", onclick: () => (closeBigCard(), announce("select-agent", agent)) }, "Open chat")));
  document.body.append(card);
  bigCard = card;
  const r = anchor.getBoundingClientRect();
  const width = card.offsetWidth;
  card.style.left = Math.max(8, Math.min(r.left, innerWidth - width - 8)) + "px";
  if (innerHeight - r.bottom > 260 || r.top < 260) card.style.top = Math.min(r.bottom + 8, innerHeight - card.offsetHeight - 8) + "px";
  else card.style.top = Math.max(8, r.top - card.offsetHeight - 8) + "px";
  if (byHover) {
    const leave = (e) => {
      if (!card.contains(e.relatedTarget) && !anchor.contains(e.relatedTarget)) closeBigCard();
    };
    card.addEventListener("mouseleave", leave);
    anchor.addEventListener("mouseleave", leave, { once: true });
  }
}

export function popOutAgent(agent) {
  const w = window.open(`${location.pathname}${location.search}#/a/${encodeURIComponent(agent.slug)}`, "_blank");
  const phoneNode = S.node && /^(android|ios)$/.test(S.node.os);
  if (!w && (HOSTED || phoneNode || !S.node)) toast("The window could not be opened. Allow pop-up windows for this page and try again.", true);
}
