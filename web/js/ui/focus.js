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
  return !el || el === document.body || !reachable(el) || holders.has(el);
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

// ---------------------------------------------------------------- the place kept on the page

const rowKey = (el) => {
  const name = ROW_KEYS.find((k) => el?.dataset?.[k] != null);
  return name ? `[data-${name}="${CSS.escape(el.dataset[name])}"]` : null;
};

// Where an element stands: its words, and the path to it from the page, each ancestor with the key
// of its row and of the row after it, so that the place is found again after it was drawn anew.
export function placeOf(el) {
  const chain = [];
  for (let at = el?.parentElement, child = el; at; child = at, at = at.parentElement) {
    let next = child.nextElementSibling;
    while (next && !rowKey(next)) next = next.nextElementSibling;
    chain.push({ node: at, key: rowKey(child), next: rowKey(next) ?? rowKey(child?.previousElementSibling) });
  }
  return { el, words: el ? label(el) : "", chain };
}

const takesFocus = (el) => reachable(el) && !el.disabled && el.tabIndex >= 0 && el !== document.body;
const usable = (node) => node.isConnected && !node.closest("[inert]") && (node === document.body || reachable(node));

// Parts that hold the focus for a moment while what had it is drawn anew: no place of their own,
// so the focus is still to be put back (`focusLost` says so).
const holders = new WeakSet();

function hold(node) {
  if (!node.hasAttribute("tabindex")) {
    node.setAttribute("tabindex", "-1");
    node.dataset.focusHeld = "";
  }
  holders.add(node);
  node.focus({ preventScroll: true });
}

function letGo(node) {
  holders.delete(node);
  if ("focusHeld" in (node.dataset ?? {})) {
    node.removeAttribute("tabindex");
    delete node.dataset.focusHeld;
  }
}

// Where a place is now: its element while it can take the focus; else, in the nearest part still on
// the page, down the rows it stood in (by their keys), the control of the same words; a row that is
// gone gives its next row's first control. None when the place is not drawn (yet); the part to hold
// the focus meanwhile comes with it.
// A part that is shut in at times (a phone's sidebar drawer) names the control that stands in for
// what it holds meanwhile (the button that opens it).
const standIns = new Map();
export const standInFor = (part, control) => standIns.set(part, control);

function findPlace(place) {
  if (takesFocus(place.el)) return { to: place.el };
  for (const [part, control] of standIns) if (part.contains(place.el) && part.inert && takesFocus(control)) return { to: control };
  const k = place.chain.findIndex(({ node }) => usable(node));
  if (k < 0) return {};
  const part = place.chain[k].node;
  let scope = part;
  for (let i = k; i >= 0; i--) {
    const { key, next } = place.chain[i];
    if (!key) continue;
    const again = scope.querySelector(key);
    if (again) {
      scope = again;
      continue;
    }
    const after = next && scope.querySelector(next);
    if (after) return { to: tabStops(after)[0] ?? null, part };
    break;
  }
  const to = tabStops(scope).find((s) => label(s) === place.words);
  return { to: to ?? null, part };
}

// Puts the focus back at a place (`findPlace`); with nothing there yet, the nearest part still on
// the page holds it until its control is drawn. Gives whether the focus is somewhere now.
export function restorePlace(place) {
  if (!place?.el) return false;
  const { to, part } = findPlace(place);
  if (to) return to.focus({ preventScroll: true }), true;
  if (holders.has(document.activeElement)) return true;
  if (!part || part === document.body) return false;
  hold(part);
  return true;
}

// The keyboard's place is never lost to the page's body. When what has the focus is drawn away, the
// focus goes to its place again (`restorePlace`) before the next frame; when a window closes and
// what opened it is gone, to the place of its opener. A focus the person gave up by a click beside
// every control stays given up.
let held = null;
export function guardFocus() {
  let pressing = false;
  document.addEventListener("pointerdown", () => {
    pressing = true;
    setTimeout(() => (pressing = false));
  }, true);
  document.addEventListener("focusin", (e) => {
    if (e.target !== document.body && !holders.has(e.target)) held = placeOf(e.target);
  }, true);
  document.addEventListener("focusout", (e) => {
    if (holders.has(e.target)) letGo(e.target);
    else if (pressing && !e.relatedTarget) held = null;
  }, true);
  const mend = () => {
    if (!held || !focusLost()) return;
    const closed = held.el.closest?.("dialog:not([open])");
    if (closed) return restorePlace(closed._opener);
    restorePlace(held);
  };
  new MutationObserver(mend).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["hidden", "inert", "open", "class", "style", "disabled"],
  });
}

// Notes where the focus is as a window opens, for `guardFocus` to give it back there.
export function noteOpener(dlg) {
  if (dlg.contains(document.activeElement)) return;
  dlg._opener = focusLost() ? held : placeOf(document.activeElement);
}
