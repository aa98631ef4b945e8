// The DOM helpers, icons, local storage and the kind of screen.

export const HAS_PAGE = typeof document !== "undefined";
export const HOSTED = HAS_PAGE && !!window.QLM_HOSTED;

// ---------------------------------------------------------------- small pieces

export const $ = (id) => document.getElementById(id);

// What an element takes as children: nested lists flattened, null and false left out (a part a
// state leaves out), and anything else that is not a node as its text.
const childNodes = (children) => children.flat().filter((c) => c != null && c !== false).map((c) => (c.nodeType ? c : String(c)));

// h("div", {class: "x", onclick}, child, "text", ...): an element with attributes and children.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "html") el.innerHTML = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  el.append(...childNodes(children));
  return el;
}

// Puts the children, taken as h() takes them, in place of the element's own.
export function fill(el, ...children) {
  el.replaceChildren(...childNodes(children));
  return el;
}

const ICONS = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  chevron: '<path d="m6 9 6 6 6-6"/>',
  menu: '<path d="M4 6h16M4 12h16M4 18h16"/>',
  sidebar: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16"/>',
  back: '<path d="m15 18-6-6 6-6"/>',
  forward: '<path d="m9 18 6-6-6-6"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5Z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
  more: '<circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/>',
  clip: '<path d="m20.5 11.5-8.3 8.3a5 5 0 0 1-7-7l8.3-8.3a3.3 3.3 0 0 1 4.7 4.7l-8.3 8.3a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6"/>',
  cards: '<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12Z"/><path d="M9.7 9.3a2.4 2.4 0 1 1 3.3 2.3c-.6.3-1 .8-1 1.4v.3M12 16.5h.01"/>',
  enter: '<path d="M20 5v7a3 3 0 0 1-3 3H5"/><path d="m9 11-4 4 4 4"/>',
  newline: '<path d="M4 7h16M4 12h10M4 17h6"/>',
  send: '<path d="m21 3-9.5 18-2.2-8.3L3 10.5 21 3Z"/><path d="M21 3 9.3 12.7"/>',
  chat: '<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12Z"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z"/>',
  pencil: '<path d="M4 20h4L19 9l-4-4L4 16v4Z"/><path d="m14 6 4 4"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  popout: '<path d="M14 4h6v6M20 4l-8 8"/><path d="M19 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1h5"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  up: '<path d="M7 10v10H4V10h3Zm0 0 4-7a2 2 0 0 1 2 2v4h5.5a2 2 0 0 1 2 2.3l-1.2 7A2 2 0 0 1 17.3 20H7"/>',
  down: '<path d="M17 14V4h3v10h-3Zm0 0-4 7a2 2 0 0 1-2-2v-4H5.5a2 2 0 0 1-2-2.3l1.2-7A2 2 0 0 1 6.7 4H17"/>',
  speaker: '<path d="M11 5 6 9H3v6h3l5 4V5Z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/>',
  tool: '<path d="M14.7 6.3a1 1 0 0 0 0 1.4l1.6 1.6a1 1 0 0 0 1.4 0l3.8-3.8a6 6 0 0 1-7.9 7.9l-6.9 6.9a2.1 2.1 0 0 1-3-3l6.9-6.9a6 6 0 0 1 7.9-7.9l-3.8 3.8Z"/>',
  spinner: '<path d="M21 12a9 9 0 1 1-6.2-8.6"/>',
  check: '<path d="m5 12 5 5L20 7"/>',
  people: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14a6.5 6.5 0 0 1 3.5 6"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M5 7l1 13h12l1-13M9 7V4h6v3"/>',
  sync: '<path d="M20 11a8 8 0 0 0-14.9-3M4 5v3h3M4 13a8 8 0 0 0 14.9 3M20 19v-3h-3"/>',
  grid: '<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>',
  file: '<path d="M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8l-5-5Z"/><path d="M14 3v5h5"/>',
};

export function icon(name, cls) {
  const span = document.createElement("span");
  span.innerHTML = `<svg class="ico${cls ? " " + cls : ""}" viewBox="0 0 24 24" aria-hidden="true">${ICONS[name] ?? ""}</svg>`;
  return span.firstChild;
}

export function iconButton(name, title, onclick, cls = "icon-btn sm") {
  return h("button", { type: "button", class: cls, title, "aria-label": title, onclick }, icon(name));
}

export function hydrateIcons(root = document) {
  for (const el of root.querySelectorAll("[data-icon]")) {
    if (el.querySelector(":scope > svg.ico")) continue;
    el.prepend(icon(el.dataset.icon));
  }
}

export function setIcon(el, name) {
  el.querySelector(":scope > svg.ico")?.remove();
  el.dataset.icon = name;
  el.prepend(icon(name));
}

// A clickable element that is not a button: reached with Tab, pressed with Enter or Space (the
// buttons inside it keep their own keys).
export function pressable(el, action) {
  el.tabIndex = 0;
  el.onclick = action;
  el.addEventListener("keydown", (e) => {
    if ((e.key === "Enter" || e.key === " ") && e.target === el) {
      e.preventDefault();
      action(e);
    }
  });
  return el;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Local storage that never throws: private browsing or a full disk only lose the setting.
export const store = {
  get(key, fallback = null) {
    try {
      const v = localStorage.getItem(key);
      return v === null ? fallback : v;
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, String(value));
    } catch {}
  },
  del(key) {
    try {
      localStorage.removeItem(key);
    } catch {}
  },
};

// Whether files may be loaded onto the device of the page: not a phone (`os` of GET /api/node), not
// a page reached through another computer.
export const mayLoadFiles = (os) => !store.get("qlm.via") && !/^(android|ios)$/.test(os ?? "");

export const isPhone = () =>
  HAS_PAGE && !!(window.QlmBridge || window.webkit?.messageHandlers?.qlm) && /Android|iPhone|iPad|iPod/.test(navigator.userAgent);
export const coarsePointer = () => HAS_PAGE && matchMedia("(pointer: coarse)").matches;
export const narrow = () => HAS_PAGE && matchMedia("(max-width: 820px)").matches;
