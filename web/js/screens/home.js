// The home screen: the agents as cards.

import { ABILITIES } from "../lib/identity.js";
import { esc, friendly, plural } from "../lib/wording.js";
import { CODE_PLACEHOLDER, codeGroups, invitedText, needsEmail, personName, scannedCode } from "../lib/people_words.js";
import { syncNote } from "../lib/account_words.js";
import { projectsLine } from "../lib/chat_words.js";
import { $, HOSTED, coarsePointer, h, icon, iconButton, pressable, store } from "../core/dom.js";
import { S, announce, set } from "../core/state.js";
import { ask, closeDialog, infoWindow } from "../ui/windows.js";
import { holdTab, keepFocus, redrawKeepingFocus, tabStops } from "../ui/focus.js";
import { showView } from "../ui/frame.js";
import { api, post, via } from "../core/requests.js";
import { toast } from "../ui/notices.js";
import { keyName } from "../ui/model_menu.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { agentProjects, reloadEverything } from "../core/loading.js";
import { stopLive } from "../ui/messages.js";
import { markBusy, whileBusy } from "../ui/busy.js";

export function showHome() {
  stopLive();
  set("session", null);
  $("people-row").hidden = true;
  showView("home");
  renderAgentGrid();
  renderPeopleBox();
}

// The grid is drawn again whenever the agents or their chats change; the keyboard keeps its card.
export function renderAgentGrid() {
  const grid = $("agent-grid");
  redrawKeepingFocus(grid, () => drawAgentGrid(grid));
}

function drawAgentGrid(grid) {
  grid.innerHTML = "";
  const v = via();
  if (S.loadingAgents && !S.agents.length) {
    grid.append(h("div", { class: "waiting" }, `Loading the agents of ${v ? store.get("qlm.via_name") || "the other computer" : "this computer"}…`));
    return;
  }
  const signedIn = S.account?.signed_in;
  if (S.loadError || (!S.agents.length && signedIn && !v)) {
    const again = h("button", { type: "button", class: "btn secondary" }, "Try again");
    again.onclick = () => whileBusy(again, reloadEverything);
    if (S.loadError) {
      grid.append(h("div", { class: "problem", role: "alert" }, h("div", {}, S.loadError), h("div", { class: "btns" }, again)));
      return;
    }
    const sync = h("button", { type: "button", class: "btn primary" }, "Sync now");
    sync.onclick = async () => {
      const done = markBusy(sync, "Syncing…");
      try {
        await post("/api/sync/now", {}, { loud: true });
        await reloadEverything();
      } catch (e) {
        toast(e, true);
        done();
      }
    };
    grid.append(
      h("div", { class: "problem" },
        h("div", {}, "No agents here yet. If you have agents on another device, they arrive by sync; signing in on that device, or pressing Sync now, brings them."),
        h("div", { class: "btns" }, sync, again)),
    );
  }
  S.agents.forEach((a, i) => grid.append(agentCardEl(a, i)));
  grid.append(pressable(h("div", { class: "agent-card new", role: "button", style: `animation-delay:${60 + 40 * S.agents.length}ms` }, "+ New agent"), () => announce("new-agent")));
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
  // A group, not a button: it holds buttons of its own, which a button may not.
  const card = h("div", { class: "agent-card", role: "group", "aria-label": `Open ${name}`, style: `animation-delay:${60 + 40 * index}ms`, dataset: { slug: agent.slug } });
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
  pressable(card, () => announce("select-agent", agent));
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

// A card the keyboard was in gives the focus back to the button that opened it.
export function closeBigCard() {
  const back = bigCard?.contains(document.activeElement) ? bigCard._opener : null;
  bigCard?.remove();
  bigCard = null;
  if (back?.isConnected) back.focus();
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
  // Opened by its button, the card takes the focus and holds Tab until it closes.
  if (!byHover) {
    card._opener = document.activeElement;
    card.addEventListener("keydown", (e) => holdTab(card, e));
    tabStops(card)[0]?.focus();
  } else {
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

// ---------------------------------------------------------------- people

function peopleBox() {
  let box = $("people-box");
  if (!box) {
    box = h("section", { id: "people-box", class: "people-box", "aria-labelledby": "people-head" });
    $("agent-grid").after(box);
  }
  return box;
}


let peopleToken = 0;

// The People section under the agent cards: the invite form and one row per person.
export async function renderPeopleBox() {
  const box = peopleBox();
  const token = ++peopleToken;
  if (!S.account?.signed_in || via()) {
    box.hidden = true;
    box.innerHTML = "";
    return;
  }
  let answer;
  try {
    answer = await api("/api/people");
  } catch (e) {
    if (token !== peopleToken) return;
    box.hidden = false;
    box.replaceChildren(h("h2", { class: "sec-head", id: "people-head" }, "People"), h("p", { class: "problem", role: "alert" }, friendly(e)));
    return;
  }
  if (token !== peopleToken) return;
  const people = Array.isArray(answer?.people) ? answer.people : [];
  box.hidden = false;
  // Drawn again on every read of the account: an invitation being typed stays, and so does the focus.
  const typed = [...box.querySelectorAll(".invite-form input")].map((i) => i.value);
  const back = keepFocus(box);
  box.replaceChildren(
    h("h2", { class: "sec-head", id: "people-head" }, "People"),
    h("p", { class: "muted" }, "People you can bring into a chat. Your username is ", h("b", {}, "@" + (answer?.handle ?? "")), ". Shared chats are locked so only their members can read them, and your agents answer only you."),
    inviteForm(),
    people.length ? h("div", { class: "people-list" }, people.map(personRow)) : h("p", { class: "muted people-none" }, "No one yet."),
  );
  box.querySelectorAll(".invite-form input").forEach((input, i) => typed[i] && ((input.value = typed[i]), input.dispatchEvent(new Event("input"))));
  back();
}

function inviteForm() {
  const to = h("input", { class: "field-input", name: "to", "aria-label": "Username or email", placeholder: "Username or email", autocomplete: "off" });
  const email = h("input", { class: "field-input", name: "email", type: "email", "aria-label": "Their email", placeholder: "Their email", autocomplete: "off", "data-tip": "Usernames are public. Their email proves you know them." });
  const emailWrap = h("span", { class: "invite-email" }, email);
  const showEmail = () => (emailWrap.hidden = !needsEmail(to.value));
  showEmail();
  to.addEventListener("input", showEmail);
  const form = h("form", { class: "invite-form", novalidate: true }, to, emailWrap, h("button", { type: "submit", class: "btn primary sm" }, "Invite"));
  form.onsubmit = async (e) => {
    e.preventDefault();
    const who = to.value.trim();
    if (!who) return to.focus();
    if (needsEmail(who) && !email.value.trim()) {
      toast("Type their email too. Usernames are public; their email shows you know them.", true);
      email.focus();
      return;
    }
    try {
      const answer = await post("/api/people/invite", { to: who, email: needsEmail(who) ? email.value.trim() : "" });
      toast(invitedText(answer, who));
      peopleChanged();
    } catch (err) {
      toast(err, true);
    }
  };
  return form;
}

// Each action redraws the section and reads the shared chats again.
function peopleChanged() {
  renderPeopleBox();
  announce("shared-changed");
}

function personRow(p) {
  const act = (label, fn, cls = "secondary") => h("button", { type: "button", class: `btn ${cls} sm` }, label);
  const row = h("div", { class: "person-row", dataset: { account: p.account ?? "", state: p.state ?? "" } });
  if (p.state === "emailed") row.append(avatarEl({ name: p.email }, "sm"), h("span", { class: "pr-text" }, h("span", { class: "pr-name" }, p.email ?? ""), h("span", { class: "muted" }, " · invited by email")));
  else {
    const waiting = p.state === "outgoing" ? " · waiting for them to accept" : p.state === "incoming" ? " · wants to add you" : "";
    row.append(avatarEl({ name: personName(p) }, "sm"), h("span", { class: "pr-text" }, h("span", { class: "pr-name" }, p.name || p.handle || ""), p.handle ? h("span", { class: "muted" }, " @" + p.handle) : null, waiting ? h("span", { class: "muted" }, waiting) : null));
  }
  const actions = h("span", { class: "pr-actions" });
  if (p.state === "incoming") {
    const yes = act("Accept", null, "primary");
    yes.onclick = () => answerInvite(p, true);
    const no = act("Decline");
    no.onclick = () => answerInvite(p, false);
    actions.append(yes, no);
  }
  if (p.state === "accepted") {
    if (p.verified) actions.append(h("span", { class: "badge ok", "data-tip": "Safety code checked" }, "✓ Verified"));
    else {
      const check = act("Verify");
      check.onclick = () => verifyPerson(p.account, renderPeopleBox);
      actions.append(check);
    }
  }
  if (p.state !== "incoming") {
    const remove = act("Remove");
    remove.onclick = async () => {
      const sure = await ask({ title: "Are you sure?", text: "Remove this person? Shared chats you are both in stay until one of you leaves.", ok: "Remove", danger: true });
      if (!sure) return;
      try {
        await post("/api/people/remove", { account: p.account ?? "", email: p.email ?? "" });
        peopleChanged();
      } catch (e) {
        toast(e, true);
      }
    };
    actions.append(remove);
  }
  row.append(actions);
  return row;
}

async function answerInvite(p, accept) {
  try {
    await post("/api/people/answer", { account: p.account, accept });
    if (accept) toast("Accepted. You can now bring each other into chats.");
    peopleChanged();
  } catch (e) {
    toast(e, true);
  }
}

// ---------------------------------------------------------------- safety codes

// The window that checks a person's safety code; `after` redraws whatever asked.
export async function verifyPerson(account, after) {
  let info;
  try {
    info = await api(`/api/people/verify?account=${encodeURIComponent(account)}`);
  } catch (e) {
    toast(e, true);
    return;
  }
  const name = info?.name || "them";
  const code = String(info?.code ?? "");
  let qr = "";
  try {
    const made = window.qrcode(0, "M");
    made.addData("qlm-code:" + code);
    made.make();
    qr = made.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  } catch {}
  const digits = codeGroups(code).map((g) => `<span class="code-group">${esc(g)}</span>`).join(" ");
  const html =
    `<p>Each of you has a code for the other. On a call or in person, read each other your codes, or scan each other's.</p>` +
    `<h3 class="sec-head">Your code for ${esc(name)}</h3><div class="safety-code" aria-label="Your code">${digits}</div>` +
    (qr ? `<div class="safety-qr">${qr}</div>` : "") +
    `<label class="field"><span class="field-label">${esc(name)}'s code for you</span><input class="field-input code-input" inputmode="numeric" autocomplete="off" placeholder="${esc(CODE_PLACEHOLDER)}"></label>` +
    `<div class="scan-box" hidden><video class="scan-video" playsinline muted></video></div>` +
    `<div class="btns"><button type="button" class="btn secondary sm scan-btn">Scan their code</button></div>` +
    (info?.verified ? `<p class="muted">Already checked.</p>` : "");
  let camera = null;
  const stopCamera = () => {
    camera?.stop();
    camera = null;
  };
  const dlg = infoWindow(`Check ${name}`, html, (body) => {
    body.querySelector(".scan-btn").onclick = async () => {
      stopCamera();
      camera = await scanCode(body, (found) => {
        stopCamera();
        body.querySelector(".code-input").value = found;
        dlg.querySelector(".dlg-buttons .own.primary")?.click();
      });
    };
    return body.querySelector(".code-input");
  }, [
    {
      label: "Check",
      primary: true,
      onClick: async (body) => {
        const typed = body.querySelector(".code-input").value.trim();
        if (!typed) {
          toast(`Type ${name}'s code, or scan it.`, true);
          body.querySelector(".code-input").focus();
          return;
        }
        try {
          await post("/api/people/verify", { account, code: typed });
        } catch (e) {
          toast(e, true);
          return;
        }
        stopCamera();
        closeDialog(dlg);
        toast(`${name} is verified.`);
        after?.();
      },
    },
  ]);
  dlg.addEventListener("qlm-closed", stopCamera, { once: true });
}

let jsqrLoading = null;

function loadJsqr() {
  if (window.jsQR) return Promise.resolve();
  jsqrLoading ??= new Promise((resolve, reject) => {
    const script = h("script", { src: "vendor/jsqr.js" });
    script.onload = resolve;
    script.onerror = () => ((jsqrLoading = null), reject(new Error("jsqr")));
    document.head.append(script);
  });
  return jsqrLoading;
}

// Opens the rear camera into the window and reads a frame every 200 ms; only a QR code that is a
// safety code counts. Gives {stop}, or null when the camera did not open.
async function scanCode(body, found) {
  const box = body.querySelector(".scan-box");
  const video = body.querySelector(".scan-video");
  let stream;
  try {
    await loadJsqr();
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: "environment" } }, audio: false });
  } catch {
    toast("The camera could not be opened here. Type their code instead.", true);
    return null;
  }
  box.hidden = false;
  video.srcObject = stream;
  video.play().catch(() => {});
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", { willReadFrequently: true });
  let timer = 0;
  const stop = () => {
    clearInterval(timer);
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
    box.hidden = true;
  };
  timer = setInterval(() => {
    // The window showed something else: the camera goes with it.
    if (!video.isConnected || !video.closest("dialog")?.open) return stop();
    if (video.readyState < 2 || !video.videoWidth) return;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    context.drawImage(video, 0, 0);
    const frame = context.getImageData(0, 0, canvas.width, canvas.height);
    const read = window.jsQR(frame.data, frame.width, frame.height);
    const code = read && scannedCode(read.data);
    if (code) found(code);
  }, 200);
  return { stop };
}
