// The phone line's and the office's words and form rules: the voice and speech-recognition lists,
// an answering rule read from its row, hours for the time pickers, the time zones offered, and an
// agent's name in the office.

export const PHONE_VOICES = [
  ["female", "Standard, female"],
  ["male", "Standard, male"],
  ["AWS.Polly.Joanna-Neural", "Joanna (natural, US English)"],
  ["AWS.Polly.Matthew-Neural", "Matthew (natural, US English)"],
  ["AWS.Polly.Amy-Neural", "Amy (natural, British English)"],
];
export const PHONE_STT = [["Telnyx", "Telnyx"], ["Google", "Google"], ["Deepgram", "Deepgram"]];

export const RULE_KINDS = [["", "calls and texts"], ["calls", "calls"], ["texts", "texts"]];
export const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// Offered when the browser lists no zones of its own.
export const COMMON_ZONES = [
  "America/Anchorage", "America/Los_Angeles", "America/Denver", "America/Chicago", "America/New_York",
  "Europe/London", "Europe/Berlin", "Asia/Kolkata", "Asia/Tokyo", "Australia/Sydney",
];

// A list with a stored value it lacks added under its own name.
export function withStored(list, value) {
  return value && !list.some(([v]) => v === value) ? [...list, [value, value]] : list;
}

// "+1907, , +1" → ["+1907", "+1"].
export const splitList = (text) => String(text ?? "").split(",").map((s) => s.trim()).filter(Boolean);

// Stored hours as the two pickers' values: only two times joined by "-", hours zero-padded.
export function hoursParts(hours) {
  const m = /^\s*(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})\s*$/.exec(String(hours ?? ""));
  if (!m) return ["", ""];
  return [`${m[1].padStart(2, "0")}:${m[2]}`, `${m[3].padStart(2, "0")}:${m[4]}`];
}

// A rule from its row's values: hours only when both times are set, lists split at commas, the
// weight 1 when empty or zero.
export function ruleOf({ agent, kind, from, to, tz, days, callers, ours, group, weight }) {
  const share = Math.round(Number(weight) || 0);
  return {
    agent: agent ?? "",
    label: "",
    kind: kind ?? "",
    hours: from && to ? `${from}-${to}` : "",
    tz: tz ?? "",
    days: [...(days ?? [])].map(Number).sort((a, b) => a - b),
    caller_prefixes: splitList(callers),
    our_numbers: splitList(ours),
    group: String(group ?? "").trim(),
    weight: share > 0 ? share : 1,
  };
}

// A new rule starts as office hours for the first agent.
export const newRule = (agents) => ({ agent: agents[0]?.slug ?? "", label: "", kind: "", hours: "09:00-17:00", tz: "", days: [1, 2, 3, 4, 5], caller_prefixes: [], our_numbers: [], group: "", weight: 1 });

// An empty text is sent as null.
export const orNull = (text) => (String(text ?? "").trim() ? String(text).trim() : null);

// The non-empty trimmed lines.
export const lines = (text) => String(text ?? "").split("\n").map((s) => s.trim()).filter(Boolean);

// A name in the office: lower case, only a-z and 0-9.
export const officeName = (text) => String(text ?? "").toLowerCase().replace(/[^a-z0-9]/g, "");
// The office name an agent starts with: the first word of its name.
export const firstWordName = (name) => officeName(String(name ?? "").trim().split(/\s+/)[0]);

// The badge of an agent's row: [text, look] by where it lives, its box, the office switch and the
// line's state.
export function officeBadge({ elsewhere, ticked, officeOn, state }) {
  if (elsewhere) return ["ON ANOTHER COMPUTER", "neutral"];
  if (!ticked) return ["OFF", "neutral"];
  if (!officeOn) return ["OFFICE OFF", "neutral"];
  return { online: ["ON THE LINE", "ok"], answering: ["ANSWERING", "ok"], unreachable: ["NOT REACHABLE", "warn"], refused: ["REFUSED", "warn"] }[state] ?? ["CONNECTING", "neutral"];
}
