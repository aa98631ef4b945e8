// Notices at the corner of the page.

import { friendly, sentence, toastMs } from "../lib/wording.js";
import { $, h } from "../core/dom.js";
import { raiseToasts } from "./windows.js";

export function toast(message, isError = false) {
  const text = isError ? friendly(message) : sentence(message);
  const box = $("toasts");
  while (box.children.length >= 3) box.firstElementChild.remove();
  const el = h("div", { class: "toast" + (isError ? " error" : ""), role: isError ? "alert" : "status" }, h("span", {}, text));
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
  return el;
}
