// Buttons that start work. While the work runs the button says so and takes no second press, and it
// keeps the keyboard's place: it is never disabled, since a disabled button hands its focus to the
// page's body, where a person using the keyboard or a screen reader is lost.

const BUSY = "aria-disabled";

export const isBusy = (el) => el?.getAttribute?.(BUSY) === "true";

// Marks one button or a list of them busy, `label` (if given) shown meanwhile. Gives back the
// function that ends it: each button's own label and state back, even when it was drawn away.
export function markBusy(buttons, label) {
  const list = (buttons instanceof Element ? [buttons] : [...(buttons ?? [])]).filter((b) => b && !isBusy(b));
  const before = list.map((b) => b.innerHTML);
  for (const b of list) {
    b.setAttribute(BUSY, "true");
    b.setAttribute("aria-busy", "true");
    b.classList.add("busy");
    if (label) b.textContent = label;
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    list.forEach((b, i) => {
      if (label) b.innerHTML = before[i];
      b.removeAttribute(BUSY);
      b.removeAttribute("aria-busy");
      b.classList.remove("busy");
    });
  };
}

// Runs `work` with the button busy; what it gives back, or its failure, passes through.
export async function whileBusy(buttons, work, label) {
  const done = markBusy(buttons, label);
  try {
    return await work();
  } finally {
    done();
  }
}

// A press on a busy button (a click, Enter or Space, a form's submit) does nothing.
export function wireBusyButtons() {
  const stop = (e) => {
    const target = e.type === "submit" ? e.submitter : e.target?.closest?.(`[${BUSY}="true"]`);
    if (!isBusy(target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of ["click", "submit"]) document.addEventListener(type, stop, true);
}
