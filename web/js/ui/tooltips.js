// Tooltips and the scroll hints.

import { $ } from "../core/dom.js";

const tipState = { el: null, hiddenAt: 0, timer: 0 };

function visibleText(el) {
  if (el instanceof HTMLSelectElement) return el.selectedOptions[0]?.textContent ?? "";
  return (el.textContent ?? "").trim();
}

function titleRepeats(title, shown) {
  const t = title.toLowerCase();
  const s = shown.toLowerCase();
  if (!s) return false;
  if (t === s || t.startsWith(s) || s.startsWith(t)) return true;
  const words = t.match(/[a-z]{3,}/g) ?? [];
  return words.length > 0 && words.every((w) => s.includes(w.replace(/s$/, "")));
}

function tipTarget(el) {
  const target = el?.closest?.("[title], .tip, .tip-plain, [data-tip], .tip-q");
  if (!target) return null;
  if (target.hasAttribute("title")) takeTitle(target);
  // A title that repeated the text still shows where the text is cut off.
  if (target._cutTitle && !target.dataset.tip && target.scrollWidth > target.clientWidth + 1) target.dataset.tip = target._cutTitle;
  return tipText(target) ? target : null;
}

function showTip(el) {
  const box = $("tipbox");
  box.textContent = tipText(el);
  try {
    box.showPopover();
  } catch {}
  tipState.el = el;
  tipState.byFocus = false;
  placeTip(el);
}

function placeTip(el) {
  const box = $("tipbox");
  const place = (inset) => {
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    let top = r.top - b.height - 8;
    if (top < 8) top = r.bottom + 8;
    let left = r.left + r.width / 2 - b.width / 2;
    left = Math.max(inset, Math.min(left, innerWidth - b.width - inset));
    top = Math.max(inset, Math.min(top, innerHeight - b.height - inset));
    box.style.left = left + "px";
    box.style.top = top + "px";
  };
  place(8);
  requestAnimationFrame(() => place(4));
}

function hideTip() {
  clearTimeout(tipState.timer);
  if (!tipState.el) return;
  tipState.el = null;
  tipState.hiddenAt = performance.now();
  try {
    $("tipbox").hidePopover();
  } catch {}
}

// ---------------------------------------------------------------- a tip is its control's description

const CONTROL = "a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]:not([tabindex='-1'])";
const nameOf = (el) => (el.getAttribute("aria-label") || visibleText(el)).trim();

// The control a tip describes: the element itself when the keyboard reaches it, the control of the
// label it is part of, else a "?" button put beside it that the keyboard reaches.
function hostOf(el) {
  if (el.matches(CONTROL) && !el.classList.contains("tip")) return el;
  // A mark inside a button or a link (a button's badge) describes that control; a focusable card
  // around it is no control of its own words, so the mark gets its "?" button inside the card.
  const around = el.parentElement?.closest("a[href], button, summary");
  if (around) return around;
  const control = el.closest("label")?.control ?? (el.tagName === "LABEL" ? el.control : null);
  if (control) return control;
  if (!el._tipButton) {
    const text = visibleText(el);
    const q = document.createElement("button");
    q.type = "button";
    q.className = "tip-q";
    q.textContent = "?";
    q.setAttribute("aria-label", text ? `More about ${text.length > 60 ? text.slice(0, 57) + "…" : text}` : el.dataset.tip);
    q._tipFrom = el;
    q.addEventListener("click", () => (tipState.el === q ? hideTip() : showTip(q)));
    // Inside a heading or a term the button stays part of its line; beside anything else.
    if (/^(H[1-6]|DT|SUMMARY)$/.test(el.tagName)) el.append(q);
    else el.after(q);
    el._tipButton = q;
  }
  return el._tipButton;
}

const tipText = (el) => (el?._tipFrom ?? el)?.dataset?.tip ?? "";

// Gives each tip to its control as the control's description, at all times; a "?" mark inside a
// label is only for the pointer then, its field takes the keyboard.
function describe(el) {
  const tip = el.dataset.tip;
  const host = tip ? hostOf(el) : el._tipHost;
  if (!host) return;
  if (!tip) {
    if (host.getAttribute("aria-description") === host._described) host.removeAttribute("aria-description");
    if (host === el._tipButton) (host.remove(), (el._tipButton = null));
    el._tipHost = null;
    return;
  }
  el._tipHost = host;
  if (host !== el) host._tipFrom = el;
  if (el.classList.contains("tip") && host !== el) {
    el.removeAttribute("tabindex");
    el.setAttribute("aria-hidden", "true");
  }
  // A description that only repeats the name would be read twice.
  if (tip === nameOf(host)) return;
  host.setAttribute("aria-description", tip);
  host._described = tip;
}

// A title becomes the element's tip at once (not when the pointer first comes), unless it only
// repeats what the element shows; then it is kept aside, for an element whose text is cut off.
function takeTitle(el) {
  const title = el.getAttribute("title");
  el.removeAttribute("title");
  if (!title) return;
  if (titleRepeats(title, visibleText(el))) el._cutTitle = title;
  else el.dataset.tip = title;
  if (!el.getAttribute("aria-label") && !visibleText(el)) el.setAttribute("aria-label", title);
}

function describeAll(root) {
  if (!(root instanceof Element)) return;
  const all = [...(root.matches("[title], [data-tip]") ? [root] : []), ...root.querySelectorAll("[title], [data-tip]")];
  for (const el of all) {
    if (el.hasAttribute("title") && !(el instanceof SVGElement)) takeTitle(el);
    if (el.dataset?.tip != null) describe(el);
  }
}

export function wireTipDescriptions() {
  describeAll(document.body);
  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.type === "attributes") {
        if (c.attributeName === "title" && c.target.hasAttribute("title")) takeTitle(c.target);
        describe(c.target);
      } else for (const n of c.addedNodes) describeAll(n);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["title", "data-tip"] });
}

export function wireTips() {
  wireTipDescriptions();
  // The box opens on the keyboard's focus as on the pointer's rest, and closes as the focus leaves
  // or on Escape.
  document.addEventListener("focusin", (e) => {
    const el = e.target;
    if (tipText(el) && el.matches?.(":focus-visible")) {
      showTip(el);
      tipState.byFocus = true;
    } else if (tipState.el) hideTip();
  });
  document.addEventListener("focusout", (e) => e.target === tipState.el && hideTip());
  // Escape closes the tip, and goes on to whatever else it closes (a menu, a drawer, a window).
  document.addEventListener("keydown", (e) => e.key === "Escape" && tipState.el && hideTip(), true);
  // A pointer that really moves takes the tips over again; one the page scrolled under does not.
  document.addEventListener("pointermove", (e) => (e.movementX || e.movementY) && (tipState.byFocus = false), { passive: true });
  document.addEventListener("pointerover", (e) => {
    if (e.pointerType === "touch" || tipState.byFocus) return;
    const target = tipTarget(e.target);
    if (target === tipState.el) return;
    clearTimeout(tipState.timer);
    if (!target) return hideTip();
    const quick = tipState.el || performance.now() - tipState.hiddenAt < 300;
    if (tipState.el) hideTip();
    tipState.timer = setTimeout(() => showTip(target), quick ? 0 : 400);
  });
  // A scroll hides a tip the pointer opened; one the focus opened follows its control, which the
  // focus itself may have scrolled into view.
  document.addEventListener("scroll", () => (tipState.byFocus && tipState.el ? placeTip(tipState.el) : hideTip()), true);
  document.addEventListener("pointerdown", (e) => {
    // A "?" button opens and closes its tip by its own press; a touch on anything with a tip shows it.
    if (e.target.closest?.(".tip-q")) return;
    const touched = e.pointerType === "touch" && tipTarget(e.target);
    if (touched) return touched === tipState.el ? hideTip() : showTip(touched);
    const mark = e.target.closest?.(".tip");
    if (mark && tipTarget(mark)) {
      e.preventDefault();
      e.stopPropagation();
      if (tipState.el === mark) hideTip();
      else showTip(mark);
      return;
    }
    hideTip();
  }, true);
}

// Scrolling areas fade at the bottom while more is below.
export function wireScrollHints(root = document) {
  for (const el of root.querySelectorAll(".scrolls")) {
    if (el._hinted) continue;
    el._hinted = true;
    const check = () => el.classList.toggle("scroll-more-below", el.scrollHeight - el.scrollTop - el.clientHeight > 4);
    el.addEventListener("scroll", check, { passive: true });
    new ResizeObserver(check).observe(el);
    new MutationObserver(check).observe(el, { childList: true, subtree: true });
    check();
  }
}
