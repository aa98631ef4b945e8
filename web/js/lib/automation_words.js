// The words of Settings › Automations: kinds and their fill-ins, a schedule in words, the
// schedule the form's choices make and the choices a schedule reads back into, the web call's
// token, and the body an automation is saved with.

import { folderWords } from "./settings_words.js";

// kind, its name in lists, the form's "Starts when" choice.
export const TRIGGER_KINDS = [
  ["cron", "Schedule", "On a schedule"],
  ["watch", "Watch folder", "A file lands in a folder"],
  ["webhook", "Web call", "A web service calls"],
  ["mail", "Incoming email", "An email arrives"],
].map(([kind, name, starts]) => ({ kind, name, starts }));

// The kinds a new automation may be.
export const OFFERED_KINDS = ["cron", "watch", "webhook", "mail"];

export const kindName = (kind) => TRIGGER_KINDS.find((k) => k.kind === kind)?.name ?? String(kind ?? "");

// What each kind's instructions may hold, filled in when it runs, and an example.
export const TRIGGER_FILLS = {
  cron: { fills: [["{{now}}", "the date and time it runs"]], example: "Write my morning brief: today's plan and anything urgent." },
  watch: {
    fills: [["{{file}}", "the new file's full path"], ["{{filename}}", "its name"], ["{{now}}", "the date and time"]],
    example: "A new file arrived: {{file}}. Read it and file it where it belongs.",
  },
  webhook: { fills: [["{{body}}", "what was sent"], ["{{now}}", "the date and time"]], example: "A message came in: {{body}}. Deal with it." },
  mail: {
    fills: [["{{from}}", "the sender"], ["{{subject}}", "the subject"], ["{{body}}", "the email's text"], ["{{now}}", "the date and time"]],
    example: 'An email from {{from}} about "{{subject}}" arrived. Summarise it and say if it needs an answer.',
  },
};

export function fillTip(kind) {
  const fills = TRIGGER_FILLS[kind]?.fills ?? [];
  return "Words in double braces are filled in when it runs: " + fills.map(([fill, meaning]) => `${fill} becomes ${meaning}`).join("; ") + ".";
}

export const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

// The "How often" choices.
export const HOW_OFTEN = [
  ["day", "Every day"],
  ["weekdays", "Weekdays"],
  ["week", "Once a week"],
  ["hour", "Every hour"],
  ["custom", "Custom (advanced)"],
];

const fieldsOf = (text) => String(text ?? "").trim().split(/\s+/);
const inRange = (field, top) => /^\d{1,2}$/.test(field) && Number(field) <= top;
const two = (n) => String(n).padStart(2, "0");

// The simple shape of a schedule, or null: every hour, or a time on every day, on weekdays or on
// one day of the week. Day of month and month are always "*" (a day of month is never simple).
function simpleShape(text) {
  const f = fieldsOf(text);
  if (f.length !== 5) return null;
  const [minute, hour, dom, month, weekday] = f;
  if (dom !== "*" || month !== "*") return null;
  if (minute === "0" && hour === "*" && weekday === "*") return { often: "hour" };
  if (!inRange(minute, 59) || !inRange(hour, 23)) return null;
  const time = `${two(Number(hour))}:${two(Number(minute))}`;
  if (weekday === "*") return { often: "day", time };
  if (weekday === "1-5") return { often: "weekdays", time };
  if (/^[0-6]$/.test(weekday)) return { often: "week", time, weekday: Number(weekday) };
  return null;
}

// A schedule in words; what has no simple reading stays as it is.
export function cronWords(text) {
  const shape = simpleShape(text);
  if (!shape) return String(text ?? "");
  if (shape.often === "hour") return "every hour";
  if (shape.often === "day") return `every day at ${shape.time}`;
  if (shape.often === "weekdays") return `weekdays at ${shape.time}`;
  return `${DAY_NAMES[shape.weekday]}s at ${shape.time}`;
}

// The time of the "At" field as hour and minute numbers; 07:00 when it holds none.
function timeOf(text) {
  const m = /^(\d{1,2}):(\d{2})/.exec(String(text ?? "").trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return { hour: 7, minute: 0 };
  return { hour: Number(m[1]), minute: Number(m[2]) };
}

// The schedule the form's choices make, with plain numbers (seven every day is 0 7 * * *).
export function cronFromForm({ often, time, weekday, custom } = {}) {
  const { hour, minute } = timeOf(time);
  if (often === "hour") return "0 * * * *";
  if (often === "day") return `${minute} ${hour} * * *`;
  if (often === "weekdays") return `${minute} ${hour} * * 1-5`;
  if (often === "week") return `${minute} ${hour} * * ${/^[0-6]$/.test(String(weekday)) ? Number(weekday) : 1}`;
  return String(custom ?? "").trim().replace(/\s+/g, " ");
}

// The form's choices for a stored schedule: the simple ones when it has their shape, else
// custom with its text. An empty schedule is a new one: every day at 07:00.
export function formFromCron(text) {
  const blank = { often: "day", time: "07:00", weekday: 1, custom: "" };
  if (!String(text ?? "").trim()) return blank;
  const shape = simpleShape(text);
  if (!shape) return { ...blank, often: "custom", custom: String(text).trim() };
  return { ...blank, ...shape };
}

// Whether a custom schedule has the five fields the node reads.
export const cronHasFiveFields = (text) => fieldsOf(text).length === 5 && fieldsOf(text)[0] !== "";

// A web call's token: "hook_" and 20 base-36 characters. A random byte of 252 or more is drawn
// again, so each character is as likely as any other (252 is 7 times 36).
export function hookToken(fill = (bytes) => crypto.getRandomValues(bytes)) {
  let out = "";
  while (out.length < 20) {
    for (const b of fill(new Uint8Array(32))) {
      if (b < 252 && out.length < 20) out += (b % 36).toString(36);
    }
  }
  return "hook_" + out;
}

// What starts it, as a row of the page says it.
export function startsWords(trigger, { home, account } = {}) {
  switch (trigger?.kind) {
    case "cron":
      return cronWords(trigger.schedule ?? "");
    case "watch":
      return folderWords(trigger.path ?? "", home);
    case "webhook":
      return `receives at /api/hooks/${trigger.id}`;
    case "mail":
      return account ?? trigger.account ?? "";
    default:
      return "";
  }
}

// The body of POST /api/triggers: what does not belong to the kind is null. `project` is not on
// the form; an automation opened with one keeps it.
export function triggerBody({ id, label, kind, agent, model, enabled = true, schedule, path, token, account, prompt, description, viaRendezvous, project }) {
  const only = (k, value) => (kind === k ? value ?? null : null);
  const text = (value) => String(value ?? "").trim();
  return {
    id,
    label: text(label) || null,
    kind,
    agent,
    project: project ?? null,
    model: text(model) || null,
    enabled: !!enabled,
    schedule: only("cron", schedule),
    path: only("watch", path),
    token: only("webhook", token),
    account: only("mail", account),
    prompt: String(prompt ?? ""),
    description: text(description),
    via_rendezvous: kind === "webhook" && !!viaRendezvous,
  };
}
