// Settings › Phone: the carrier account, the numbers, who answers by which rules, who may call and
// text out, the addresses the carrier sends its events to, a test text and call, and the recent
// activity. The stored carrier key is never read into the page: its field only says it is saved,
// and the stored reference goes back as it came. Log lines go onto the page as text.

import { COMMON_ZONES, DAYS, PHONE_STT, PHONE_VOICES, RULE_KINDS, hoursParts, lines, newRule, orNull, ruleOf, withStored } from "../lib/phone_words.js";
import { APP } from "../lib/identity.js";
import { asList } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { field } from "./computer.js";
import { badge, button, lead, section } from "./team.js";
import { goLink, redrawSettings, settingsPage } from "./window.js";

const LOG_LINES = 25;
const SAVED_KEY = "Saved. Type a new one to replace it.";

const read = (path) => api(path, { quiet: true }).then((v) => v ?? {}, () => ({}));
const options = (list, chosen) => list.map(([value, text]) => h("option", { value, selected: value === chosen }, text));
// An agent no longer there stays chosen under its own name, so a save keeps it.
const agentChoices = (agents) => agents.map((a) => [a.slug, a.name || a.slug]);
const check = (text, input) => h("label", { class: "check" }, input, " ", text);
// After a change the page shown is drawn again, whichever draw it is: one begun meanwhile (a
// save's, still reading when a test text went out) shows the activity from before the change.
const redrawPhone = () => settingsPage() === "phone" && redrawSettings();

export async function renderPhonePage(pane) {
  const [answer, status] = await Promise.all([read("/api/phone/config"), read("/api/phone/status")]);
  const config = answer.config ?? {};
  const agents = asList(answer.agents);
  const ready = !!answer.ready;

  const f = {
    on: h("input", { type: "checkbox", checked: !!config.enabled }),
    carrier: h("select", {}, ...options([["telnyx", "Telnyx (programmable line, pay per use)"]], config.provider || "telnyx")),
    key: h("input", { type: "password", autocomplete: "new-password", spellcheck: "false", placeholder: config.api_secret ? SAVED_KEY : "" }),
    connection: h("input", { value: config.connection_id ?? "", class: "mono", spellcheck: "false", autocomplete: "off" }),
    numbers: h("textarea", { rows: "3", class: "mono phone-numbers", spellcheck: "false" }, asList(config.numbers).join("\n")),
    agent: h("select", {}, config.agent ? null : h("option", { value: "", selected: true }, "Nobody yet"), ...options(withStored(agentChoices(agents), config.agent), config.agent ?? "")),
    voice: h("select", {}, ...options(withStored(PHONE_VOICES, config.voice), config.voice || "female")),
    autoReply: h("input", { type: "checkbox", checked: config.auto_reply_sms !== false }),
    instructions: h("textarea", { rows: "4", placeholder: "Who you are, hours, what you may promise, when to take a message." }, config.instructions ?? ""),
    profile: h("input", { value: config.messaging_profile_id ?? "", class: "mono", spellcheck: "false", autocomplete: "off" }),
    stt: h("select", {}, ...options(withStored(PHONE_STT, config.transcription_engine), config.transcription_engine || "Telnyx")),
  };
  const outbound = new Set(asList(config.outbound_agents));
  const callers = agents.map((a) => h("input", { type: "checkbox", value: a.slug, checked: outbound.has(a.slug) }));

  const rules = [];
  const ruleList = h("div", { class: "phone-rules" });
  const addRule = (rule) => {
    const row = phoneRuleRow(rule, agents, () => {
      rules.splice(rules.indexOf(row), 1);
      row.el.remove();
    });
    rules.push(row);
    ruleList.append(row.el);
    return row;
  };
  asList(config.rules).forEach(addRule);

  const save = async () => {
    const next = {
      enabled: f.on.checked,
      provider: f.carrier.value || "telnyx",
      api_secret: config.api_secret ?? null,
      connection_id: orNull(f.connection.value),
      messaging_profile_id: orNull(f.profile.value),
      numbers: lines(f.numbers.value),
      agent: f.agent.value || null,
      rules: rules.map((r) => r.read()),
      outbound_agents: callers.filter((c) => c.checked).map((c) => c.value),
      voice: f.voice.value || "female",
      transcription_engine: f.stt.value || "Telnyx",
      auto_reply_sms: f.autoReply.checked,
      instructions: orNull(f.instructions.value),
    };
    try {
      await post("/api/phone/config", { config: next, api_key: f.key.value.trim() || null }, { loud: true });
      f.key.value = "";
      await reloadEverything();
      toast("The phone line settings are saved.");
      redrawPhone();
    } catch (e) {
      toast(e, true);
    }
  };

  const log = asList(status.log).slice(-LOG_LINES);
  // A part a state leaves out is null, and the pane takes only elements.
  pane.replaceChildren(...[
    ready ? null : notReady(),
    section("Status", h("div", { class: "set-inline phone-status" },
      ready ? badge("READY", "ok") : badge("NOT SET UP", "warn"),
      h("span", {}, ready ? "Calls and texts are live." : "The line needs to be switched on, with a carrier key, at least one number and an agent who answers."))),
    section("The line",
      check("Phone line on", f.on),
      field("Carrier", f.carrier),
      field("Carrier API key", f.key, "From the carrier's website. Stored here only; blank keeps the current one."),
      field("Calling app id from the carrier", f.connection, "The carrier's Call Control Application id, from its portal. Needed to place calls."),
      field("Our numbers, one per line (first is the default caller ID)", f.numbers, "International form, such as +19075551234."),
      field("Who answers when no rule below applies", f.agent),
      field("Voice on the line", f.voice, "The voice the carrier speaks with. Neural sounds most natural.")),
    section("Who may place calls and send texts",
      h("p", { class: "muted" }, "None ticked: any agent with the phone ability."),
      agents.length ? h("div", { class: "phone-callers" }, ...agents.map((a, i) => check(a.name || a.slug, callers[i]))) : h("p", { class: "muted" }, "No agents yet.")),
    section("Answering rules",
      h("p", { class: "muted" }, "Checked top to bottom; the first match picks the agent. Same group name: they take turns. Empty field matches anything."),
      ruleList,
      h("div", { class: "set-actions" }, button("Add a rule", () => addRule(newRule(agents)).focus()))),
    section(null,
      check("Answer texts automatically", f.autoReply),
      field("Standing instructions for calls and texts", f.instructions)),
    h("details", { class: "set-fold phone-advanced" }, h("summary", {}, "Advanced"),
      field("Messaging profile id", f.profile, "From the carrier's portal. Only for sending texts through one messaging profile."),
      field("Who turns callers' speech into text", f.stt, "Speech recognition the carrier uses on calls."),
      eventAddresses(answer.event_urls ?? {})),
    h("div", { class: "set-actions phone-acts" },
      button("Save", save, "primary sm"),
      ready ? button("Send a test text", testText) : null,
      ready ? button("Place a test call", testCall) : null),
    ready ? null : h("p", { class: "muted" }, "The test text and test call appear once the line is set up; the status above says what is missing."),
    section("Recent activity",
      log.length ? h("div", { class: "set-log phone-log", tabindex: "0", role: "log" }, log.join("\n")) : h("p", { class: "muted phone-none" }, "No calls or texts yet."),
      h("p", { class: "muted" }, "Calls and texts open as chats named [call], [call to] and [sms] under the answering agent. Caller ID shows one of our numbers; the carrier must have verified it.")),
  ].filter(Boolean));
}

function notReady() {
  return h("div", { class: "phone-intro" },
    lead("With a phone line, your agents answer calls and texts on real phone numbers: a caller talks to the agent you choose, by the hour and the day, and agents can place calls and send texts when you let them. The line comes from a carrier that charges per call and per text (a few cents each) plus a small monthly fee per number; the app itself adds nothing."),
    h("ol", { class: "mail-steps phone-steps" },
      h("li", {}, "Open an account with the carrier and buy a number."),
      h("li", {}, "In the carrier's portal, make an API key and a calling app, and point the calling app's events at the address shown at the end of this page."),
      h("li", {}, 'Paste the key, the calling app id and your number below, tick "Phone line on" and save.'),
      h("li", {}, "Choose who answers, and add rules for other hours or callers if you like.")));
}

function eventAddresses(urls) {
  const address = (text) => h("div", { class: "mono selectable phone-url" }, text);
  return h("div", { class: "phone-events" },
    h("h4", {}, "Where the carrier sends events"),
    h("p", { class: "muted" }, "Paste one of these as the webhook URL on the Call Control Application and on the Messaging Profile at the carrier."),
    urls.rendezvous
      ? h("div", { class: "phone-event" }, h("div", { class: "field-label" }, "Through the web host"), address(urls.rendezvous), h("div", { class: "muted" }, "Works from anywhere; events wait a few seconds at most."))
      : h("p", { class: "muted phone-no-host" }, "Sign in to your account under ", goLink("account"), ", and this computer's address for the carrier appears here by itself."),
    ...asList(urls.direct).map((url) => h("div", { class: "phone-event" }, h("div", { class: "field-label" }, "Direct (IPv6)"), address(url))));
}

// One answering rule's row; `read` gives the rule as saved.
function phoneRuleRow(rule, agents, remove) {
  const [from, to] = hoursParts(rule.hours);
  const f = {
    agent: h("select", {}, ...options(withStored(agentChoices(agents), rule.agent), rule.agent)),
    kind: h("select", {}, ...options(RULE_KINDS, rule.kind ?? "")),
    from: h("input", { type: "time", value: from, "aria-label": "From" }),
    to: h("input", { type: "time", value: to, "aria-label": "To" }),
    tz: h("select", {}, ...options(withStored([["", "This computer's own"], ...timeZones()], rule.tz), rule.tz ?? "")),
    days: DAYS.map((_, i) => h("input", { type: "checkbox", value: String(i + 1), checked: asList(rule.days).includes(i + 1) })),
    callers: h("input", { value: asList(rule.caller_prefixes).join(", "), placeholder: "+1907, +1", class: "mono", spellcheck: "false" }),
    ours: h("input", { value: asList(rule.our_numbers).join(", "), class: "mono", spellcheck: "false" }),
    group: h("input", { value: rule.group ?? "", placeholder: "For example daytime" }),
    weight: h("input", { type: "number", min: "1", step: "1", value: String(rule.weight || 1), class: "set-number" }),
  };
  const el = h("div", { class: "set-card phone-rule" },
    h("div", { class: "phone-rule-grid" },
      field("Agent", f.agent),
      field("Applies to", f.kind),
      field("Hours", h("div", { class: "phone-hours" }, f.from, h("span", { class: "muted" }, "to"), f.to), "Both blank: any time of day."),
      field("Time zone", f.tz, "Blank: this computer's time zone.")),
    h("div", { class: "phone-days", role: "group", "aria-label": "Days" }, ...DAYS.map((day, i) => check(day, f.days[i]))),
    h("div", { class: "phone-rule-grid" },
      field("Caller number starts with (comma separated)", f.callers),
      field("Our number dialled (comma separated; blank = any)", f.ours),
      field("Take turns with group", f.group),
      field("Share in that group", f.weight)),
    h("div", { class: "set-actions" }, button("Remove rule", remove, "danger sm")));
  const read = () => ruleOf({
    agent: f.agent.value, kind: f.kind.value, from: f.from.value, to: f.to.value, tz: f.tz.value,
    days: f.days.filter((d) => d.checked).map((d) => d.value),
    callers: f.callers.value, ours: f.ours.value, group: f.group.value, weight: f.weight.value,
  });
  return { el, read, focus: () => f.agent.focus() };
}

// Every zone the browser knows, underscores shown as spaces.
function timeZones() {
  let zones = [];
  try {
    zones = Intl.supportedValuesOf?.("timeZone") ?? [];
  } catch {}
  return (zones.length ? zones : COMMON_ZONES).map((z) => [z, z.replace(/_/g, " ")]);
}

async function testText() {
  const to = await ask({ title: "Send a test text", label: "To (international form, for example +19075551234)", ok: "Send" });
  if (!to?.trim()) return;
  try {
    await post("/api/phone/sms", { to: to.trim(), text: `Test from ${APP.name}.` }, { loud: true });
    toast(`The test text was sent to ${to.trim()}.`);
    redrawPhone();
  } catch (e) {
    toast(e, true);
  }
}

async function testCall() {
  const to = await ask({ title: "Place a test call", label: "To (international form)", ok: "Next" });
  if (!to?.trim()) return;
  const purpose = await ask({ title: "What should the agent say?", label: "Purpose of the call", ok: "Call", value: `Say this is a test call from ${APP.name}, ask if they can hear you clearly, thank them, and say goodbye.` });
  if (!purpose?.trim()) return;
  try {
    await post("/api/phone/call", { to: to.trim(), purpose: purpose.trim() }, { loud: true });
    toast("The test call is being placed now.");
    redrawPhone();
  } catch (e) {
    toast(e, true);
  }
}
