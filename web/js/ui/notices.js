// Notices at the corner of the page.

import { friendly, sentence, toastMs } from "../lib/wording.js";
import { $, h } from "../core/dom.js";
import { openDialogs, raiseToasts } from "./windows.js";

// What an action came to is said in a live region that is on the page before it is filled: a
// region put in together with its words is not read out. Each window has a pair of its own, since
// a screen reader cannot reach the page behind an open window; notices and outcome lines all speak
// through them.
const regions = new WeakMap();

function regionsOf(host) {
  let pair = regions.get(host);
  if (!pair) {
    pair = {
      status: h("div", { class: "sr-only live-say", role: "status" }),
      alert: h("div", { class: "sr-only live-say", role: "alert" }),
      fresh: true,
    };
    host.append(pair.status, pair.alert);
    regions.set(host, pair);
    requestAnimationFrame(() => (pair.fresh = false));
  }
  return pair;
}

// Made once for the page and each of its windows, while nothing is said yet.
export function wireLiveRegions() {
  for (const host of [document.body, ...document.querySelectorAll("dialog")]) regionsOf(host).fresh = false;
}

// Says `text` in the live region of the window on top (the page's when none is open).
// Said on the next frame, in the window on top then: a window closing with the outcome (a save that
// closes its form) leaves it to the one below.
export function sayLive(text, isError = false) {
  requestAnimationFrame(() => {
    const host = openDialogs.filter((d) => d.open && !d.classList.contains("closing")).at(-1) ?? document.body;
    const pair = regionsOf(host);
    const region = isError ? pair.alert : pair.status;
    const put = () => {
      // The same words again are still a new outcome: a change of the text makes them heard.
      region.textContent = region.textContent === text ? text + "\u00a0" : text;
    };
    if (pair.fresh) requestAnimationFrame(put);
    else put();
  });
}

export function toast(message, isError = false) {
  const text = isError ? friendly(message) : sentence(message);
  const box = $("toasts");
  while (box.children.length >= 3) box.firstElementChild.remove();
  // The notice is seen here and heard through the live region, once.
  const el = h("div", { class: "toast" + (isError ? " error" : "") }, h("span", {}, text));
  const x = h("button", { type: "button", class: "x", title: "Close this notice", "aria-label": "Close this notice" }, "×");
  el.append(x);
  const wait = toastMs(text, isError);
  let timer = setTimeout(() => leave(), wait);
  const leave = () => {
    clearTimeout(timer);
    el.classList.add("leaving");
    setTimeout(() => {
      el.remove();
      if (!box.children.length) raiseToasts();
    }, 260);
  };
  // Only a pointer the person moves onto the notice stops its clock: one that was resting where
  // the notice appeared is not reading it.
  let resting = false;
  el.addEventListener("pointermove", (e) => {
    if (resting || (!e.movementX && !e.movementY)) return;
    resting = true;
    clearTimeout(timer);
  });
  el.addEventListener("pointerleave", () => {
    if (!resting) return;
    resting = false;
    timer = setTimeout(leave, wait);
  });
  el.addEventListener("click", leave);
  box.append(el);
  raiseToasts();
  sayLive(text, isError);
  return el;
}
