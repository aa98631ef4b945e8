// The chat's own wording: tool cards, screen actions, abilities and the context meter.

import { ABILITIES, TOOL_LABELS } from "./identity.js";
import { num, plural } from "./wording.js";

export function toolLabel(name, serverNames = {}) {
  const n = String(name ?? "");
  const split = (rest, names = {}) => {
    const i = rest.indexOf("__");
    if (i <= 0) return null;
    const server = rest.slice(0, i);
    return `${Object.hasOwn(names, server) ? names[server] : server} › ${rest.slice(i + 2)}`;
  };
  if (n.startsWith("builtin__")) {
    const rest = n.slice(9);
    if (TOOL_LABELS[rest]) return TOOL_LABELS[rest];
    if (rest.startsWith("desktop__")) return "Used the screen: " + rest.slice(9).replace(/_/g, " ");
    return split(rest) ?? n;
  }
  if (n.startsWith("mcp__")) return split(n.slice(5), serverNames) ?? n;
  return n;
}

// The short reason beside a tool card that failed.
export function toolReason(output) {
  let t = String(output ?? "")
    .replace(/\s*\(not-installed:[^)]*\)/g, "")
    .replace(/^(error|Error): /, "")
    .split("\n")[0];
  const end = /^.*?[.!?](?=\s|$)/.exec(t);
  if (end) t = end[0];
  return t.length > 110 ? t.slice(0, 107) + "…" : t;
}

export function toolResultText(output) {
  const t = typeof output === "string" ? output : output == null ? "" : JSON.stringify(output, null, 1);
  if (!t) return "(empty)";
  return t.length > 4000 ? t.slice(0, 4000) + "\n…" : t;
}

// What a screen action asks to do, in words.
export function describeAction(name, input = {}) {
  const action = String(name ?? "").replace(/^builtin__desktop__/, "");
  const r = (v) => Math.round(Number(v) || 0);
  const at = `at ${r(input.x)}, ${r(input.y)}`;
  switch (action) {
    case "click": {
      const how = input.double ? "double-click" : input.button === "right" ? "right-click" : "click";
      return `${how} ${at}`;
    }
    case "type_text": {
      const text = String(input.text ?? "");
      return `type: “${text.length > 120 ? text.slice(0, 120) + "…" : text}”`;
    }
    case "key":
      return "press " + (input.keys ?? "");
    case "scroll":
      return `scroll ${input.direction ?? ""} ${at}`;
    case "drag":
      return `drag from ${r(input.from_x)}, ${r(input.from_y)} to ${r(input.to_x)}, ${r(input.to_y)}`;
    case "move_mouse":
      return `move the pointer to ${r(input.x)}, ${r(input.y)}`;
    case "focus_window":
      return `bring “${input.title ?? ""}” to the front`;
    default:
      return action.replace(/_/g, " ");
  }
}

// The agent's built-in abilities in words, for "{name} can use …"; "" when it may use nothing.
export function abilitiesText(tools) {
  const grants = tools || [];
  if (grants.includes("*")) return "everything on this computer";
  return ABILITIES.filter((a) => a.group !== "memory" && grants.includes("builtin:" + a.group))
    .map((a) => a.name.replace(/\s*\(.*\)$/, "").toLowerCase())
    .join(", ");
}

// The projects line of an agent's card.
export function projectsLine(names) {
  if (names.length <= 3) return names.join(", ");
  return `${names.slice(0, 3).join(", ")} and ${plural(names.length - 3, "more project")}`;
}

// "about n words" of a reply's output tokens.
export const replyWords = (outputTokens) => num(Math.max(1, Math.round(outputTokens * 0.75)));

// The same for a reply whose service gave no count: the words of its text, as written.
export const textWords = (text) => {
  const n = String(text ?? "").split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w)).length;
  return n ? num(n) : null;
};

// The context meter: {pct, level ("", "warn", "full"), text, label (the text with what is full),
// tip}, or null when it is hidden.
export function contextMeter(ctx) {
  if (!ctx || !ctx.limit) return null;
  const pct = Math.min(100, Math.round((100 * ctx.used) / ctx.limit));
  const words = (n) => num(Math.round((n * 0.75) / 100) * 100);
  const used = words(ctx.used);
  const limit = words(ctx.limit);
  let tip;
  if (pct >= 100)
    tip =
      `This chat holds more than the model can read at once (about ${used} of ${limit} words).` +
      (ctx.compact_at ? " The oldest part is summarised at the next message." : " The oldest messages no longer count.");
  else if (pct >= 80)
    tip =
      `This chat is nearly full: about ${used} of the ${limit} words the model can read at once.` +
      (ctx.compact_at
        ? ` At ${ctx.compact_at}% the oldest part is summarised and the chat carries on.`
        : " Start a new chat soon, or the oldest messages stop counting.");
  else tip = `The model reads about ${used} of the ${limit} words it can hold at once.`;
  if (ctx.summary) tip += ` The oldest part is already summarised (${plural(ctx.summary.folded ?? 0, "message")} folded).`;
  tip += " Click for more.";
  // The meter's words name what is full: what the model can read at once.
  return { pct, width: Math.max(2, pct), level: pct >= 100 ? "full" : pct >= 80 ? "warn" : "", text: `${pct}% full`, label: `Context ${pct}% full`, tip };
}

// A chat title cut where a narrow row may shorten it: [head, date, time]. A trailing date and time
// (an automation's runs differ only there) is split off, so the time stays whole, the date gives
// way first and then the part before it; a title without one is all head.
export function titleParts(title) {
  const text = String(title ?? "");
  const m = /^(.*\S)(\s+\d{4}-\d{2}-\d{2})([ T]\d{2}:\d{2}(?::\d{2})?)$/.exec(text);
  return m ? [m[1], m[2], m[3]] : [text, "", ""];
}

export const modelKeyOf = (s) => (s?.model?.provider ? `${s.model.provider}/${s.model.model}` : "");
