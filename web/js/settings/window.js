// The settings window: the rail of pages, "Find a setting", back and forward through the visit,
// the question before leaving typed changes, and each page drawn into its own fresh pane (a page
// that answers late finishes into a pane no longer on screen). Page modules load when first shown.

import { COMPUTER_ONLY, RAIL_GROUPS, SETTINGS_PAGES, findSettings, linkText, settingsTitle, slowPageLine } from "../lib/settings_words.js";
import { friendly } from "../lib/wording.js";
import { $, h, icon, isPhone, narrow } from "../core/dom.js";
import { S, announce } from "../core/state.js";
import { post, via } from "../core/requests.js";
import { closeDialog, mayClose, mayLeave, openDialog, openDialogs } from "../ui/windows.js";
import { focusLost, keepFocus, redrawKeepingFocus, tabStops } from "../ui/focus.js";

// Which module draws each page, and its function there.
const PAGES = {
  account: ["./you.js", "renderYouPage"],
  computers: ["./devices.js", "renderDevicesPage"],
  backup: ["./backup.js", "renderBackupPage"],
  models: ["./models.js", "renderModelsPage"],
  local: ["./local.js", "renderLocalPage"],
  media: ["./media.js", "renderMediaPage"],
  voice: ["./voice.js", "renderVoicePage"],
  training: ["./training.js", "renderTrainingPage"],
  mcp: ["./tools.js", "renderMcpPage"],
  skills: ["./tools.js", "renderSkillsPage"],
  email: ["./email.js", "renderEmailPage"],
  calendar: ["./calendar.js", "renderCalendarPage"],
  triggers: ["./automations.js", "renderAutomationsPage"],
  phone: ["./phone.js", "renderPhonePage"],
  office: ["./office.js", "renderOfficePage"],
  team: ["./team.js", "renderTeamPage"],
  trash: ["./team.js", "renderTrashPage"],
  folders: ["./computer.js", "renderFoldersPage"],
  node: ["./computer.js", "renderNodePage"],
  storage: ["./computer.js", "renderStoragePage"],
  advanced: ["./team.js", "renderAdvancedPage"],
  access: ["./computer.js", "renderAccessPage"],
  engines: ["./computer.js", "renderEnginesPage"],
  manual: ["./help.js", "renderManualPage"],
  about: ["./help.js", "renderAboutPage"],
};

const SLOW_MS = 2500;

const W = { current: null, history: [], at: -1, seq: 0, drawnKey: null };

// A phone (or a window as narrow as one) never shows the pages that only work on a computer,
// unless a computer is opened from it.
export const phoneLike = () => (isPhone() || narrow() || /^(android|ios)$/.test(S.node?.os ?? "")) && !via();
export const pageShown = (key) => key in PAGES && !(phoneLike() && COMPUTER_ONLY.has(key));

const dlg = () => $("dlg-settings");
const pane = () => dlg().querySelector(".set-pane");

export const settingsOpen = () => !!dlg()?.open;
export const settingsPage = () => (settingsOpen() ? W.current : null);

function ensureOpen() {
  const d = dlg();
  if (!d.open) {
    wire();
    openDialog(d);
  }
}

// The sidebar's "Settings": the last page when wide, the rail alone on a phone.
export function openSettingsHome() {
  // On a phone the window opens on the rail, so the focus it takes is there.
  if (narrow()) dlg().classList.add("rail-only");
  ensureOpen();
  drawRail();
  if (narrow()) return showRailOnly();
  return openSettings(W.current && pageShown(W.current) ? W.current : "models");
}

function showRailOnly() {
  const d = dlg();
  d.classList.add("rail-only");
  d.querySelector(".set-title").textContent = "Settings";
  markRail(null);
  // From a page's "All settings", the keyboard goes on from the page it left.
  if (focusLost()) (d.querySelector(`.set-rail-item[data-key="${railKey(W.current)}"]`) ?? tabStops(d)[0])?.focus();
}

// Shows a page; false when the person kept the page with typed changes.
export async function openSettings(key, { fromHistory = false, redraw = false, find = "" } = {}) {
  if (!pageShown(key)) key = "models";
  ensureOpen();
  const d = dlg();
  if (!redraw && W.current && W.current !== key && !d.classList.contains("rail-only") && !(await mayLeave(pane(), settingsTitle(W.current)))) return false;
  if (!fromHistory && !redraw && W.history[W.at] !== key) {
    W.history = W.history.slice(0, W.at + 1);
    W.history.push(key);
    W.at = W.history.length - 1;
  }
  // A control of the page that was left (a link to another page) goes with it: the new page
  // takes the focus once it is drawn.
  const fromPage = !redraw && pane().contains(document.activeElement);
  d.classList.remove("rail-only");
  W.current = key;
  drawRail();
  markRail(key);
  d.querySelector(".set-title").textContent = settingsTitle(key);
  drawNav();
  // On a phone the rail gives way to the page, and the keyboard goes with it.
  if (focusLost()) d.querySelector(".set-rail-btn")?.focus();
  await drawPage(key, redraw, find);
  if (fromPage && W.current === key && focusLost()) (tabStops(pane())[0] ?? d.querySelector(".set-rail-item.current"))?.focus();
  return true;
}

export const redrawSettings = () => settingsOpen() && W.current && !dlg().classList.contains("rail-only") && openSettings(W.current, { redraw: true });

// A link "Settings › {name}" that opens its page from anywhere.
export function goLink(key, text) {
  return h("a", { href: "#", class: "go-link", onclick: (e) => (e.preventDefault(), goTo(key)) }, text ?? linkText(key));
}

export function goTo(key) {
  for (const other of [...openDialogs]) if (other !== dlg()) closeDialog(other, "cancel");
  return openSettings(key);
}

export function closeSettings() {
  if (settingsOpen()) closeDialog(dlg(), "cancel");
}

async function drawPage(key, redraw, find) {
  const outer = pane();
  const seq = ++W.seq;
  // A page drawn again after its own save keeps the keyboard's place in it.
  const back = redraw ? keepFocus(outer) : () => {};
  const title = settingsTitle(key);
  const inner = h("div", { class: "set-inner" + (redraw && W.drawnKey === key ? "" : " slide-in"), dataset: { page: key } });
  outer.replaceChildren(inner);
  outer.scrollTop = 0;
  W.drawnKey = key;
  const started = performance.now();
  const loading = setTimeout(() => {
    if (seq === W.seq && !inner.childElementCount) inner.append(h("p", { class: "muted set-loading" }, "Loading…"));
  }, 250);
  const ctx = {
    key,
    current: () => seq === W.seq && settingsOpen(),
    redraw: () => seq === W.seq && openSettings(key, { redraw: true }),
    // Draws the page again in `ms` if it is still the one on screen, whichever draw of it that is:
    // a redraw in between leaves this draw stale, and the page should still draw once more.
    redrawLater: (ms) => setTimeout(() => settingsPage() === key && redrawSettings(), ms),
    phone: phoneLike(),
    // The words "Find a setting" was given on the way here, so the page can open the part they name.
    find,
  };
  try {
    const [path, name] = PAGES[key];
    const module = await import(path);
    await module[name](inner, ctx);
  } catch (e) {
    if (seq === W.seq) inner.replaceChildren(h("p", { class: "set-error", role: "alert" }, friendly(e)));
  } finally {
    clearTimeout(loading);
  }
  if (seq === W.seq) back();
  const took = performance.now() - started;
  if (took > SLOW_MS) post("/api/log", { line: slowPageLine(title, took) }, { quiet: true }).catch(() => {});
}

function drawNav() {
  const d = dlg();
  d.querySelector('[data-act="back"]').disabled = W.at <= 0;
  d.querySelector('[data-act="forward"]').disabled = W.at >= W.history.length - 1;
}

async function walk(step) {
  const to = W.at + step;
  if (to < 0 || to >= W.history.length) return;
  const from = W.at;
  W.at = to;
  if (!(await openSettings(W.history[to], { fromHistory: true }))) W.at = from;
  drawNav();
  // At an end of the visit its button turns off; the keyboard moves to the other one.
  if (focusLost() || document.activeElement.disabled) dlg().querySelector(`[data-act="${step < 0 ? "forward" : "back"}"]`).focus();
}

// The rail is drawn again on every page; the button the person chose keeps the focus.
function drawRail() {
  const groups = dlg().querySelector(".set-groups");
  redrawKeepingFocus(groups, () => drawRailGroups(groups));
  markRail(W.current);
}

function drawRailGroups(groups) {
  groups.replaceChildren();
  for (const group of RAIL_GROUPS) {
    const pages = SETTINGS_PAGES.filter((p) => p.group === group && pageShown(p.key));
    if (!pages.length) continue;
    groups.append(
      h("div", { class: "set-group" }, h("div", { class: "set-group-head" }, group),
        ...pages.map((p) => h("button", { type: "button", class: "set-rail-item", dataset: { key: p.key }, onclick: () => openSettings(p.key) }, p.title))),
    );
  }
}

const railKey = (key) => (key === "access" || key === "engines" ? "advanced" : key);

function markRail(key) {
  const lit = railKey(key);
  for (const b of dlg().querySelectorAll(".set-rail-item")) {
    const on = b.dataset.key === lit && !dlg().classList.contains("rail-only");
    b.classList.toggle("current", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
}

function drawResults(input, box) {
  const q = input.value.trim();
  if (!q) {
    box.hidden = true;
    return;
  }
  const keys = findSettings(q, { phone: phoneLike(), shown: pageShown });
  box.replaceChildren(
    ...(keys.length
      ? keys.map((key) => h("button", { type: "button", class: "set-result", onclick: () => pick(key) }, settingsTitle(key)))
      : [h("p", { class: "muted set-none" }, "Nothing matches. Try another word.")]),
  );
  box.hidden = false;
  function pick(key) {
    // A result chosen from the list goes away with it: the keyboard goes to the page's rail button.
    const fromList = box.contains(document.activeElement);
    input.value = "";
    box.hidden = true;
    openSettings(key, { find: q.toLowerCase() });
    if (fromList) (dlg().querySelector(".set-rail-item.current") ?? input).focus();
  }
}

let wired = false;
function wire() {
  if (wired) return;
  wired = true;
  const d = dlg();
  const input = d.querySelector(".set-find input");
  const box = d.querySelector(".set-results");
  input.addEventListener("input", () => drawResults(input, box));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      box.querySelector(".set-result")?.click();
    } else if (e.key === "Escape" && input.value) {
      e.preventDefault();
      e.stopPropagation();
      input.value = "";
      box.hidden = true;
    }
  });
  d.addEventListener("pointerdown", (e) => {
    if (!e.target.closest(".set-find")) box.hidden = true;
  });
  d.querySelector('[data-act="back"]').onclick = () => walk(-1);
  d.querySelector('[data-act="forward"]').onclick = () => walk(1);
  d.querySelector('[data-act="rail"]').onclick = () => showRailOnly();
  d.querySelector('[data-act="help"]').onclick = () => announce("open-help");
  // Escape and Close ask the same question as leaving a page.
  d._where = () => settingsTitle(W.current);
  d.querySelector('[data-act="close"]').onclick = async () => (await mayClose(d)) && closeSettings();
  d.querySelector('[data-act="close"]').prepend(icon("x"));
  // Tab order follows reading order: rail first, then the page.
}
