// Settings › Your devices: every device of the account with its state and reach, rename, sign-out
// and forgetting, the approval switch, and linking this computer.

import { deviceLine, deviceRows, reachLine } from "../lib/account_words.js";
import { ago, friendly } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { announce, set } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { loadAccount } from "../core/loading.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { button, lead, section } from "./team.js";

const failed = (e) => toast(friendly(e, "account"), true);

export async function renderDevicesPage(pane, ctx) {
  const account = (await loadAccount()) ?? {};
  const arrivalsAsked = lastArrivals();
  let answer;
  try {
    answer = await api("/api/account/devices");
  } catch (e) {
    if (ctx.current()) pane.replaceChildren(h("p", { class: "set-error", role: "alert" }, friendly(e, "account")));
    return;
  }
  if (!ctx.current()) return;
  const arrivals = await arrivalsAsked;
  if (!ctx.current()) return;
  const devices = deviceRows(answer?.devices ?? []);
  pane.replaceChildren(
    ...[lead("Every device signed in to your account. Your agents, chats, projects and memory are the same on all of them; a chat runs on the computer that holds its model."),
    linkNote(account, ctx),
    approvalSwitch(!!answer?.approve_new),
    section(null, devices.length ? h("div", { class: "set-list dev-list" }, ...devices.map((d) => deviceRow(d, ctx, arrivals.get(d.node_id)))) : h("p", { class: "muted" }, "No devices yet.")),
    ].filter(Boolean),
  );
}

// What sync last recorded about each other computer, by node id: the configured peers and the
// account's computers it has reached. Quiet: without it the rows simply say nothing of arrivals.
async function lastArrivals() {
  const byId = new Map();
  try {
    const status = await api("/api/sync/status", { quiet: true });
    for (const entry of [...(status?.devices ?? []), ...(status?.peers ?? [])])
      if (entry?.id && entry.status?.last_ok && !byId.has(entry.id)) byId.set(entry.id, entry.status);
  } catch {}
  return byId;
}

// " · its changes last arrived here 5 minutes ago, directly"; a route through the account
// service's mailbox went through the web host.
function arrivalText(status) {
  const when = Date.parse(status?.last_ok ?? "");
  if (!Number.isFinite(when)) return "";
  const way = String(status.route ?? "").startsWith("mailbox") ? ", through the web host" : ", directly";
  return ` · its changes last arrived here ${ago(when / 1000)}${way}`;
}

function linkNote(account, ctx) {
  if (account.link_error)
    return h("div", { class: "set-card dev-note", role: "alert" }, h("p", {}, "This device could not register with your account."), h("p", { class: "set-error" }, friendly(account.link_error, "account")));
  if (!account.signed_in || account.linked !== false) return null;
  return h("div", { class: "set-card dev-note" },
    h("p", {}, h("b", {}, "This device needs your password once"), " before your other devices can reach it."),
    h("div", { class: "set-actions" }, button("Type it now", () => announce("link-computer", { after: async () => (await loadAccount(), ctx.redraw()) }), "primary sm")));
}

function approvalSwitch(on) {
  const box = h("input", { type: "checkbox", checked: on });
  box.onchange = async () => {
    if (!box.checked) {
      const sure = await ask({ title: "Turn off approval?", text: "Your password alone will then be enough on a new device.", ok: "Turn off" });
      if (!sure) return (box.checked = true);
    }
    try {
      await post("/api/account/approve-setting", { on: box.checked }, { loud: true });
      toast(box.checked ? "New sign-ins need approval" : "New sign-ins no longer need approval");
    } catch (e) {
      box.checked = !box.checked;
      failed(e);
    }
  };
  return h("label", { class: "si-check dev-approve", "data-tip": "A new device waits for your approval on one of yours. Off: your password is enough." }, box, h("span", {}, "Approve new sign-ins from a device I already have"));
}

function deviceRow(device, ctx, arrival) {
  const name = device.name || "Device";
  const faded = device.state === "old" || device.state === "signed_out";
  const answering = !!(device.online || device.this);
  const reach = reachLine(device.reach);
  const rename = async () => {
    const typed = await ask({ title: "Rename device", label: "Name", value: name, ok: "Rename" });
    if (typed == null || !typed.trim()) return;
    try {
      await post("/api/account/devices/rename", { node_id: device.node_id, name: typed.trim() }, { loud: true });
      if (device.this) {
        try {
          set("node", await api("/api/node", { quiet: true }));
        } catch {}
      }
      announce("devices-changed", true);
      toast("It is renamed on every device.");
    } catch (e) {
      failed(e);
    }
    ctx.redraw();
  };
  const forget = async () => {
    try {
      await post("/api/account/nodes/forget", { node_id: device.node_id }, { loud: true });
      announce("devices-changed", true);
    } catch (e) {
      failed(e);
    }
    ctx.redraw();
  };
  const signOut = async () => {
    const sure = await ask({ title: "Sign out", text: `Sign out ${name}? It stops reaching your things at once and returns to its sign-in screen.`, ok: "Sign out", danger: true });
    if (!sure) return;
    try {
      await post("/api/account/devices/signout", { node_id: device.node_id }, { loud: true });
      announce("devices-changed", true);
      toast(`${name} is signed out`);
    } catch (e) {
      failed(e);
    }
    ctx.redraw();
  };
  const acts = [button("Rename", rename)];
  if (!device.this) acts.push(faded ? button("Forget", forget) : button("Sign out", signOut, "danger sm"));
  return h("div", { class: "set-row dev-row" + (faded ? " faded" : ""), dataset: { node: device.node_id } },
    h("span", { class: "dot" + (answering ? "" : " off"), "data-tip": answering ? "Answering now" : "Off or offline" }),
    h("div", { class: "set-row-main" },
      h("div", { class: "set-row-title" }, h("span", { class: "dev-name" }, name), device.this ? h("span", { class: "badge ok" }, "THIS DEVICE") : null),
      h("div", { class: "muted dev-line" }, deviceLine(device, (t) => ago(t)) + (device.this ? "" : arrivalText(arrival))),
      reach ? h("div", { class: "muted dev-reach" }, reach) : null),
    h("div", { class: "set-row-acts" }, ...acts));
}
