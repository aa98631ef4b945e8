// Settings › Automations: what starts an agent by itself (a schedule, a file landing in a shared
// folder, a web service calling), run by hand, edited and removed; and the automation window.
// Names, prompts and folders come from outside and go onto the page as text only.

import {
  DAY_NAMES, HOW_OFTEN, OFFERED_KINDS, TRIGGER_FILLS, TRIGGER_KINDS, cronFromForm, cronHasFiveFields, fillTip, formFromCron, hookToken, kindName, startsWords, triggerBody,
} from "../lib/automation_words.js";
import { folderWords } from "../lib/settings_words.js";
import { newId } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { S } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { reloadSessions } from "../core/loading.js";
import { ask, notice } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName } from "../ui/pictures.js";
import { renderModelSelect } from "../ui/model_menu.js";
import { field, formWindow } from "./computer.js";
import { goLink, pageShown } from "./window.js";
import { badge, button, lead } from "./team.js";

// A list the page can do without: a failure gives none.
async function quietGet(path, pick) {
  try {
    return pick(await api(path, { quiet: true }));
  } catch {
    return pick(null);
  }
}
const asArray = (v) => (Array.isArray(v) ? v : []);
const foldersOf = () => quietGet("/api/folders", (v) => ({ folders: asArray(v?.folders), home: v?.home ?? null }));
const mailAccounts = () => quietGet("/api/email", asArray);

// A field whose tip is also read out with its control, for those who never hover.
const tipField = (label, input, tip) => (input.setAttribute("aria-description", tip), field(label, input, tip));

const VIA_TIP = "For a caller that cannot reach this computer directly.";

const agentLabel = (slug) => agentName(S.agents.find((a) => a.slug === slug) ?? { slug });

export async function renderAutomationsPage(pane, ctx) {
  const [list, shared] = await Promise.all([quietGet("/api/triggers", asArray), foldersOf()]);
  const rows = list.map((t) => automationRow(t, shared.home, ctx));
  pane.replaceChildren(
    lead("Each run shows up as a chat under the agent, named after the automation and the date."),
    h("div", { class: "set-actions" }, button("New automation", () => openAutomation(null, ctx), "primary sm")),
    rows.length
      ? h("div", { class: "set-list auto-list" }, ...rows)
      : h("p", { class: "muted auto-none" }, "Nothing yet. An automation starts an agent by itself: on a schedule, when a file lands in a folder, when a web service calls, or when an email arrives."),
  );
}

function automationRow(t, home, ctx) {
  const runNow = async () => {
    try {
      await post(`/api/triggers/${encodeURIComponent(t.id)}/fire`, {});
      toast("It has started. Its work shows in the agent's chats.");
      setTimeout(reloadSessions, 2500);
    } catch (e) {
      toast(e, true);
    }
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the automation "${t.id}"?`, ok: "Remove", danger: true }))) return;
    try {
      await api(`/api/triggers/${encodeURIComponent(t.id)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const on = t.enabled !== false;
  const starts = startsWords(t, { home });
  return h("div", { class: "set-row auto-row" + (on ? "" : " off"), dataset: { id: t.id } },
    h("div", { class: "set-row-main" },
      h("div", { class: "set-row-title" }, h("span", { class: "auto-name" }, t.label || t.id), h("span", { class: "auto-kind" }, kindName(t.kind))),
      h("div", { class: "muted auto-line" }, agentLabel(t.agent) + (starts ? " · " + starts : ""))),
    on ? badge("ON", "ok") : badge("OFF"),
    h("div", { class: "set-row-acts" }, button("Run now", runNow), button("Edit", () => openAutomation(t, ctx)), button("Remove", remove)));
}

// ---------------------------------------------------------------- the automation window

const select = (attrs, options, current) =>
  h("select", attrs, ...options.map(([value, text]) => h("option", { value, selected: String(value) === String(current) }, text)));

export async function openAutomation(t, ctx) {
  const kind = t?.kind ?? "cron";
  const [shared, accounts] = await Promise.all([foldersOf(), kind === "mail" ? mailAccounts() : Promise.resolve([])]);
  const cron = formFromCron(t?.schedule);
  const kinds = TRIGGER_KINDS.filter((k) => OFFERED_KINDS.includes(k.kind) || k.kind === kind);
  const agents = S.agents.map((a) => [a.slug, agentName(a)]);
  if (t?.agent && !agents.some(([slug]) => slug === t.agent)) agents.push([t.agent, t.agent]);

  const f = {
    name: h("input", { value: t?.label ?? t?.id ?? "", required: true, maxlength: "120" }),
    kind: select({}, kinds.map((k) => [k.kind, k.starts]), kind),
    agent: select({}, agents, t?.agent ?? S.agent?.slug ?? agents[0]?.[0]),
    model: h("select", { "aria-label": "Model" }),
    description: h("input", { value: t?.description ?? "" }),
    often: select({}, HOW_OFTEN, cron.often),
    at: h("input", { type: "time", value: cron.time }),
    day: select({}, [1, 2, 3, 4, 5, 6, 0].map((d) => [d, DAY_NAMES[d]]), cron.weekday),
    custom: h("input", { value: cron.custom, class: "mono", placeholder: "0 7 * * 1-5", spellcheck: "false", autocomplete: "off" }),
    folder: null,
    token: h("input", { class: "mono", autocomplete: "off", spellcheck: "false" }),
    via: h("input", { type: "checkbox", checked: !!t?.via_rendezvous, "aria-description": VIA_TIP }),
    account: null,
    prompt: h("textarea", { rows: "4", required: true }, t?.prompt ?? ""),
    on: h("input", { type: "checkbox", checked: t ? t.enabled !== false : true }),
  };
  const modelBox = h("div", { class: "auto-model" }, f.model);
  renderModelSelect(f.model, t?.model ?? "", "Agent default");
  const schedule = scheduleFields(f);
  const watch = watchFields(f, t, shared);
  // A web service calls. The stored token is never read back: a blank one makes a new one.
  const webhook = h("div", { class: "auto-kind-fields", dataset: { kind: "webhook" } },
    tipField("Access token for the caller", f.token, "Blank makes one for you, shown once after saving."),
    h("label", { class: "check", "data-tip": VIA_TIP }, f.via, " Receive through the web host"));
  // The mail accounts are read only when an email automation is opened or chosen.
  let mail = mailFields(f, t, accounts);
  let mailRead = kind === "mail";

  const promptField = field("What the agent should do", f.prompt);
  const showKind = () => {
    const k = f.kind.value;
    for (const block of [schedule, watch, webhook, mail]) block.hidden = block.dataset.kind !== k;
    f.prompt.placeholder = TRIGGER_FILLS[k]?.example ?? "";
    promptField.querySelector(".field-label").dataset.tip = fillTip(k);
    f.prompt.setAttribute("aria-description", fillTip(k));
  };
  f.kind.onchange = async () => {
    showKind();
    if (f.kind.value !== "mail" || mailRead) return;
    mailRead = true;
    const read = mailFields(f, t, await mailAccounts());
    mail.replaceWith(read);
    mail = read;
    showKind();
  };
  showKind();

  const label = t?.label || t?.id;
  formWindow(t ? `Edit automation: ${label}` : "New automation", [
    h("div", { class: "auto-pair" }, field("Name", f.name), field("Starts when", f.kind)),
    h("div", { class: "auto-pair" }, field("Agent", f.agent), h("div", { class: "field" }, h("span", { class: "field-label" }, "Model"), modelBox)),
    field("What this is for", f.description),
    schedule, watch, webhook, mail,
    promptField,
    h("label", { class: "check" }, f.on, " On"),
  ], "Save", () => saveAutomation(f, t, ctx), "trigger");
  f.custom.oninput = () => f.custom.setCustomValidity("");
}

// On a schedule.
function scheduleFields(f) {
  const atField = field("At", f.at);
  const dayField = field("On", f.day);
  const customField = tipField("Custom schedule", f.custom, "Cron form, five fields: minute, hour, day of month, month, weekday; * means any. 0 7 * * 1-5 runs at 7:00 on weekdays.");
  const schedule = h("div", { class: "auto-kind-fields", dataset: { kind: "cron" } },
    field("How often", f.often), h("div", { class: "auto-when" }, atField, dayField), customField);
  const showOften = () => {
    const often = f.often.value;
    atField.hidden = often === "hour" || often === "custom";
    dayField.hidden = often !== "week";
    customField.hidden = often !== "custom";
  };
  f.often.onchange = showOften;
  showOften();
  return schedule;
}

// A file lands: the shared folders, and its own folder when that is no longer shared.
function watchFields(f, t, shared) {
  const folderOptions = shared.folders.map((p) => [p, folderWords(p, shared.home)]);
  if (t?.path && !shared.folders.includes(t.path)) folderOptions.push([t.path, `${folderWords(t.path, shared.home)} (no longer shared)`]);
  if (folderOptions.length) f.folder = select({ class: "mono", required: true }, folderOptions, t?.path ?? folderOptions[0][0]);
  const noFolders = shared.folders.length ? null : h("p", { class: "muted auto-note" }, "No folders are shared yet. Share one in ", goLink("folders"), ".");
  return h("div", { class: "auto-kind-fields", dataset: { kind: "watch" } },
    f.folder ? tipField("Folder to watch", f.folder, "A folder shared with the app. Share more in Settings › Folders.") : null, noFolders);
}

// An email arrives: the accounts by label, and the automation's own when it is gone.
function mailFields(f, t, accounts) {
  const accountOptions = accounts.map((a) => [a.id, a.label || a.id]);
  if (t?.account && !accountOptions.some(([id]) => id === t.account)) accountOptions.push([t.account, t.account]);
  if (accountOptions.length) f.account = select({ required: true }, accountOptions, t?.account ?? accountOptions[0][0]);
  return h("div", { class: "auto-kind-fields", dataset: { kind: "mail" } },
    f.account ? field("Email account", f.account) : h("p", { class: "muted auto-note" }, "No email accounts yet.", pageShown("email") ? [" Add one in ", goLink("email"), "."] : null));
}

// The form's fields as the automation the node stores; false keeps the window open.
async function saveAutomation(f, t, ctx) {
  const k = f.kind.value;
  if (!f.name.value.trim()) return (f.name.reportValidity(), false);
  if (!f.agent.value) return (toast("Choose an agent first.", true), false);
  if (k === "cron" && f.often.value === "custom") {
    f.custom.required = true;
    f.custom.setCustomValidity(f.custom.value.trim() && !cronHasFiveFields(f.custom.value) ? "Write five fields: minute, hour, day of month, month, weekday." : "");
    if (!f.custom.reportValidity()) return false;
  }
  if (k === "watch" && !f.folder) return (toast("No folders are shared yet. Share one in Settings › Folders.", true), false);
  if (k === "mail" && !f.account) return (toast("No email accounts yet.", true), false);
  if (!f.prompt.value.trim()) return (f.prompt.reportValidity(), false);
  const token = k === "webhook" ? f.token.value.trim() || hookToken() : null;
  const body = triggerBody({
    id: t?.id ?? newId(f.name.value),
    label: f.name.value,
    kind: k,
    agent: f.agent.value,
    model: f.model.value,
    enabled: f.on.checked,
    schedule: cronFromForm({ often: f.often.value, time: f.at.value, weekday: f.day.value, custom: f.custom.value }),
    path: f.folder?.value,
    token,
    account: f.account?.value,
    prompt: f.prompt.value,
    description: f.description.value,
    viaRendezvous: f.via.checked,
    project: t?.project,
  });
  await post("/api/triggers", body);
  if (token) notice("Access token for the caller", `Shown once. The caller sends POST /api/hooks/${body.id} with the header Authorization: Bearer <token>.`, token);
  toast("Your changes are saved.");
  ctx?.redraw();
}

