// The small pages of Settings: Agents, Recently deleted and Advanced.

import { trashBadge, trashLine, trashRows } from "../lib/settings_words.js";
import { plural } from "../lib/wording.js";
import { $, h } from "../core/dom.js";
import { announce } from "../core/state.js";
import { api, expectShape, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { openSettings } from "./window.js";

export const card = (...children) => h("div", { class: "set-card" }, ...children);
export const section = (title, ...children) => h("section", { class: "set-section" }, title ? h("h3", {}, title) : null, ...children);
export const lead = (text) => h("p", { class: "set-lead" }, text);
export const button = (label, onclick, cls = "secondary sm", attrs = {}) => h("button", { type: "button", class: `btn ${cls}`, onclick, ...attrs }, label);
export const badge = (text, look = "neutral", tip) => h("span", { class: `badge ${look}`, "data-tip": tip }, text);

// Redraws the page when the window opened over it closes.
function backAfter(dialogId, ctx) {
  $(dialogId).addEventListener("qlm-closed", () => ctx.redraw(), { once: true });
}

export async function renderTeamPage(pane, ctx) {
  const agents = expectShape(await api("/api/agents"), "/api/agents", true);
  const rows = agents.map((a) => {
    const directs = (a.spec?.directs ?? []).map((slug) => agentName(agents.find((x) => x.slug === slug) ?? { slug }));
    return h("div", { class: "set-row" }, avatarEl(a, "sm"),
      h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, agentName(a)), h("div", { class: "muted" }, (a.spec?.role || "Agent") + (directs.length ? " · directs " + directs.join(", ") : ""))),
      button("Edit", () => (backAfter("dlg-agent", ctx), announce("edit-agent", a))));
  });
  pane.replaceChildren(
    lead("An agent is a name, a role, instructions, a model, and what it may use. Give one agent authority over others in its editor and it can hand them tasks. Each agent keeps its own memory across chats."),
    h("div", { class: "set-actions" }, button("New agent", () => (backAfter("dlg-agent", ctx), announce("new-agent")), "primary sm")),
    section(null, rows.length ? h("div", { class: "set-list" }, ...rows) : h("p", { class: "muted" }, "No agents yet.")),
  );
}

export async function renderTrashPage(pane, ctx) {
  const items = expectShape(await api("/api/trash"), "/api/trash", true);
  const rows = trashRows(items);
  const list = h("div", { class: "set-list" });
  for (const { item, children, depth } of rows) {
    const restore = async () => {
      try {
        let first = null;
        for (const one of [item, ...children]) {
          const answer = await post(`/api/trash/${encodeURIComponent(one.id)}/restore`, {});
          first ??= answer?.message;
        }
        toast(first || `${item.name} is back.`);
      } catch (e) {
        toast(e, true);
      }
      await reloadEverything();
      ctx.redraw();
    };
    const purge = async () => {
      const more = children.length ? ` and the ${plural(children.length, "item")} under it` : "";
      if (!(await ask({ title: "Delete for good", text: `Delete "${item.name}"${more} for good, on every device? It cannot be brought back.`, ok: "Delete for good", danger: true }))) return;
      try {
        for (const one of [item, ...children]) await post(`/api/trash/${encodeURIComponent(one.id)}/purge`, {});
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    };
    list.append(h("div", { class: "set-row" + (depth ? " indented" : ""), dataset: { id: item.id } },
      badge(trashBadge(item.kind)),
      h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, item.name), h("div", { class: "muted" }, trashLine(item, { children: children.length }))),
      h("div", { class: "set-row-acts" }, button("Restore", restore), button("Delete for good", purge, "danger sm"))));
  }
  pane.replaceChildren(
    lead("Agents, projects and chats you deleted, on every device, for 30 days. Restore puts them back where they were."),
    rows.length ? list : h("p", { class: "muted" }, "Nothing deleted in the last 30 days."),
  );
}

export async function renderAdvancedPage(pane, ctx) {
  const node = expectShape(await api("/api/node"), "/api/node");
  const value = node.compact_at ?? 80;
  const input = h("input", { type: "number", min: "0", max: "95", step: "5", value: String(value), "aria-label": "Summarise at", class: "set-number" });
  const save = async () => {
    const at = Math.max(0, Math.min(95, Math.round(Number(input.value) || 0)));
    try {
      await post("/api/config/server", { compact_at: at });
      const fresh = await api("/api/node");
      const now = fresh?.compact_at ?? at;
      input.defaultValue = input.value = String(now);
      toast(now > 0 ? `Chats are summarised at ${now}% full.` : "Chats are never summarised.");
    } catch (e) {
      toast(e, true);
    }
  };
  const open = (key, title, text) =>
    h("button", { type: "button", class: "set-card set-link-card", onclick: () => openSettings(key) }, h("div", { class: "set-row-title" }, title), h("div", { class: "muted" }, text));
  pane.replaceChildren(
    lead("Settings most people never need."),
    h("div", { class: "set-cards" },
      open("access", "Connection details", "This computer's address and access keys, for reaching it by address from another copy of the app or a script. Signed-in devices find each other without these."),
      open("engines", "Background programs", "Extra programs the app starts and stops with itself. The app's own runner, engine and training jobs look after themselves and need nothing here.")),
    section("Long chats",
      h("p", {}, "When a chat reaches this share of what its model can read at once, the chat's own model summarises the oldest part and reads the summary from then on. The whole chat stays on screen. 0 turns it off."),
      h("div", { class: "set-inline" }, h("label", { class: "set-inline" }, "Summarise at ", input, " % full"), button("Save", save, "primary sm"))),
  );
}
