// The model menu.

import { num } from "../lib/wording.js";
import { groupModels, modelLabel, nameOfKey, prettyModel, splitFamilies } from "../lib/model_names.js";
import { $, coarsePointer, h, icon } from "../core/dom.js";
import { S } from "../core/state.js";
import { loadElsewhere } from "../core/loading.js";
import { toast } from "./notices.js";

function computerName(id) {
  return S.elsewhere.find((e) => e.node === id)?.name || S.devices?.find?.((d) => d.node_id === id)?.name;
}

export const keyName = (key) => nameOfKey(key, S.models, computerName);

// Fills a model menu: a hidden native select holding the value, covered by a button.
export function renderModelSelect(select, current, blank, { localOnly = false } = {}) {
  select.innerHTML = "";
  select.classList.add("model-menu");
  select.tabIndex = -1;
  select.setAttribute("aria-hidden", "true");
  if (blank != null) {
    let text = blank;
    const fallback = S.node?.default_model && S.models.find((m) => m.key === S.node.default_model);
    if (blank === "App default" && fallback) text = `App default (${modelLabel(fallback)})`;
    select.append(h("option", { value: "" }, text));
  }
  const groups = groupModels(S.models, { localOnly, providers: S.node?.providers });
  let found = !current;
  for (const g of groups) {
    const og = h("optgroup", { label: g.label, dataset: { kind: g.kind } });
    if (g.tip) og.dataset.tip = g.tip;
    for (const m of g.models) {
      const o = h("option", { value: m.key }, modelLabel(m));
      if (m.tools === false) o.dataset.notools = "1";
      if (m.vision) o.dataset.vision = "1";
      if (m.key === current) {
        o.selected = true;
        found = true;
      }
      og.append(o);
    }
    select.append(og);
  }
  if (!found) {
    const at = /^@([^/]+)\/[^/]+\/(.+)$/.exec(current);
    const text = at
      ? `${prettyModel(at[2].replace(/^variant:/, ""))} (on ${computerName(at[1]) || "another computer"}, not reachable right now)`
      : `${keyName(current.includes("/") ? current : "/" + current)} (not available here)`;
    const o = h("option", { value: current }, text);
    o.selected = true;
    select.prepend(o);
  }
  for (const e of S.elsewhere) {
    const og = h("optgroup", { label: e.name ? `On ${e.name} · not available` : "Your other computers · not available", dataset: { kind: "away" } });
    og.append(h("option", { disabled: true, value: "" }, e.reason || "Not reachable right now."));
    select.append(og);
  }
  if (!current) {
    if (blank != null) select.value = "";
    else select.selectedIndex = -1;
  }
  select._choice = select.value;
  select.dataset.blank = blank ?? "";
  if (!select._wired) {
    select._wired = true;
    select.addEventListener("change", () => {
      select._choice = select.value;
      drawModelButton(select);
    });
  }
  select._localOnly = localOnly;
  drawModelButton(select);
}

// What a menu chooses, as its label says: "Model for this chat", "Default model" …
function chooses(select) {
  const own = select.getAttribute("aria-label");
  if (own) return own;
  const label = select.labels?.[0];
  const text = (label?.querySelector(".field-label") ?? label)?.textContent?.trim();
  return text || "Model";
}

let buttons = 0;

function drawModelButton(select) {
  let button = select._button;
  if (!button) {
    button = select._button = h("button", { type: "button", class: "mm-btn", id: `mm-btn-${++buttons}`, "aria-haspopup": "menu", "aria-expanded": "false" });
    button.onclick = () => (openPicker?.select === select ? closeModelPicker() : openModelPicker(select));
    // As on any menu button, Down (or Up) opens the menu.
    button.addEventListener("keydown", (e) => {
      if ((e.key !== "ArrowDown" && e.key !== "ArrowUp") || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      if (openPicker?.select !== select) openModelPicker(select, true);
    });
    select.after(button);
  }
  button.innerHTML = "";
  const option = select.selectedOptions[0];
  const text = option ? option.textContent.replace(/ · [\d.]+ GB$/, "") : "";
  const name = h("span", { class: "mm-name" }, text || "Choose a model");
  button.append(name);
  const group = option?.parentElement;
  const label = group?.tagName === "OPTGROUP" ? group.label : "";
  if (label.startsWith("On ") && !label.startsWith("On this computer"))
    button.append(h("span", { class: "mm-where" }, label.replace(" · private", "").replace(/^On /, "on ")));
  button.append(icon("chevron"));
  // The button says what it chooses and what is chosen; its menu is named after it.
  button.setAttribute("aria-label", `${chooses(select)}: ${text || "none chosen yet"}`);
  button.disabled = select.disabled;
  delete button.dataset.tip;
  requestAnimationFrame(() => {
    if (name.scrollWidth > name.clientWidth + 1) button.dataset.tip = text;
  });
}

export let openPicker = null;

function closeModelPicker(refocus) {
  if (!openPicker) return;
  const { list, select } = openPicker;
  list.remove();
  openPicker = null;
  select._button.setAttribute("aria-expanded", "false");
  if (refocus) select._button.focus();
}

// The list is a menu of radio items in labelled groups, each group a fold whose head is an item
// too; the search box sits above the menu, outside it.
function openModelPicker(select, byKey = false) {
  closeModelPicker();
  const button = select._button;
  const list = h("div", { class: "mm-list" });
  const menu = h("div", { class: "mm-menu", role: "menu", "aria-labelledby": button.id });
  const options = [...select.querySelectorAll("option")];
  const choose = (o) => {
    select.value = o.value;
    closeModelPicker();
    drawModelButton(select);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    button.focus();
  };
  const optionButton = (o) => {
    if (o.disabled) return h("div", { class: "mm-note" }, o.textContent);
    const b = h("button", { type: "button", class: "mm-opt" + (o.selected ? " chosen" : ""), role: "menuitemradio", "aria-checked": o.selected ? "true" : "false" }, h("span", { class: "grow" }, o.textContent));
    if (o.dataset.vision) b.append(h("span", { class: "tag" }, "sees pictures"));
    if (o.dataset.notools) b.append(h("span", { class: "tag", "data-tip": "No files, web or computer." }, "no tools"));
    b.onclick = () => choose(o);
    b._text = o.textContent.toLowerCase();
    return b;
  };
  let search = null;
  // Said when a search leaves no model, in a line that is there before it is filled.
  const none = h("p", { class: "mm-none muted", role: "status" });
  if (options.length > 9) {
    search = h("input", { type: "search", placeholder: "Search models", "aria-label": "Search models" });
    list.append(search, none);
  }
  for (const o of options.filter((o) => o.parentElement === select)) menu.append(optionButton(o));
  appendGroups(menu, select, optionButton);
  list.append(menu);
  if (search) search.addEventListener("input", () => (none.textContent = filterPicker(menu, search.value) ? "" : `No model matches "${search.value.trim()}".`));
  const host = select.closest("dialog") ?? document.body;
  host.append(list);
  const at = button.getBoundingClientRect();
  openPicker = { list, select, at };
  button.setAttribute("aria-expanded", "true");
  placePicker(list, at);
  list.addEventListener("keydown", pickerKeys);
  // Opened from the keyboard the focus goes in, on a touch screen too (the person is not typing).
  if (byKey || !coarsePointer()) ((byKey ? null : search) ?? list.querySelector(".mm-opt.chosen") ?? list.querySelector(".mm-opt"))?.focus();
}

let sections = 0;

// A fold: its head opens and closes it and names the group of items under it.
function fold(label, count, open, tip) {
  const id = `mm-head-${++sections}`;
  const head = h("button", { type: "button", class: "mm-head", role: "menuitem", id, "aria-expanded": String(open), ...(tip ? { "data-tip": tip } : {}) },
    h("span", {}, label), h("span", { class: "count" }, count ? num(count) : ""));
  const items = h("div", { class: "mm-items", role: "group", "aria-labelledby": id });
  const sec = h("div", { class: "mm-sec", role: "none" }, head, items);
  sec.items = items;
  head.onclick = () => openFold(sec, !isOpen(sec));
  openFold(sec, open);
  return sec;
}

const isOpen = (sec) => !sec.items.hidden;

function openFold(sec, open) {
  sec.items.hidden = !open;
  sec.firstElementChild.setAttribute("aria-expanded", String(open));
}

// The select's groups, one fold each; with clouds and others, the clouds fold inside "Cloud models".
function appendGroups(menu, select, optionButton) {
  const groups = [...select.querySelectorAll("optgroup")];
  const hasCloud = groups.some((g) => g.dataset.kind === "cloud");
  const hasOther = groups.some((g) => g.dataset.kind !== "cloud");
  let cloudOuter = null;
  if (hasCloud && hasOther) {
    const cloud = groups.filter((g) => g.dataset.kind === "cloud");
    const count = cloud.reduce((n, g) => n + g.querySelectorAll("option:not([disabled])").length, 0);
    cloudOuter = fold("Cloud models", count, cloud.some((g) => g.querySelector("option:checked")));
  }
  let cloudPlaced = false;
  for (const g of groups) {
    const opts = [...g.children];
    const live = opts.filter((o) => !o.disabled);
    const open = opts.some((o) => o.selected) || live.length === 0 || groups.length === 1;
    const sec = fold(g.label, live.length, open, g.dataset.tip);
    const split = g.dataset.kind === "cloud" && live.length > 6 ? splitFamilies(live, (o) => o.textContent) : null;
    // Each family is a group of its own, named by its head.
    if (split)
      for (const fam of split) {
        const id = `mm-fam-${++sections}`;
        const group = h("div", { class: "mm-fam-group", role: "group", "aria-labelledby": id }, h("div", { class: "mm-fam", id }, fam.family));
        for (const o of fam.items) group.append(optionButton(o));
        sec.items.append(group);
      }
    else for (const o of opts) sec.items.append(optionButton(o));
    if (live.length === 0) {
      const again = h("button", { type: "button", class: "btn link sm", role: "menuitem" }, "Try again");
      again.onclick = () => {
        closeModelPicker();
        tryElsewhereAgain();
      };
      sec.items.append(again);
    }
    if (cloudOuter && g.dataset.kind === "cloud") {
      cloudOuter.items.append(sec);
      if (!cloudPlaced) {
        menu.append(cloudOuter);
        cloudPlaced = true;
      }
    } else menu.append(sec);
  }
}

// Gives whether any model is left.
function filterPicker(menu, text) {
  const q = text.trim().toLowerCase();
  for (const b of menu.querySelectorAll(".mm-opt")) b.hidden = q && !b._text.includes(q);
  for (const sec of [...menu.querySelectorAll(".mm-sec")].reverse()) {
    const any = [...sec.querySelectorAll(".mm-opt")].some((b) => !b.hidden);
    sec.hidden = q && !any;
    if (q && any) openFold(sec, true);
  }
  for (const fam of menu.querySelectorAll(".mm-fam-group")) fam.hidden = q && ![...fam.querySelectorAll(".mm-opt")].some((b) => !b.hidden);
  return [...menu.querySelectorAll(".mm-opt")].some((b) => !b.hidden);
}

// Below the button, or above it when there is more room there.
function placePicker(list, r) {
  const width = Math.min(Math.max(r.width, 320), innerWidth - 16);
  list.style.width = width + "px";
  list.style.left = Math.max(8, Math.min(r.left, innerWidth - width - 8)) + "px";
  const below = innerHeight - r.bottom - 12;
  const above = r.top - 12;
  if (below < 260 && above > below) {
    list.style.bottom = innerHeight - r.top + 6 + "px";
    list.style.maxHeight = Math.max(200, above) + "px";
  } else {
    list.style.top = r.bottom + 6 + "px";
    list.style.maxHeight = Math.max(200, below) + "px";
  }
}

// Arrows, Home and End move through the items shown, wrapping; Right opens a fold and Left closes
// the one the focus is in, with the focus on its head; Escape closes the list onto its button, and
// Tab closes it and goes on from there.
function pickerKeys(e) {
  const list = e.currentTarget;
  if (e.key === "Escape" || e.key === "Tab") {
    if (e.key === "Escape") e.preventDefault();
    e.stopPropagation();
    closeModelPicker(true);
    return;
  }
  const active = document.activeElement;
  const sec = active?.closest(".mm-sec");
  if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
    if (!sec || active.tagName === "INPUT") return;
    e.preventDefault();
    const head = active.classList.contains("mm-head");
    if (e.key === "ArrowRight" && head) openFold(sec, true);
    else if (e.key === "ArrowLeft" && head && isOpen(sec)) openFold(sec, false);
    else if (e.key === "ArrowLeft") {
      const outer = head ? sec.parentElement.closest(".mm-sec") : sec;
      if (!outer) return;
      openFold(outer, false);
      outer.firstElementChild.focus();
    }
    return;
  }
  const moves = { ArrowDown: 1, ArrowUp: -1, Home: "first", End: "last" };
  if (!(e.key in moves) || (active?.tagName === "INPUT" && (e.key === "Home" || e.key === "End"))) return;
  e.preventDefault();
  // From the search box after a search, Down goes to the first model found, not to a group's head.
  const searched = active?.tagName === "INPUT" && active.value.trim();
  const items = [...list.querySelectorAll(searched ? '[role="menuitemradio"]' : '[role="menuitem"], [role="menuitemradio"]')].filter((x) => x.offsetParent);
  if (!items.length) return;
  const i = items.indexOf(active);
  const step = moves[e.key];
  const next = step === "first" ? 0 : step === "last" ? items.length - 1 : step > 0 ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
  items[next].focus();
}

export function wireModelPicker() {
  document.addEventListener("pointerdown", (e) => {
    if (openPicker && !openPicker.list.contains(e.target) && !openPicker.select._button.contains(e.target)) closeModelPicker();
  }, true);
  // A scroll outside the list never leaves it hanging apart from its button: one that moves the
  // button (the window scrolled, by the person or by a focus going into the list) takes the list
  // along, and one that takes the button out of sight closes it; one of another part (a chat's
  // messages following a reply) leaves it where it is. A menu thus never vanishes under the person.
  document.addEventListener("scroll", (e) => {
    if (!openPicker || openPicker.list.contains(e.target)) return;
    const now = openPicker.select._button.getBoundingClientRect();
    if (Math.abs(now.top - openPicker.at.top) <= 1 && Math.abs(now.left - openPicker.at.left) <= 1) return;
    if (now.bottom < 0 || now.top > innerHeight || !now.width) return closeModelPicker();
    openPicker.at = now;
    for (const side of ["top", "bottom", "maxHeight"]) openPicker.list.style[side] = "";
    placePicker(openPicker.list, now);
  }, true);
  let lastWidth = innerWidth;
  window.addEventListener("resize", () => {
    if (innerWidth !== lastWidth) closeModelPicker();
    lastWidth = innerWidth;
  });
}

export function redrawModelMenus() {
  for (const select of document.querySelectorAll("select.model-menu")) {
    if (openPicker?.select === select) continue;
    renderModelSelect(select, select._choice ?? select.value, select.dataset.blank || null, { localOnly: select._localOnly });
  }
}

async function tryElsewhereAgain() {
  toast("Asking your other computers again…");
  const list = await loadElsewhere(true);
  toast(list.some((e) => e.node) ? "Still not reachable. The reason is in the menu." : "Your other computers answered. Their models are back in the menu.");
}

// The badge beside the chat's model menu: whether the chosen model runs here or in a cloud.
export function drawLocalityBadge(key) {
  const badge = $("loc-badge");
  const m = S.models.find((x) => x.key === key);
  badge.hidden = !m?.locality;
  if (!m?.locality) return;
  const local = m.locality === "local";
  badge.className = "badge " + (local ? "local" : "cloud");
  badge.innerHTML = "";
  badge.append(h("span", { class: "long" }, local ? "LOCAL" : "CLOUD"), h("span", { class: "short" }, local ? "L" : "C"));
  badge.dataset.tip = local ? "Runs on your own hardware. Nothing leaves this machine." : "Runs on the provider's servers under their data terms.";
}
