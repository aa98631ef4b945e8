// Windows: the dialogs, field notes and saving buttons.

import { leaveQuestion, typedChange } from "../lib/settings_words.js";
import { $, h } from "../core/dom.js";
import { S } from "../core/state.js";
import { holdTab, noteOpener, reachable, tabStops } from "./focus.js";
import { isBusy, markBusy } from "./busy.js";

export const openDialogs = [];

// The notices stay above the window on top, so windows own the stacking of both.
export function raiseToasts() {
  const box = $("toasts");
  if (!box) return;
  const host = openDialogs[openDialogs.length - 1] ?? document.body;
  if (box.parentElement !== host) host.append(box);
  try {
    box.hidePopover();
  } catch {}
  if (box.children.length)
    try {
      box.showPopover();
    } catch {}
}

// `start` is the field the window opens on. It takes the focus here, at once: a focus given later
// would pull the caret, and what is typed with it, out of a field the person already moved to.
export function openDialog(dlg, start = null) {
  dlg.classList.remove("closing");
  clearTimeout(dlg._closeTimer);
  nameDialog(dlg);
  if (!dlg.open) {
    noteOpener(dlg);
    dlg.showModal();
  }
  start?.focus();
  // The browser's own choice may be a control that the window's drawing has just hidden.
  if (!dlg.contains(document.activeElement) || !reachable(document.activeElement)) (tabStops(dlg)[0] ?? dlg).focus();
  if (!openDialogs.includes(dlg)) openDialogs.push(dlg);
  const toTop = () => {
    dlg.scrollTop = 0;
    for (const el of dlg.querySelectorAll("form, .dlg-body")) el.scrollTop = 0;
  };
  toTop();
  requestAnimationFrame(toTop);
  raiseToasts();
}

// A window is named by its own title, the one showing (a window of steps shows one at a time); a
// window without a title carries a name of its own (aria-label).
let titles = 0;
export function nameDialog(dlg) {
  if (dlg.hasAttribute("aria-label")) return;
  const title = [...dlg.querySelectorAll(".dlg-title")].find((t) => !t.closest("[hidden]"));
  if (!title) return;
  title.id ||= `dlg-title-${++titles}`;
  dlg.setAttribute("aria-labelledby", title.id);
}

// The first answer holds: a window that is already fading takes no other.
export function closeDialog(dlg, value) {
  if (!dlg.open || dlg.classList.contains("closing")) return;
  // Set at once, so a window that is fading already tells the answer it closes with.
  if (value !== undefined) dlg.returnValue = value;
  const finish = () => {
    dlg.classList.remove("closing");
    dlg.close(value);
  };
  const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (reduced || !dlg.classList.contains("dlg")) finish();
  else {
    dlg.classList.add("closing");
    dlg._closeTimer = setTimeout(finish, 160);
  }
}

function onDialogClosed(dlg) {
  // A window opened again before this event came stays among the open ones.
  if (!dlg.open) {
    const i = openDialogs.indexOf(dlg);
    if (i >= 0) openDialogs.splice(i, 1);
    restoreSavingButtons(0, dlg);
    raiseToasts();
    if (!openDialogs.length) giveWaitingFocus();
  }
  dlg.dispatchEvent(new CustomEvent("qlm-closed"));
}

// While a window is open the page behind it is out of reach, so a focus meant for the page waits
// until the last window has closed (the browser would otherwise give it back to what opened them).
let waitingFocus = null;
export function focusBehind(el) {
  if (!el) return;
  waitingFocus = openDialogs.length ? el : null;
  if (!waitingFocus) el.focus();
}

function giveWaitingFocus() {
  const el = waitingFocus;
  waitingFocus = null;
  if (reachable(el)) el.focus();
}

// Whether the window may close: a form window (marked data-ask-leaving) holding typed changes asks
// first, as leaving a settings page does. `dlg._where` names what holds them, else its title does.
export function mayClose(dlg) {
  if (!("askLeaving" in dlg.dataset)) return true;
  return mayLeave(dlg, dlg._where?.() ?? (dlg.querySelector(".dlg-title")?.textContent || dlg.getAttribute("aria-label") || "this window"));
}

// Whether what `root` holds may be left: true at once without typed changes, else the person's answer.
export async function mayLeave(root, where) {
  if (![...root.querySelectorAll("input, textarea")].some(typedChange)) return true;
  return !!(await ask({ title: "Typed changes", text: leaveQuestion(where), ok: "Leave", cancel: "No" }));
}

// Escape, a click on the backdrop: the window closes unless it must be answered or the person keeps
// what they typed.
async function requestClose(dlg) {
  if (dlg.dataset.locked || !dlg.open || dlg.classList.contains("closing")) return;
  if (await mayClose(dlg)) closeDialog(dlg, "cancel");
}

const topDialog = () => openDialogs.filter((d) => d.open && !d.classList.contains("closing")).at(-1);

export function wireDialogs() {
  let focusedAt = performance.now();
  window.addEventListener("focus", () => (focusedAt = performance.now()));
  for (const dlg of document.querySelectorAll("dialog")) {
    dlg.addEventListener("close", () => onDialogClosed(dlg));
    // A click on the backdrop closes, but not one that only brought the window forward.
    dlg.addEventListener("mousedown", (e) => (dlg._downOnBackdrop = e.target === dlg && outsideBox(dlg, e)));
    dlg.addEventListener("click", (e) => {
      if (e.target !== dlg || !dlg._downOnBackdrop || !outsideBox(dlg, e)) return;
      if (!document.hasFocus() || performance.now() - focusedAt < 500) return;
      requestClose(dlg);
    });
    // A window that must be answered (sign-in while signed out, a sign-in to approve) stays.
    dlg.addEventListener("cancel", (e) => {
      e.preventDefault();
      requestClose(dlg);
    });
    // The keyboard stays inside the window while it is open.
    dlg.addEventListener("keydown", (e) => holdTab(dlg, e));
    for (const b of dlg.querySelectorAll('[data-role="cancel"], [data-role="close"]'))
      b.addEventListener("click", () => closeDialog(dlg, "cancel"));
  }
  // Escape is answered here, before the browser's own close: that one, pressed again while a
  // question is open, would close the window below it too.
  document.addEventListener("keydown", (e) => {
    const top = topDialog();
    if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || !top) return;
    e.preventDefault();
    requestClose(top);
  });
  // Enter in a field presses the window's main button, never the first one (Cancel).
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.ctrlKey || e.altKey || e.isComposing || e.defaultPrevented) return;
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (/^(checkbox|radio|button|submit|file|range|color)$/.test(t.type)) return;
    const form = t.closest("dialog form");
    if (!form) return;
    e.preventDefault();
    const main = [...form.querySelectorAll("button.primary, button.danger")].find((b) => !b.disabled && !isBusy(b) && b.offsetParent);
    main?.click();
  });
}

function outsideBox(dlg, e) {
  const r = dlg.getBoundingClientRect();
  return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
}

// Fields that still need filling in get the app's own note instead of the browser's bubble.
export function wireInvalidFields() {
  document.addEventListener(
    "invalid",
    (e) => {
      const field = e.target;
      e.preventDefault();
      field.classList.add("invalid");
      let note = field._note;
      if (!note) {
        note = field._note = h("div", { class: "field-note", role: "alert" });
        (field.closest(".field") ?? field).after(note);
      }
      const label = field.closest("label")?.querySelector(".field-label")?.textContent ?? field.labels?.[0]?.textContent;
      const name = label ? label.trim().replace(/\?$/, "").toLowerCase() : "";
      if (field.validity.valueMissing) note.textContent = name ? `Fill in ${name} first.` : "Fill this in first.";
      else if (field.type === "email" && field.validity.typeMismatch) note.textContent = "That is not an email address.";
      else note.textContent = field.validationMessage || "This needs another value.";
      const form = field.form;
      const first = form && [...form.elements].find((x) => x.validity && !x.validity.valid);
      if (!first || first === field) {
        field.focus();
        field.scrollIntoView({ block: "center" });
      }
    },
    true,
  );
  document.addEventListener("input", (e) => {
    const field = e.target;
    if (field._note && field.validity?.valid) {
      field._note.remove();
      field._note = null;
      field.classList.remove("invalid");
    }
  });
}

// Buttons that submitted a form show that the save runs until nothing is in flight.
export function wireSavingButtons() {
  document.addEventListener("submit", (e) => {
    const button = e.submitter;
    const dlg = e.target.closest("dialog");
    if (!button || !dlg || button.dataset.role === "cancel" || button.formNoValidate) return;
    const started = performance.now();
    setTimeout(() => {
      if (!dlg.open || button.classList.contains("saving")) return;
      button._done = markBusy(button, /delete|remove/i.test(button.textContent) ? "Working…" : "Saving…");
      button.classList.add("saving");
      if (S.inflight === 0) setTimeout(() => S.inflight === 0 && restoreSavingButtons(0), Math.max(0, 400 - (performance.now() - started)));
    });
  }, true);
}

let restoreTimer = 0;
export function restoreSavingButtons(delay, scope = document) {
  clearTimeout(restoreTimer);
  const run = () => {
    for (const b of scope.querySelectorAll("button.saving")) {
      b._done?.();
      b.classList.remove("saving");
    }
  };
  if (delay) restoreTimer = setTimeout(run, delay);
  else run();
}

// The one question window. Gives "alt", true, the field's text, or null.
export function ask(options = {}) {
  const o = { title: "Question", ok: "OK", cancel: "Cancel", ...options };
  const dlg = $("dlg-ask");
  // A question still in the window, or fading out of it, gets its own answer before the window
  // takes this one: never this one's.
  dlg._settle?.();
  const form = dlg.querySelector("form");
  dlg.querySelector(".dlg-title").textContent = o.title;
  const text = dlg.querySelector(".dlg-text");
  text.textContent = o.text ?? "";
  text.hidden = !o.text;
  const show = dlg.querySelector(".show-box");
  show.textContent = o.show ?? "";
  show.hidden = !o.show;
  const field = dlg.querySelector(".field");
  const input = dlg.querySelector(".field-input");
  field.hidden = o.label == null;
  input.required = o.label != null;
  input.type = o.password ? "password" : "text";
  input.value = o.value ?? "";
  input._note?.remove();
  input._note = null;
  input.classList.remove("invalid");
  dlg.querySelector(".field-label").textContent = o.label ?? "";
  const okButton = dlg.querySelector('[data-role="ok"]');
  okButton.textContent = o.ok;
  okButton.className = "btn " + (o.danger ? "danger" : "primary");
  const cancelButton = dlg.querySelector('[data-role="cancel"]');
  cancelButton.textContent = o.cancel ?? "Cancel";
  cancelButton.hidden = o.cancel == null;
  const alt = dlg.querySelector('[data-role="alt"]');
  alt.textContent = o.alt ?? "";
  alt.hidden = !o.alt;
  return new Promise((resolve) => {
    const settle = (how) => {
      dlg._settle = null;
      form.onsubmit = alt.onclick = null;
      dlg.removeEventListener("qlm-closed", closed);
      resolve(how === "ok" ? (o.label != null ? input.value : true) : how === "alt" ? "alt" : null);
    };
    // Open again, the window's close was an earlier question's.
    const closed = () => dlg.open || settle(dlg.returnValue);
    dlg._settle = () => settle(dlg.open && !dlg.classList.contains("closing") ? "cancel" : dlg.returnValue);
    dlg.addEventListener("qlm-closed", closed);
    form.onsubmit = (e) => {
      e.preventDefault();
      if (o.label != null && !input.reportValidity()) return;
      closeDialog(dlg, "ok");
    };
    alt.onclick = () => closeDialog(dlg, "alt");
    dlg.returnValue = "";
    openDialog(dlg, o.label != null ? input : null);
  });
}

const confirmDlg = (text, ok = "Yes", danger = true) => ask({ title: "Are you sure?", text, ok, danger });
export const notice = (title, text, show) => ask({ title, text, show, cancel: null });

// The information window: escaped HTML in, a few own buttons beside Close. `after` fills the body
// and may give back the field to start in (else the main button).
export function infoWindow(title, html, after, actions = []) {
  const dlg = $("dlg-info");
  dlg.querySelector(".dlg-title").textContent = title;
  const body = dlg.querySelector(".dlg-body");
  body.innerHTML = html;
  const row = dlg.querySelector(".dlg-buttons");
  row.querySelectorAll(".own").forEach((b) => b.remove());
  const standing = row.querySelector('[data-role="close"]');
  standing.textContent = actions.length ? "Cancel" : "Close";
  let first = standing;
  for (const a of actions) {
    const b = h("button", { type: "button", class: `btn own ${a.primary ? "primary" : "secondary"}` }, a.label);
    b.onclick = () => a.onClick(body, b);
    row.append(b);
    if (a.primary) first = b;
  }
  const start = after?.(body);
  openDialog(dlg, start instanceof HTMLElement ? start : first);
  return dlg;
}
