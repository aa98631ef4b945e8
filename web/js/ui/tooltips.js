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
  const target = el?.closest?.("[title], .tip, .tip-plain, [data-tip]");
  if (!target) return null;
  if (target.hasAttribute("title")) {
    const title = target.getAttribute("title");
    target.removeAttribute("title");
    const cut = target.scrollWidth > target.clientWidth + 1;
    if (cut || !titleRepeats(title, visibleText(target))) {
      target.dataset.tip = title;
      if (!target.getAttribute("aria-label") && !visibleText(target)) target.setAttribute("aria-label", title);
    }
  }
  return target.dataset.tip ? target : null;
}

function undescribe(el) {
  if (!el?._tipDescribed) return;
  el.removeAttribute("aria-describedby");
  el._tipDescribed = false;
}

function showTip(el) {
  const box = $("tipbox");
  box.textContent = el.dataset.tip;
  try {
    box.showPopover();
  } catch {}
  if (tipState.el !== el) undescribe(tipState.el);
  tipState.el = el;
  // The box is read as the description of what it is shown for, and not as page content of its own.
  if (!el.hasAttribute("aria-describedby")) {
    el.setAttribute("aria-describedby", "tipbox");
    el._tipDescribed = true;
  }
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
  undescribe(tipState.el);
  tipState.el = null;
  tipState.hiddenAt = performance.now();
  try {
    $("tipbox").hidePopover();
  } catch {}
}

export function wireTips() {
  document.addEventListener("pointerover", (e) => {
    if (e.pointerType === "touch") return;
    const target = tipTarget(e.target);
    if (target === tipState.el) return;
    clearTimeout(tipState.timer);
    if (!target) return hideTip();
    const quick = tipState.el || performance.now() - tipState.hiddenAt < 300;
    if (tipState.el) hideTip();
    tipState.timer = setTimeout(() => showTip(target), quick ? 0 : 400);
  });
  document.addEventListener("scroll", hideTip, true);
  document.addEventListener("pointerdown", (e) => {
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
