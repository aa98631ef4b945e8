// The keyboard's place: what Tab stops on, Tab held inside a window or drawer while it is open, and
// the place kept when a list is drawn again.

const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex], [contenteditable='true']";
// The attributes that name a row of a list, so a row drawn again is found again.
const ROW_KEYS = ["key", "id", "slug", "node"];

// Where a Tab from `at` (an index into the stops, -1 when the focus is on none of them) should go
// instead of where the browser takes it: the other end when it would leave the stops, else null.
export function wrapTab(count, at, back) {
  if (!count) return null;
  if (at < 0) return back ? count - 1 : 0;
  if (!back && at === count - 1) return 0;
  if (back && at === 0) return count - 1;
  return null;
}

// Not hidden, nor inside a closed fold (whose contents keep their boxes but are skipped by Tab).
const shown = (el) => el.getClientRects().length > 0 && (el.checkVisibility?.({ visibilityProperty: true }) ?? getComputedStyle(el).visibility !== "hidden");

// Whether the element can take the focus now: on screen and not behind an inert part.
export const reachable = (el) => !!el?.isConnected && shown(el) && !el.closest("[inert]");

// Only the chosen radio of a group is a stop (the first one while none is chosen).
function radioStop(el) {
  if (el.type !== "radio" || !el.name) return true;
  const group = [...(el.form ?? el.getRootNode()).querySelectorAll(`input[type="radio"][name="${CSS.escape(el.name)}"]`)];
  const chosen = group.find((r) => r.checked);
  return chosen ? chosen === el : group[0] === el;
}

// The elements Tab stops on inside `root`, in order.
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.disabled && el.type !== "hidden" && reachable(el) && radioStop(el),
  );
}

// Tab and Shift+Tab go round the stops of `root` and never leave it.
export function holdTab(root, e) {
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
  const stops = tabStops(root);
  const active = document.activeElement;
  const at = stops.indexOf(active);
  // From a part that is no stop itself (a pane given the focus), the browser finds the next one.
  if (at < 0 && active !== root && root.contains(active)) return;
  const to = wrapTab(stops.length, at, e.shiftKey);
  if (to == null && stops.length) return;
  e.preventDefault();
  stops[to]?.focus();
}

// The focus is lost when nothing holds it (the element that had it was drawn away) or what holds
// it is hidden now.
export function focusLost() {
  const el = document.activeElement;
  return !el || el === document.body || !reachable(el);
}

function rowOf(box, el) {
  for (let at = el; at && at !== box; at = at.parentElement) {
    const name = ROW_KEYS.find((k) => at.dataset?.[k] != null);
    if (name) return { name, value: at.dataset[name], el: at };
  }
  return null;
}

const label = (el) => `${el.tagName} ${el.getAttribute("name") ?? ""} ${el.getAttribute("aria-label") ?? el.textContent.trim()}`;

// Notes where the focus is inside `box`; the function given back puts it there again after `box`
// was drawn anew, unless the focus has gone somewhere on purpose since: on the same row (by its
// key) at the same place, else on a control of the same kind and words, else at the same place.
export function keepFocus(box) {
  const was = document.activeElement;
  if (!box || !was || was === box || !box.contains(was)) return () => {};
  const row = rowOf(box, was);
  const at = tabStops(row?.el ?? box).indexOf(was);
  const words = label(was);
  return () => {
    if (!focusLost() || !box.isConnected) return;
    const again = row && [...box.querySelectorAll(`[data-${row.name}]`)].find((el) => el.dataset[row.name] === row.value);
    const stops = tabStops(again ?? box);
    const to = (again && (stops[at] ?? (again.tabIndex >= 0 ? again : stops[0]))) || stops.find((el) => label(el) === words) || stops[Math.min(Math.max(at, 0), stops.length - 1)];
    to?.focus({ preventScroll: true });
  };
}

// Draws `box` again with `draw` and keeps the keyboard's place in it.
export function redrawKeepingFocus(box, draw) {
  const back = keepFocus(box);
  const result = draw();
  back();
  return result;
}
