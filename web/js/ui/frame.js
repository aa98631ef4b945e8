// The page frame: views, the sidebar, the look and the node dot.

import { APP } from "../lib/identity.js";
import { $, h, narrow, setIcon, store } from "../core/dom.js";
import { via } from "../core/requests.js";
import { S, announce, set, setMany } from "../core/state.js";
import { route, setHash } from "../core/router.js";
import { restoreSavingButtons } from "./windows.js";
import { focusLost, holdTab, reachable, standInFor, tabStops } from "./focus.js";

// The chat's messages.
export const view = () => $("messages");

export function showView(name) {
  $("view-home").hidden = name !== "home";
  $("view-chat").hidden = name !== "chat";
  document.body.classList.toggle("in-chat", name === "chat");
}

export function applyAppearance(look) {
  const light = look === "light";
  document.documentElement.classList.toggle("light", light);
  setIcon($("look-btn"), light ? "sun" : "moon");
  document.querySelector('meta[name="theme-color"]').setAttribute("content", light ? "#eef2f7" : "#121a26");
  store.set("qlm.appearance", light ? "light" : "dark");
}

function applyTextSize(px) {
  document.documentElement.style.fontSize = px + "px";
  store.set("qlm.textsize", px);
}

function sidebarWidth(px) {
  document.documentElement.style.setProperty("--sidebar-w", px + "px");
}

function setSidebarHidden(hidden) {
  document.body.classList.toggle("sidebar-hidden", hidden);
  $("show-sidebar").hidden = !hidden;
  store.set("qlm.sidebar.hidden", hidden ? "1" : "0");
}

// On a phone the sidebar is a drawer over the page: closed, it is off screen and out of the
// keyboard's reach; open, it takes the focus and holds Tab until it closes, then gives the focus
// back to the button that opened it.
function openPhoneSidebar(open) {
  const was = document.body.classList.contains("sidebar-open");
  document.body.classList.toggle("sidebar-open", open);
  $("scrim").hidden = !open;
  drawSidebarReach();
  if (!narrow() || open === was) return;
  const sidebar = $("sidebar");
  if (open) tabStops(sidebar)[0]?.focus();
  else if ((sidebar.contains(document.activeElement) || focusLost()) && reachable($("menu-btn"))) $("menu-btn").focus();
}

function drawSidebarReach() {
  $("sidebar").inert = narrow() && !document.body.classList.contains("sidebar-open");
}

export const closePhoneSidebar = () => openPhoneSidebar(false);

export function typingInField(e) {
  const t = e.target;
  return t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || t?.isContentEditable;
}

export function wireFrame() {
  const w = Number(store.get("qlm.sidebar.w"));
  if (w >= 220 && w <= 480) sidebarWidth(w);
  setSidebarHidden(store.get("qlm.sidebar.hidden") === "1");
  const handle = $("sb-resize");
  handle.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    handle.classList.add("dragging");
    const left = $("sidebar").getBoundingClientRect().left;
    const move = (ev) => sidebarWidth(Math.round(Math.max(220, Math.min(480, ev.clientX - left))));
    const up = () => {
      handle.classList.remove("dragging");
      handle.removeEventListener("pointermove", move);
      store.set("qlm.sidebar.w", parseInt(getComputedStyle(document.documentElement).getPropertyValue("--sidebar-w")));
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up, { once: true });
  });
  handle.addEventListener("dblclick", () => {
    sidebarWidth(288);
    store.set("qlm.sidebar.w", 288);
  });
  const toggleSidebar = () => (narrow() ? openPhoneSidebar(!document.body.classList.contains("sidebar-open")) : setSidebarHidden(!document.body.classList.contains("sidebar-hidden")));
  $("wing-btn").onclick = toggleSidebar;
  $("show-sidebar").onclick = () => setSidebarHidden(false);
  $("menu-btn").onclick = () => openPhoneSidebar(true);
  $("scrim").onclick = closePhoneSidebar;
  drawSidebarReach();
  standInFor($("sidebar"), $("menu-btn"));
  matchMedia("(max-width: 820px)").addEventListener("change", drawSidebarReach);
  $("sidebar").addEventListener("keydown", (e) => {
    if (!narrow() || !document.body.classList.contains("sidebar-open")) return;
    if (e.key === "Escape" && !e.defaultPrevented) {
      e.preventDefault();
      closePhoneSidebar();
    } else holdTab($("sidebar"), e);
  });
  $("wordmark").onclick = () => {
    setMany({ session: null, project: null });
    setHash("#/");
    route();
  };
  $("back-btn").onclick = () => history.back();
  $("fwd-btn").onclick = () => history.forward();
  $("look-btn").onclick = () => applyAppearance(document.documentElement.classList.contains("light") ? "dark" : "light");
  document.addEventListener("keydown", (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.altKey && e.key.toLowerCase() === "b" && !typingInField(e)) {
      e.preventDefault();
      toggleSidebar();
    } else if (mod && !e.altKey && e.key.toLowerCase() === "n" && S.agent) {
      e.preventDefault();
      announce("new-chat");
    }
  });
  const mark = () => set("userActAt", performance.now());
  for (const type of ["pointerdown", "keydown", "submit"]) document.addEventListener(type, mark, true);
}

// A menu opened from a button is worked from the keyboard as menus are: arrow keys (and Home,
// End) move between its items, ArrowDown on the button opens it at the first, Escape or Tab
// closes it and gives the button back its focus.
export function wireMenuKeys(button, menu, toggle) {
  // A menu is named by the button that opens it.
  button.id ||= `${menu.id}-button`;
  menu.setAttribute("aria-labelledby", button.id);
  const items = () => [...menu.querySelectorAll('[role="menuitem"]')];
  const focusAt = (i) => {
    const list = items();
    list[(i + list.length) % list.length]?.focus();
  };
  button.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    if (menu.hidden) toggle(true);
    focusAt(e.key === "ArrowDown" ? 0 : -1);
  });
  // Opened by Enter or Space (a click without a pointer), the menu starts on its first item.
  button.addEventListener("click", (e) => e.detail === 0 && !menu.hidden && focusAt(0));
  menu.addEventListener("keydown", (e) => {
    const list = items();
    const at = list.indexOf(document.activeElement?.closest('[role="menuitem"]'));
    // Right and Left go along a row of items (an agent, its Edit, its window).
    const row = list[at]?.closest(".menu-row");
    const along = row ? [...row.querySelectorAll('[role="menuitem"]')] : [];
    const side = along.indexOf(list[at]);
    const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: -1 };
    if (row && e.key === "ArrowRight" && side < along.length - 1) moves.ArrowRight = at + 1;
    if (row && e.key === "ArrowLeft" && side > 0) moves.ArrowLeft = at - 1;
    if (e.key in moves) {
      e.preventDefault();
      focusAt(moves[e.key]);
    } else if (e.key === "Escape" || e.key === "Tab") {
      if (e.key === "Escape") e.preventDefault();
      e.stopPropagation();
      toggle(false);
      button.focus();
    }
  });
}

// The node dot: "" while the node answers, "off" while it is away, "bad" when it never answered.
export function drawNodeDot(state) {
  const dot = $("node-dot");
  dot.className = "dot" + (state ? " " + state : "");
  if (state) dot.dataset.tip = "The app on this computer is not answering.";
  else delete dot.dataset.tip;
}

// What the node's record shows in the frame: its name, the page's title, and the bar of another
// computer opened from this device.
export function drawNode() {
  drawNodeLine();
  drawViaBar();
  document.title = APP.name;
}

function drawNodeLine() {
  const line = $("node-name");
  line.textContent = S.node?.node?.name ?? "This computer";
  const v = via();
  if (v) {
    line.append(" · opened from this device · ");
    const back = h("a", { href: "#", onclick: (e) => (e.preventDefault(), backToThisDevice()) }, "back");
    line.append(back);
  }
}

function drawViaBar() {
  $("via-bar")?.remove();
  if (!via()) return;
  const name = store.get("qlm.via_name") || "another computer";
  const bar = h(
    "div",
    { id: "via-bar", class: "via-bar" },
    h("span", { class: "dot" }),
    h("span", {}, `Using ${name} from this device`, h("span", { class: "wide-only" }, " — its agents, chats and models")),
    h("button", { type: "button", class: "btn secondary sm", onclick: backToThisDevice }, "Back to this device"),
  );
  $("main").prepend(bar);
}

function backToThisDevice() {
  store.del("qlm.via");
  store.del("qlm.via_name");
  setMany({ agent: null, session: null });
  location.hash = "#/";
  location.reload();
}

// Turns the loading bar on 400 ms after a call a person waits for starts, unless a reply streams.
let busyTimer = 0;
export function drawBusy(inflight) {
  const bar = $("progress");
  if (inflight > 0) {
    if (!busyTimer && !bar.classList.contains("on"))
      busyTimer = setTimeout(() => {
        busyTimer = 0;
        if (S.inflight > 0 && !S.streaming) bar.classList.add("on");
      }, 400);
  } else {
    clearTimeout(busyTimer);
    busyTimer = 0;
    bar.classList.remove("on");
    restoreSavingButtons(250);
  }
}
