// The sidebar's device list: the account's devices in place of the plain node line, each other
// computer with a sealed key one click from being opened from here.

import { friendly } from "../lib/wording.js";
import { switchRows } from "../lib/account_words.js";
import { $, h, HOSTED, store } from "../core/dom.js";
import { S, set, setMany } from "../core/state.js";
import { api, via } from "../core/requests.js";
import { keepFocus } from "../ui/focus.js";

const DEVICE_ICONS = {
  computer: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  phone: '<rect x="7" y="2.5" width="10" height="19" rx="2"/><path d="M11 18.5h2"/>',
};

export function deviceIcon(kind) {
  const span = document.createElement("span");
  span.innerHTML = `<svg class="ico" viewBox="0 0 24 24" aria-hidden="true">${DEVICE_ICONS[kind] ?? DEVICE_ICONS.computer}</svg>`;
  return span.firstChild;
}

// The last list the account service gave, kept when a later look fails.
const L = { nodes: null, error: "", seq: 0 };

const shown = () => !HOSTED && !via() && !!S.account?.signed_in;

// Opens another computer of the account from this device: every call goes through it.
export function openComputer(id, name) {
  store.set("qlm.via", id);
  store.set("qlm.via_name", name);
  setMany({ agent: null, session: null });
  location.hash = "#/";
  location.reload();
}

export async function renderSwitchList(refetch = false) {
  const seq = ++L.seq;
  if (!shown()) return draw();
  draw();
  try {
    L.nodes = (await api("/api/account/nodes", { quiet: true }))?.nodes ?? [];
    L.error = "";
  } catch (e) {
    L.error = friendly(e, "account");
  }
  if (refetch) {
    try {
      const node = await api("/api/node", { quiet: true });
      if (node?.node?.name && S.node && node.node.name !== S.node.node?.name) {
        set("node", node);
      }
    } catch {}
  }
  if (seq === L.seq) draw();
}

function draw() {
  const box = $("switch-list");
  const line = document.querySelector(".sb-foot .node-line");
  const dot = $("node-dot");
  if (!box || !line) return;
  if (!shown()) {
    box.hidden = true;
    box.replaceChildren();
    line.hidden = false;
    if (dot.parentElement !== line) line.prepend(dot);
    return;
  }
  const here = { id: S.account.node_id || S.node?.node?.id || "", name: S.node?.node?.name || "This computer", phone: /^(android|ios)$/.test(S.node?.os ?? "") };
  const rows = switchRows(L.nodes ?? [], here);
  line.hidden = true;
  box.hidden = false;
  // The list is read again every 15 seconds: a computer the keyboard is on keeps the focus.
  const back = keepFocus(box);
  box.replaceChildren(
    ...[
      h("div", { class: "sw-head" }, "Your devices"),
      h("div", { class: "sw-list" }, ...rows.map((row) => rowOf(row, dot))),
      L.nodes === null && !L.error ? h("div", { class: "sw-note" }, "Looking for your other devices…") : null,
      L.error ? h("div", { class: "sw-note sw-error", role: "alert" }, L.error) : null,
    ].filter(Boolean),
  );
  back();
}

function rowOf(row, nodeDot) {
  // This device's dot is the node's own: it turns grey or red when the node stops answering.
  const dot = row.here ? nodeDot : h("span", { class: "dot" + (row.online ? "" : " off") });
  const parts = [dot, deviceIcon(row.kind), h("span", { class: "sw-name" }, row.name), row.here ? h("span", { class: "sw-tag" }, "this device") : null];
  const cls = "sw-row" + (row.online ? "" : " off");
  if (row.opens)
    return h("button", { type: "button", class: cls + " sw-open", dataset: { node: row.node_id, tip: `Open ${row.name} from here (${row.state})` }, onclick: () => openComputer(row.node_id, row.name) }, ...parts);
  return h("div", { class: cls, dataset: { node: row.node_id, tip: `${row.name}: ${row.state}` } }, ...parts);
}
