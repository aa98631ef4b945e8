// Quillmere's web interface: one page, one state record, and the node's HTTP API as its only
// partner. The pure helpers come first and are exported, so node's test runner can check them;
// the page itself starts only where there is a document.

// ---------------------------------------------------------------- identity and tables

export const APP = {
  name: "Quillmere",
  short: "QLM",
  company: "Tarnwick",
  site: "https://tarnwick.com/",
  contact: "https://tarnwick.com/contact",
  support: "support@tarnwick.com",
  downloads: "https://tarnwick.com/download",
};

export const PROVIDER_LABELS = {
  starter: "Included with your account",
  local: "On this computer",
  ollama: "On this computer (Ollama)",
  anthropic: "Anthropic",
  openai: "OpenAI",
  groq: "Groq",
  openrouter: "OpenRouter",
  xai: "xAI",
  deepseek: "DeepSeek",
  mistral: "Mistral",
  together: "Together",
  gemini: "Google",
  perplexity: "Perplexity",
};

export const STARTER_NAMES = { claude: "Claude (free)", quick: "Quick (free)" };

export const ACRONYMS = { gpt: "GPT", ai: "AI", llm: "LLM", it: "IT", moe: "MoE", vl: "VL", tts: "TTS", o1: "o1", o3: "o3", o4: "o4" };

export const TOOL_LABELS = {
  files__read_file: "Read a file",
  files__write_file: "Wrote a file",
  files__append_file: "Added to a file",
  files__list_dir: "Looked in a folder",
  files__search: "Searched files",
  files__move_file: "Moved a file",
  files__delete_file: "Moved a file to the Trash",
  files__edit_document: "Edited a document",
  skills__load: "Opened a skill",
  web__fetch: "Read a web page",
  web__search: "Searched the web",
  shell__run: "Ran a command",
  office__hand: "Handed over a document",
  office__play: "Played an animation in the office",
  office__show_desktop: "Showed the desktop in the office",
  office__show_file: "Showed a file in the office",
  office__stop: "Stopped in the office",
};

// Built-in abilities: tool group, name, one-line explanation (phone wording where it differs).
export const ABILITIES = [
  ["files", "Files (read, write, search, move)", "Read, write, search and move files in the folders you share; delete goes to the Trash."],
  ["shell", "Run commands on this computer", "Run commands and programs in a terminal, the way you would.", "Run commands on the computer the chat runs on"],
  ["ssh", "SSH to other machines", "Sign in to another machine over SSH with a key or password you give the agent, and run commands there. It is for machines that do not run this app; the account's own computers are reached without it."],
  ["desktop", "Full desktop control (screen, mouse and keyboard)", "See the screen and use the mouse and keyboard, asking first unless you say otherwise.", "Full desktop control of the computer the chat runs on"],
  ["memory", "Memory (remember facts across chats)", "Keep facts it learns and use them in later chats."],
  ["time", "Clock and calendar", "Know the date and time, and read and add calendar entries."],
  ["email", "Email (read and send)", "List, read and send email from the accounts under Settings › Email."],
  ["browser", "Web browsing", "Open web pages, read them and click through sites."],
  ["phone", "Calls and texts", "Make and take phone calls and send texts on the phone line."],
  ["media", "Make images, video and music", "Make pictures, video clips and music with the models you chose."],
].map(([group, name, explain, phoneName]) => ({ group, name, explain, phoneName }));

// ---------------------------------------------------------------- wording

const numberFormat = new Intl.NumberFormat();
export const num = (n) => numberFormat.format(n);

// A reason as a sentence: a capital first and a full stop unless it already ends like one.
export function sentence(text) {
  const t = String(text ?? "").trim();
  if (!t) return "No reason was given.";
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?)…:"“”'’]$/.test(s) ? s : s + ".";
}

// The error or message member of a JSON object somewhere in the text, else null.
function jsonReason(text) {
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end <= start) return null;
  let value;
  try {
    value = JSON.parse(text.slice(start, end + 1));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  if (typeof value.error === "string") return value.error;
  if (typeof value.message === "string") return value.message;
  if (value.error && typeof value.error.message === "string") return value.error.message;
  return null;
}

// Any failure in the plain words the person reads.
export function friendly(reason, where) {
  let t = reason instanceof Error ? reason.message : String(reason ?? "");
  const outer = jsonReason(t);
  if (outer !== null) {
    t = outer;
    const inner = jsonReason(t);
    if (inner !== null) t = inner;
  }
  if (/failed to fetch|networkerror|load failed/i.test(t))
    return "The app on this computer is not answering. If it was just started, wait a moment and try again.";
  if (/error sending request|connection refused|dns error|tcp connect/i.test(t))
    return where === "account"
      ? "Could not reach the account service. Check this computer's internet connection; your devices will show again when it is back."
      : "The app could not reach the service. Check its address and this computer's connection.";
  if (/401|unauthori[sz]ed|invalid.*key|authentication/i.test(t)) return "The key or sign-in was refused. Check it and try again.";
  if (/429|rate limit|allowance/i.test(t))
    return /allowance/i.test(t) ? t : "The service asks for fewer requests for now. Try again in a minute.";
  if (/\b404\b/.test(t)) return "Nothing answers at that address. Check it; most cloud services need /v1 at the end.";
  if (/insufficient_quota|billing|credit/i.test(t)) return "The service says the account is out of credit.";
  if (/no agent set/i.test(t)) return "Choose an agent first.";
  if (t.includes("engine-missing")) return "The training engine is not set up yet. Press Train again; the app sets it up first.";
  t = t
    .replace(/ \(not-installed:[A-Za-z]+\)/g, "")
    .replace(/^(?:(?:io|internal) )?error: /i, "")
    .replace(/[`{}]/g, "")
    .replace(/\bnode\.part\b/g, "the download");
  return sentence(t.slice(0, 300));
}

export function plural(n, one, many) {
  return `${num(n)} ${n === 1 ? one : many ?? one + "s"}`;
}

// t in seconds since the epoch.
export function ago(t, nowMs = Date.now()) {
  if (!t) return "never";
  const minutes = (nowMs / 1000 - t) / 60;
  if (minutes < 2) return "just now";
  if (minutes < 60) return plural(Math.floor(minutes), "minute") + " ago";
  if (minutes < 1440) return plural(Math.round(minutes / 60), "hour") + " ago";
  return plural(Math.round(minutes / 1440), "day") + " ago";
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const esc = (s) => String(s ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);

export const gb = (bytes) => (bytes / 1e9).toFixed(1) + " GB";
export const gbs = (size) => (size < 1 ? size.toFixed(2) : size.toFixed(1)) + " GB";
export function fmtBytes(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(1) + " GB";
  if (n >= 1e6) return Math.round(n / 1e6) + " MB";
  if (n >= 1e3) return Math.round(n / 1e3) + " KB";
  return n + " B";
}

// A readable id made from a name, with four random characters so two of one name never meet.
export function newId(name, random = Math.random) {
  let stem = String(name ?? "")
    .toLowerCase()
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 24)
    .replace(/-+$/, "");
  if (!stem) stem = "item";
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `${stem}-${tail}`;
}

// How long a notice stays, in ms.
export function toastMs(text, isError) {
  return Math.min(isError ? 24000 : 14000, (isError ? 12000 : 7000) + 45 * String(text).length);
}

// ---------------------------------------------------------------- model names

const PART_NUMBERS = /-\d{5}-of-\d{5}$/;

export function prettyModel(name) {
  const n = String(name ?? "").replace(/\.gguf$/i, "").replace(PART_NUMBERS, "");
  if (/[A-Z]/.test(n)) return n;
  const words = [];
  for (const w of n.split(/[-_ ]+/).filter(Boolean)) {
    if (/^\d+$/.test(w) && words.length && /\d$/.test(words[words.length - 1])) words[words.length - 1] += "." + w;
    else words.push(w);
  }
  return words
    .map((w) => ACRONYMS[w.toLowerCase()] ?? (/^[a-z]/.test(w) ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}

const PACKING_WORDS = new Set(["UD", "F16", "BF16", "F32", "GGUF"]);

export function readableFile(file) {
  const n = String(file ?? "").replace(/\.gguf$/i, "").replace(PART_NUMBERS, "");
  const words = [];
  for (const part of n.split("-")) {
    const head = part.split("_")[0];
    if (PACKING_WORDS.has(head.toUpperCase()) || /^I?Q\d/i.test(head)) continue;
    for (const w of part.split(/[_ ]+/)) if (w && w.toLowerCase() !== "it") words.push(w);
  }
  return words.map((w) => (/^[ea]?\d+(\.\d+)?b$/i.test(w) ? w.toUpperCase() : w[0].toUpperCase() + w.slice(1))).join(" ");
}

export function modelName(m) {
  if (!m) return "";
  const model = String(m.model ?? "");
  if (m.provider === "starter") return STARTER_NAMES[model] ?? prettyModel(model) + " (free)";
  if (model.startsWith("variant:")) return (m.label || model.slice(8)) + " (with your instructions)";
  return m.label || prettyModel(model);
}

export function modelLabel(m) {
  const name = modelName(m);
  return m && m.size_bytes ? `${name} · ${(m.size_bytes / 1e9).toFixed(1)} GB` : name;
}

// The pretty name of the model part of a key that is not in the menu.
function bareName(key) {
  const slash = key.indexOf("/");
  return prettyModel(
    (slash < 0 ? key : key.slice(slash + 1))
      .replace(/^variant:/, "")
      .replace(/-(UD-)?I?Q\d[A-Za-z0-9_]*$/, "")
      .replace(/-it$/i, ""),
  );
}

// computerName(id) gives a computer's name from the unreachable list or the device list.
export function nameOfKey(key, models = [], computerName = () => undefined) {
  if (!key) return "";
  const m = models.find((x) => x.key === key);
  if (m) return modelName(m) + (m.node_name ? ` (on ${m.node_name})` : "");
  const at = /^@([^/]+)\/(.+)$/.exec(key);
  if (at) return `${nameOfKey(at[2], models, computerName)} (on ${computerName(at[1]) || "another computer"})`;
  const [provider, ...rest] = key.split("/");
  if (provider === "starter" && STARTER_NAMES[rest.join("/")]) return STARTER_NAMES[rest.join("/")];
  return bareName(key);
}

function idInWords(id) {
  return String(id)
    .split(/[-_]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

// providers: the node's provider entries, as a list of {id, label} or a map of id to entry.
export function providerLabel(id, providers) {
  let entry;
  if (Array.isArray(providers)) entry = providers.find((p) => p && p.id === id);
  else if (providers && typeof providers === "object") entry = providers[id];
  return (entry && entry.label) || PROVIDER_LABELS[id] || idInWords(id);
}

const GROUP_RANK = { starter: 0, local: 1, ollama: 2 };

// The model menu's groups in their order: by computer for models of other computers, else by
// provider. Each group: key, label, tip, kind ("computer", "local" or "cloud"), models.
export function groupModels(models, { localOnly = false, providers } = {}) {
  const groups = new Map();
  for (const m of models || []) {
    if (localOnly && m.locality !== "local") continue;
    const key = m.node ? "@" + m.node : m.provider;
    if (!groups.has(key)) groups.set(key, { key, models: [] });
    groups.get(key).models.push(m);
  }
  const rank = (g) => (g.key.startsWith("@") ? 9 : GROUP_RANK[g.key] ?? 5);
  const list = [...groups.values()].sort((a, b) => rank(a) - rank(b) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  for (const g of list) {
    const first = g.models[0];
    const computer = g.key.startsWith("@");
    const local = first.locality === "local";
    g.kind = computer ? "computer" : local ? "local" : "cloud";
    g.label = computer ? (first.node_name ? `On ${first.node_name}` : "On another computer") : providerLabel(g.key, providers);
    if (local) {
      g.label += " · private";
      g.tip = "Private: these models run on your own computers, so nothing you say leaves them.";
    }
  }
  return list;
}

// Newest first: the runs of digits compared as number sequences, the larger first.
export function newestFirst(a, b) {
  const na = (a.match(/\d+/g) ?? []).map(Number);
  const nb = (b.match(/\d+/g) ?? []).map(Number);
  for (let i = 0; i < Math.max(na.length, nb.length); i++) {
    const d = (nb[i] ?? 0) - (na[i] ?? 0);
    if (d) return d;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

const FAMILY_ORDER = ["fable", "mythos", "opus", "sonnet", "haiku"];

// Families of a long list of options, or null when that gives fewer than two.
export function splitFamilies(items, textOf = (x) => x) {
  const words = items.map((it) => textOf(it).split(/\s+/).filter(Boolean));
  const sameFirst = words.length > 0 && words.every((w) => w[0] && w[0] === words[0][0]);
  const families = new Map();
  items.forEach((it, i) => {
    const family = (sameFirst ? words[i][1] : words[i][0]) || "Other";
    if (!families.has(family)) families.set(family, []);
    families.get(family).push(it);
  });
  if (families.size < 2) return null;
  const rank = (f) => {
    const i = FAMILY_ORDER.indexOf(f.toLowerCase());
    return i < 0 ? FAMILY_ORDER.length : i;
  };
  return [...families.keys()]
    .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))
    .map((family) => ({ family, items: families.get(family).sort((x, y) => newestFirst(textOf(x), textOf(y))) }));
}

// ---------------------------------------------------------------- chat wording

export function toolLabel(name) {
  const n = String(name ?? "");
  const split = (rest) => {
    const i = rest.indexOf("__");
    return i > 0 ? `${rest.slice(0, i)} › ${rest.slice(i + 2)}` : null;
  };
  if (n.startsWith("builtin__")) {
    const rest = n.slice(9);
    if (TOOL_LABELS[rest]) return TOOL_LABELS[rest];
    if (rest.startsWith("desktop__")) return "Used the screen: " + rest.slice(9).replace(/_/g, " ");
    return split(rest) ?? n;
  }
  if (n.startsWith("mcp__")) return split(n.slice(5)) ?? n;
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

// The context meter: {pct, level ("", "warn", "full"), text, tip}, or null when it is hidden.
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
  return { pct, width: Math.max(2, pct), level: pct >= 100 ? "full" : pct >= 80 ? "warn" : "", text: `${pct}% full`, tip };
}

// ---------------------------------------------------------------- transport pieces

// A path of this device's node as it goes to the computer opened from this device.
export function viaPath(path, via) {
  if (!via || !path.startsWith("/api/")) return path;
  if (path.startsWith("/api/account/") || path.startsWith("/api/update/") || path.startsWith("/api/via/")) return path;
  return "/api/via/" + encodeURIComponent(via) + path;
}

// The event-stream reader: text in, the JSON values of complete frames out.
export class FrameReader {
  constructor() {
    this.buffer = "";
  }
  push(text) {
    this.buffer += text.replace(/\r\n/g, "\n");
    const values = [];
    let end;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      const frame = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      for (const line of frame.split("\n")) {
        if (!line.startsWith("data:")) continue;
        try {
          values.push(JSON.parse(line.slice(5).trim()));
        } catch {
          // Frames that are not JSON are skipped.
        }
      }
    }
    return values;
  }
}

// What the live poll compares: the message count and the last message id.
export const liveStampOf = (live) => `${live.count}|${live.last ?? ""}`;

// ================================================================ the page

const HAS_PAGE = typeof document !== "undefined";
const HOSTED = HAS_PAGE && !!window.QLM_HOSTED;

// ---------------------------------------------------------------- small pieces

const $ = (id) => document.getElementById(id);

// h("div", {class: "x", onclick}, child, "text", ...): an element with attributes and children.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "html") el.innerHTML = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c != null && c !== false) el.append(c.nodeType ? c : String(c));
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

function icon(name, cls) {
  const span = document.createElement("span");
  span.innerHTML = `<svg class="ico${cls ? " " + cls : ""}" viewBox="0 0 24 24" aria-hidden="true">${ICONS[name] ?? ""}</svg>`;
  return span.firstChild;
}

function iconButton(name, title, onclick, cls = "icon-btn sm") {
  return h("button", { type: "button", class: cls, title, "aria-label": title, onclick }, icon(name));
}

function hydrateIcons(root = document) {
  for (const el of root.querySelectorAll("[data-icon]")) {
    if (el.querySelector(":scope > svg.ico")) continue;
    el.prepend(icon(el.dataset.icon));
  }
}

function setIcon(el, name) {
  el.querySelector(":scope > svg.ico")?.remove();
  el.dataset.icon = name;
  el.prepend(icon(name));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Local storage that never throws: private browsing or a full disk only lose the setting.
const store = {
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

const isPhone = () =>
  HAS_PAGE && !!(window.QlmBridge || window.webkit?.messageHandlers?.qlm) && /Android|iPhone|iPad|iPod/.test(navigator.userAgent);
const coarsePointer = () => HAS_PAGE && matchMedia("(pointer: coarse)").matches;
const narrow = () => HAS_PAGE && matchMedia("(max-width: 820px)").matches;

// ---------------------------------------------------------------- state

const S = {
  node: null,
  agents: [],
  models: [],
  sessions: [],
  projects: [],
  agent: null,
  project: null,
  session: null,
  streaming: false,
  inflight: 0,
  update: null,
  userActAt: -1e9,
  elsewhere: [],
  loadingAgents: false,
  loadError: null,
  loadedVia: null,
  pendingModel: null,
  participants: [],
  interview: false,
  resendHere: null,
  liveStamp: "",
  account: null,
};

// ---------------------------------------------------------------- request layer

const via = () => (HOSTED ? null : store.get("qlm.via"));

function mode() {
  if (!HOSTED) return "local";
  if (store.get("qlm.tunnel")) return "tunnel";
  if (store.get("qlm.api")) return "direct";
  return "none";
}

function withBase(path) {
  if (mode() === "direct" && path.startsWith("/")) return store.get("qlm.api") + path;
  return viaPath(path, via());
}

function authHeaders(headers = {}) {
  const key = store.get("qlm.key");
  return key ? { ...headers, authorization: "Bearer " + key } : { ...headers };
}

// The raw fetch every call goes through.
async function afetch(path, options = {}) {
  // FIXME: the hosted copy's computer chooser and tunnel come with the sign-in screens.
  if (mode() === "none" || mode() === "tunnel") throw new Error("Choose one of your computers first.");
  if ((options.method ?? "GET") !== "GET") projectCache.clear();
  return fetch(withBase(path), { ...options, headers: authHeaders(options.headers) });
}

// Turns the loading bar on 400 ms after a call a person waits for starts, unless a reply streams.
let busyTimer = 0;
function busy(on) {
  S.inflight = Math.max(0, S.inflight + (on ? 1 : -1));
  const bar = $("progress");
  if (S.inflight > 0) {
    if (!busyTimer && !bar.classList.contains("on"))
      busyTimer = setTimeout(() => {
        busyTimer = 0;
        if (S.inflight > 0 && !S.streaming) bar.classList.add("on");
      }, 400);
  } else {
    clearTimeout(busyTimer);
    busyTimer = 0;
    bar.classList.remove("on");
    restoreSavingButtons(250);
  }
}

async function failureText(response) {
  const type = response.headers.get("content-type") || "";
  if (type.includes("json")) {
    try {
      const body = await response.json();
      if (body && typeof body.error === "string") return body.error;
    } catch {}
  }
  return response.statusText || `HTTP ${response.status}`;
}

// The call every screen uses: JSON in and out, failures as Errors with the node's own text.
async function api(path, { method = "GET", body, headers = {}, quiet, loud } = {}) {
  const isQuiet = !loud && (quiet || performance.now() - S.userActAt >= 1500);
  if (!isQuiet) busy(true);
  try {
    const allHeaders = typeof body === "string" ? { "content-type": "application/json", ...headers } : { ...headers };
    let response = await afetch(path, { method, body, headers: allHeaders });
    if (response.status === 423 && via() && (await unlockVia()))
      response = await afetch(path, { method, body, headers: allHeaders });
    if (!response.ok) throw Object.assign(new Error(await failureText(response)), { status: response.status });
    const type = response.headers.get("content-type") || "";
    return type.includes("json") ? response.json() : response.text();
  } finally {
    if (!isQuiet) busy(false);
  }
}

// A list or record the page reads, or a failure that says which call gave something else (a node
// that lacks the route answers with the page itself).
function expectShape(value, path, list) {
  if (list ? Array.isArray(value) : value && typeof value === "object" && !Array.isArray(value)) return value;
  throw Object.assign(new Error(`its answer to ${path} is not what this page reads`), { status: 200 });
}

const post = (path, value, options = {}) => api(path, { method: "POST", body: JSON.stringify(value ?? {}), ...options });

async function unlockVia() {
  const name = store.get("qlm.via_name") || "your computer";
  const password = await ask({
    title: `Open ${name}`,
    text: "Type your account password once. This device keeps a key made from it, so it can open your other computers from now on.",
    label: "Account password",
    password: true,
    ok: "Open",
  });
  if (!password) return false;
  try {
    await post("/api/account/unlock", { password }, { loud: true });
    return true;
  } catch (e) {
    toast(friendly(e), true);
    return false;
  }
}

// Markdown to clean HTML; the plain text when a library is missing or throws.
function md(text) {
  const source = String(text ?? "");
  let html;
  try {
    html = window.DOMPurify.sanitize(window.marked.parse(source, { breaks: true, gfm: true }));
  } catch {
    return esc(source).replace(/\n/g, "<br>");
  }
  const v = via();
  if (v) html = html.replace(/(src|href)="\/api\/(?!via\/)/g, `$1="/api/via/${encodeURIComponent(v)}/api/`);
  return html;
}

// Pictures cannot carry headers: the key goes in the query in direct mode.
function pictureUrl(path) {
  const key = store.get("qlm.key");
  const url = withBase(path);
  return mode() === "direct" && key ? `${url}&key=${encodeURIComponent(key)}` : url;
}

function fileUrl(sessionId, name) {
  const key = store.get("qlm.key");
  const url = withBase(`/api/sessions/${encodeURIComponent(sessionId)}/files/${encodeURIComponent(name)}`);
  return key ? `${url}?key=${encodeURIComponent(key)}` : url;
}

// ---------------------------------------------------------------- windows

const openDialogs = [];

function openDialog(dlg) {
  dlg.classList.remove("closing");
  clearTimeout(dlg._closeTimer);
  if (!dlg.open) dlg.showModal();
  if (!openDialogs.includes(dlg)) openDialogs.push(dlg);
  const toTop = () => {
    dlg.scrollTop = 0;
    for (const el of dlg.querySelectorAll("form, .dlg-body")) el.scrollTop = 0;
  };
  toTop();
  requestAnimationFrame(toTop);
  raiseToasts();
}

function closeDialog(dlg, value) {
  if (!dlg.open) return;
  const finish = () => {
    dlg.classList.remove("closing");
    dlg.close(value);
  };
  const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (reduced || !dlg.classList.contains("dlg")) finish();
  else {
    dlg.classList.add("closing");
    dlg._closeTimer = setTimeout(finish, 160);
  }
}

function onDialogClosed(dlg) {
  const i = openDialogs.indexOf(dlg);
  if (i >= 0) openDialogs.splice(i, 1);
  restoreSavingButtons(0, dlg);
  raiseToasts();
  dlg.dispatchEvent(new CustomEvent("qlm-closed"));
}

function wireDialogs() {
  let focusedAt = performance.now();
  window.addEventListener("focus", () => (focusedAt = performance.now()));
  for (const dlg of document.querySelectorAll("dialog")) {
    dlg.addEventListener("close", () => onDialogClosed(dlg));
    // A click on the backdrop closes, but not one that only brought the window forward.
    dlg.addEventListener("mousedown", (e) => (dlg._downOnBackdrop = e.target === dlg && outsideBox(dlg, e)));
    dlg.addEventListener("click", (e) => {
      if (e.target !== dlg || !dlg._downOnBackdrop || !outsideBox(dlg, e)) return;
      if (!document.hasFocus() || performance.now() - focusedAt < 500) return;
      closeDialog(dlg, "cancel");
    });
    dlg.addEventListener("cancel", (e) => {
      e.preventDefault();
      closeDialog(dlg, "cancel");
    });
    for (const b of dlg.querySelectorAll('[data-role="cancel"], [data-role="close"]'))
      b.addEventListener("click", () => closeDialog(dlg, "cancel"));
  }
  // Enter in a field presses the window's main button, never the first one (Cancel).
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.ctrlKey || e.altKey || e.isComposing || e.defaultPrevented) return;
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (/^(checkbox|radio|button|submit|file|range|color)$/.test(t.type)) return;
    const form = t.closest("dialog form");
    if (!form) return;
    e.preventDefault();
    const main = [...form.querySelectorAll("button.primary, button.danger")].find((b) => !b.disabled && b.offsetParent);
    main?.click();
  });
}

function outsideBox(dlg, e) {
  const r = dlg.getBoundingClientRect();
  return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
}

// Fields that still need filling in get the app's own note instead of the browser's bubble.
function wireInvalidFields() {
  document.addEventListener(
    "invalid",
    (e) => {
      const field = e.target;
      e.preventDefault();
      field.classList.add("invalid");
      let note = field._note;
      if (!note) {
        note = field._note = h("div", { class: "field-note", role: "alert" });
        (field.closest(".field") ?? field).after(note);
      }
      const label = field.closest("label")?.querySelector(".field-label")?.textContent ?? field.labels?.[0]?.textContent;
      const name = label ? label.trim().replace(/\?$/, "").toLowerCase() : "";
      if (field.validity.valueMissing) note.textContent = name ? `Fill in ${name} first.` : "Fill this in first.";
      else if (field.type === "email" && field.validity.typeMismatch) note.textContent = "That is not an email address.";
      else note.textContent = field.validationMessage || "This needs another value.";
      const form = field.form;
      const first = form && [...form.elements].find((x) => x.validity && !x.validity.valid);
      if (!first || first === field) {
        field.focus();
        field.scrollIntoView({ block: "center" });
      }
    },
    true,
  );
  document.addEventListener("input", (e) => {
    const field = e.target;
    if (field._note && field.validity?.valid) {
      field._note.remove();
      field._note = null;
      field.classList.remove("invalid");
    }
  });
}

// Buttons that submitted a form show that the save runs until nothing is in flight.
function wireSavingButtons() {
  document.addEventListener("submit", (e) => {
    const button = e.submitter;
    const dlg = e.target.closest("dialog");
    if (!button || !dlg || button.dataset.role === "cancel" || button.formNoValidate) return;
    const started = performance.now();
    setTimeout(() => {
      if (!dlg.open || button.classList.contains("saving")) return;
      button._label = button.innerHTML;
      button.textContent = /delete|remove/i.test(button.textContent) ? "Working…" : "Saving…";
      button.disabled = true;
      button.classList.add("saving");
      if (S.inflight === 0) setTimeout(() => S.inflight === 0 && restoreSavingButtons(0), Math.max(0, 400 - (performance.now() - started)));
    });
  }, true);
}

let restoreTimer = 0;
function restoreSavingButtons(delay, scope = document) {
  clearTimeout(restoreTimer);
  const run = () => {
    for (const b of scope.querySelectorAll("button.saving")) {
      b.innerHTML = b._label;
      b.disabled = false;
      b.classList.remove("saving");
    }
  };
  if (delay) restoreTimer = setTimeout(run, delay);
  else run();
}

// The one question window. Gives "alt", true, the field's text, or null.
function ask(options = {}) {
  const o = { title: "Question", ok: "OK", cancel: "Cancel", ...options };
  const dlg = $("dlg-ask");
  const form = dlg.querySelector("form");
  dlg.querySelector(".dlg-title").textContent = o.title;
  const text = dlg.querySelector(".dlg-text");
  text.textContent = o.text ?? "";
  text.hidden = !o.text;
  const show = dlg.querySelector(".show-box");
  show.textContent = o.show ?? "";
  show.hidden = !o.show;
  const field = dlg.querySelector(".field");
  const input = dlg.querySelector(".field-input");
  field.hidden = o.label == null;
  input.required = o.label != null;
  input.type = o.password ? "password" : "text";
  input.value = o.value ?? "";
  input._note?.remove();
  input._note = null;
  input.classList.remove("invalid");
  dlg.querySelector(".field-label").textContent = o.label ?? "";
  const okButton = dlg.querySelector('[data-role="ok"]');
  okButton.textContent = o.ok;
  okButton.className = "btn " + (o.danger ? "danger" : "primary");
  const cancelButton = dlg.querySelector('[data-role="cancel"]');
  cancelButton.textContent = o.cancel ?? "Cancel";
  cancelButton.hidden = o.cancel == null;
  const alt = dlg.querySelector('[data-role="alt"]');
  alt.textContent = o.alt ?? "";
  alt.hidden = !o.alt;
  return new Promise((resolve) => {
    const done = (value) => {
      form.onsubmit = alt.onclick = null;
      dlg.removeEventListener("qlm-closed", closed);
      resolve(value);
    };
    const closed = () => done(dlg.returnValue === "ok" ? (o.label != null ? input.value : true) : dlg.returnValue === "alt" ? "alt" : null);
    dlg.addEventListener("qlm-closed", closed);
    form.onsubmit = (e) => {
      e.preventDefault();
      if (o.label != null && !input.reportValidity()) return;
      closeDialog(dlg, "ok");
    };
    alt.onclick = () => closeDialog(dlg, "alt");
    dlg.returnValue = "";
    openDialog(dlg);
    if (o.label != null) setTimeout(() => input.focus(), 30);
  });
}

const confirmDlg = (text, ok = "Yes", danger = true) => ask({ title: "Are you sure?", text, ok, danger });
const notice = (title, text, show) => ask({ title, text, show, cancel: null });

// The information window: escaped HTML in, a few own buttons beside Close.
function infoWindow(title, html, after, actions = []) {
  const dlg = $("dlg-info");
  dlg.querySelector(".dlg-title").textContent = title;
  const body = dlg.querySelector(".dlg-body");
  body.innerHTML = html;
  const row = dlg.querySelector(".dlg-buttons");
  row.querySelectorAll(".own").forEach((b) => b.remove());
  const standing = row.querySelector('[data-role="close"]');
  standing.textContent = actions.length ? "Cancel" : "Close";
  let first = standing;
  for (const a of actions) {
    const b = h("button", { type: "button", class: `btn own ${a.primary ? "primary" : "secondary"}` }, a.label);
    b.onclick = () => a.onClick(body, b);
    row.append(b);
    if (a.primary) first = b;
  }
  after?.(body);
  openDialog(dlg);
  setTimeout(() => first.focus(), 30);
  return dlg;
}

// ---------------------------------------------------------------- notices

function raiseToasts() {
  const box = $("toasts");
  if (!box) return;
  const host = openDialogs[openDialogs.length - 1] ?? document.body;
  if (box.parentElement !== host) host.append(box);
  try {
    box.hidePopover();
  } catch {}
  if (box.children.length)
    try {
      box.showPopover();
    } catch {}
}

function toast(message, isError = false) {
  const text = isError ? friendly(message) : sentence(message);
  const box = $("toasts");
  while (box.children.length >= 3) box.firstElementChild.remove();
  const el = h("div", { class: "toast" + (isError ? " error" : ""), role: isError ? "alert" : "status" }, h("span", {}, text));
  const x = h("button", { type: "button", class: "x", title: "Close this notice", "aria-label": "Close this notice" }, "×");
  el.append(x);
  const wait = toastMs(text, isError);
  let timer = setTimeout(() => leave(), wait);
  const leave = () => {
    clearTimeout(timer);
    el.classList.add("leaving");
    setTimeout(() => {
      el.remove();
      if (!box.children.length) raiseToasts();
    }, 260);
  };
  el.addEventListener("mouseenter", () => clearTimeout(timer));
  el.addEventListener("mouseleave", () => (timer = setTimeout(leave, wait)));
  el.addEventListener("click", leave);
  box.append(el);
  raiseToasts();
  return el;
}

// ---------------------------------------------------------------- tooltips

const tipState = { el: null, hiddenAt: 0, timer: 0 };

function visibleText(el) {
  if (el instanceof HTMLSelectElement) return el.selectedOptions[0]?.textContent ?? "";
  return (el.textContent ?? "").trim();
}

function titleRepeats(title, shown) {
  const t = title.toLowerCase();
  const s = shown.toLowerCase();
  if (!s) return false;
  if (t === s || t.startsWith(s) || s.startsWith(t)) return true;
  const words = t.match(/[a-z]{3,}/g) ?? [];
  return words.length > 0 && words.every((w) => s.includes(w.replace(/s$/, "")));
}

function tipTarget(el) {
  const target = el?.closest?.("[title], .tip, .tip-plain, [data-tip]");
  if (!target) return null;
  if (target.hasAttribute("title")) {
    const title = target.getAttribute("title");
    target.removeAttribute("title");
    const cut = target.scrollWidth > target.clientWidth + 1;
    if (cut || !titleRepeats(title, visibleText(target))) {
      target.dataset.tip = title;
      if (!target.getAttribute("aria-label") && !visibleText(target)) target.setAttribute("aria-label", title);
    }
  }
  return target.dataset.tip ? target : null;
}

function showTip(el) {
  const box = $("tipbox");
  box.textContent = el.dataset.tip;
  try {
    box.showPopover();
  } catch {}
  tipState.el = el;
  const place = (inset) => {
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    let top = r.top - b.height - 8;
    if (top < 8) top = r.bottom + 8;
    let left = r.left + r.width / 2 - b.width / 2;
    left = Math.max(inset, Math.min(left, innerWidth - b.width - inset));
    top = Math.max(inset, Math.min(top, innerHeight - b.height - inset));
    box.style.left = left + "px";
    box.style.top = top + "px";
  };
  place(8);
  requestAnimationFrame(() => place(4));
}

function hideTip() {
  clearTimeout(tipState.timer);
  if (!tipState.el) return;
  tipState.el = null;
  tipState.hiddenAt = performance.now();
  try {
    $("tipbox").hidePopover();
  } catch {}
}

function wireTips() {
  document.addEventListener("pointerover", (e) => {
    if (e.pointerType === "touch") return;
    const target = tipTarget(e.target);
    if (target === tipState.el) return;
    clearTimeout(tipState.timer);
    if (!target) return hideTip();
    const quick = tipState.el || performance.now() - tipState.hiddenAt < 300;
    if (tipState.el) hideTip();
    tipState.timer = setTimeout(() => showTip(target), quick ? 0 : 400);
  });
  document.addEventListener("scroll", hideTip, true);
  document.addEventListener("pointerdown", (e) => {
    const mark = e.target.closest?.(".tip");
    if (mark && tipTarget(mark)) {
      e.preventDefault();
      e.stopPropagation();
      if (tipState.el === mark) hideTip();
      else showTip(mark);
      return;
    }
    hideTip();
  }, true);
}

// Scrolling areas fade at the bottom while more is below.
function wireScrollHints(root = document) {
  for (const el of root.querySelectorAll(".scrolls")) {
    if (el._hinted) continue;
    el._hinted = true;
    const check = () => el.classList.toggle("scroll-more-below", el.scrollHeight - el.scrollTop - el.clientHeight > 4);
    el.addEventListener("scroll", check, { passive: true });
    new ResizeObserver(check).observe(el);
    new MutationObserver(check).observe(el, { childList: true, subtree: true });
    check();
  }
}

// ---------------------------------------------------------------- page frame

function applyAppearance(look) {
  const light = look === "light";
  document.documentElement.classList.toggle("light", light);
  setIcon($("look-btn"), light ? "sun" : "moon");
  document.querySelector('meta[name="theme-color"]').setAttribute("content", light ? "#eef2f7" : "#121a26");
  store.set("qlm.appearance", light ? "light" : "dark");
}

function applyTextSize(px) {
  document.documentElement.style.fontSize = px + "px";
  store.set("qlm.textsize", px);
}

function sidebarWidth(px) {
  document.documentElement.style.setProperty("--sidebar-w", px + "px");
}

function setSidebarHidden(hidden) {
  document.body.classList.toggle("sidebar-hidden", hidden);
  $("show-sidebar").hidden = !hidden;
  store.set("qlm.sidebar.hidden", hidden ? "1" : "0");
}

function openPhoneSidebar(open) {
  document.body.classList.toggle("sidebar-open", open);
  $("scrim").hidden = !open;
}

const closePhoneSidebar = () => openPhoneSidebar(false);

function typingInField(e) {
  const t = e.target;
  return t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || t?.isContentEditable;
}

function wireFrame() {
  const w = Number(store.get("qlm.sidebar.w"));
  if (w >= 220 && w <= 480) sidebarWidth(w);
  setSidebarHidden(store.get("qlm.sidebar.hidden") === "1");
  const handle = $("sb-resize");
  handle.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    handle.classList.add("dragging");
    const left = $("sidebar").getBoundingClientRect().left;
    const move = (ev) => sidebarWidth(Math.round(Math.max(220, Math.min(480, ev.clientX - left))));
    const up = () => {
      handle.classList.remove("dragging");
      handle.removeEventListener("pointermove", move);
      store.set("qlm.sidebar.w", parseInt(getComputedStyle(document.documentElement).getPropertyValue("--sidebar-w")));
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up, { once: true });
  });
  handle.addEventListener("dblclick", () => {
    sidebarWidth(288);
    store.set("qlm.sidebar.w", 288);
  });
  const toggleSidebar = () => (narrow() ? openPhoneSidebar(!document.body.classList.contains("sidebar-open")) : setSidebarHidden(!document.body.classList.contains("sidebar-hidden")));
  $("wing-btn").onclick = toggleSidebar;
  $("show-sidebar").onclick = () => setSidebarHidden(false);
  $("menu-btn").onclick = () => openPhoneSidebar(true);
  $("scrim").onclick = closePhoneSidebar;
  $("wordmark").onclick = () => {
    S.session = null;
    S.project = null;
    setHash("#/");
    showHome();
  };
  $("back-btn").onclick = () => history.back();
  $("fwd-btn").onclick = () => history.forward();
  $("look-btn").onclick = () => applyAppearance(document.documentElement.classList.contains("light") ? "dark" : "light");
  document.addEventListener("keydown", (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.altKey && e.key.toLowerCase() === "b" && !typingInField(e)) {
      e.preventDefault();
      toggleSidebar();
    } else if (mod && !e.altKey && e.key.toLowerCase() === "n" && S.agent) {
      e.preventDefault();
      newChat();
    }
  });
  const mark = () => (S.userActAt = performance.now());
  for (const type of ["pointerdown", "keydown", "submit"]) document.addEventListener(type, mark, true);
}

// ---------------------------------------------------------------- model menu

function computerName(id) {
  return S.elsewhere.find((e) => e.node === id)?.name || S.devices?.find?.((d) => d.node_id === id)?.name;
}

const keyName = (key) => nameOfKey(key, S.models, computerName);

// Fills a model menu: a hidden native select holding the value, covered by a button.
function renderModelSelect(select, current, blank, { localOnly = false } = {}) {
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

function drawModelButton(select) {
  let button = select._button;
  if (!button) {
    button = select._button = h("button", { type: "button", class: "mm-btn", "aria-haspopup": "listbox" });
    button.onclick = () => (openPicker?.select === select ? closeModelPicker() : openModelPicker(select));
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
  button.disabled = select.disabled;
  delete button.dataset.tip;
  requestAnimationFrame(() => {
    if (name.scrollWidth > name.clientWidth + 1) button.dataset.tip = text;
  });
}

let openPicker = null;

function closeModelPicker(refocus) {
  if (!openPicker) return;
  const { list, select } = openPicker;
  list.remove();
  openPicker = null;
  if (refocus) select._button.focus();
}

function openModelPicker(select) {
  closeModelPicker();
  const button = select._button;
  const list = h("div", { class: "mm-list", role: "listbox" });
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
    const b = h("button", { type: "button", class: "mm-opt" + (o.selected ? " chosen" : ""), role: "option", "aria-selected": o.selected ? "true" : "false" }, h("span", { class: "grow" }, o.textContent));
    if (o.dataset.vision) b.append(h("span", { class: "tag" }, "sees pictures"));
    if (o.dataset.notools) b.append(h("span", { class: "tag", "data-tip": "No files, web or computer." }, "no tools"));
    b.onclick = () => choose(o);
    b._text = o.textContent.toLowerCase();
    return b;
  };
  let search = null;
  if (options.length > 9) {
    search = h("input", { type: "search", placeholder: "Search models", "aria-label": "Search models" });
    list.append(search);
  }
  for (const o of options.filter((o) => o.parentElement === select)) list.append(optionButton(o));
  const groups = [...select.querySelectorAll("optgroup")];
  const section = (label, count, open, tip) => {
    const d = h("details", { class: "mm-sec" });
    d.open = open;
    const s = h("summary", tip ? { "data-tip": tip } : {}, h("span", {}, label), h("span", { class: "count" }, count ? num(count) : ""));
    d.append(s);
    return d;
  };
  const hasCloud = groups.some((g) => g.dataset.kind === "cloud");
  const hasOther = groups.some((g) => g.dataset.kind !== "cloud");
  let cloudOuter = null;
  if (hasCloud && hasOther) {
    const cloud = groups.filter((g) => g.dataset.kind === "cloud");
    const count = cloud.reduce((n, g) => n + g.querySelectorAll("option:not([disabled])").length, 0);
    cloudOuter = section("Cloud models", count, cloud.some((g) => g.querySelector("option:checked")));
  }
  let cloudPlaced = false;
  for (const g of groups) {
    const opts = [...g.children];
    const live = opts.filter((o) => !o.disabled);
    const open = opts.some((o) => o.selected) || live.length === 0 || groups.length === 1;
    const sec = section(g.label, live.length, open, g.dataset.tip);
    const split = g.dataset.kind === "cloud" && live.length > 6 ? splitFamilies(live, (o) => o.textContent) : null;
    if (split)
      for (const fam of split) {
        sec.append(h("div", { class: "mm-fam" }, fam.family));
        for (const o of fam.items) sec.append(optionButton(o));
      }
    else for (const o of opts) sec.append(optionButton(o));
    if (live.length === 0) {
      const again = h("button", { type: "button", class: "btn link sm" }, "Try again");
      again.onclick = () => {
        closeModelPicker();
        tryElsewhereAgain();
      };
      sec.append(again);
    }
    if (cloudOuter && g.dataset.kind === "cloud") {
      cloudOuter.append(sec);
      if (!cloudPlaced) {
        list.append(cloudOuter);
        cloudPlaced = true;
      }
    } else list.append(sec);
  }
  if (search)
    search.addEventListener("input", () => {
      const q = search.value.trim().toLowerCase();
      for (const b of list.querySelectorAll(".mm-opt")) b.hidden = q && !b._text.includes(q);
      for (const d of [...list.querySelectorAll("details")].reverse()) {
        const any = [...d.querySelectorAll(".mm-opt")].some((b) => !b.hidden);
        d.hidden = q && !any;
        if (q && any) d.open = true;
      }
    });
  const host = select.closest("dialog") ?? document.body;
  host.append(list);
  openPicker = { list, select };
  const r = button.getBoundingClientRect();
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
  list.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeModelPicker(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...list.querySelectorAll(".mm-opt, summary")].filter((x) => x.offsetParent);
    const i = items.indexOf(document.activeElement);
    const next = e.key === "ArrowDown" ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
    items[next]?.focus();
  });
  if (!coarsePointer()) (search ?? list.querySelector(".mm-opt.chosen") ?? list.querySelector(".mm-opt"))?.focus();
}

function wireModelPicker() {
  document.addEventListener("pointerdown", (e) => {
    if (openPicker && !openPicker.list.contains(e.target) && !openPicker.select._button.contains(e.target)) closeModelPicker();
  }, true);
  document.addEventListener("scroll", (e) => {
    if (openPicker && !openPicker.list.contains(e.target)) closeModelPicker();
  }, true);
  let lastWidth = innerWidth;
  window.addEventListener("resize", () => {
    if (innerWidth !== lastWidth) closeModelPicker();
    lastWidth = innerWidth;
  });
}

function redrawModelMenus() {
  for (const select of document.querySelectorAll("select.model-menu")) {
    if (openPicker?.select === select) continue;
    renderModelSelect(select, select._choice ?? select.value, select.dataset.blank || null, { localOnly: select._localOnly });
  }
}

async function loadElsewhere(fresh) {
  try {
    const list = await api("/api/models/elsewhere" + (fresh ? "?fresh=1" : ""), { quiet: !fresh });
    S.elsewhere = Array.isArray(list) ? list : [];
  } catch {
    S.elsewhere = [];
  }
  if (fresh)
    try {
      S.models = await api("/api/models");
    } catch {}
  redrawModelMenus();
  return S.elsewhere;
}

async function tryElsewhereAgain() {
  toast("Asking your other computers again…");
  const list = await loadElsewhere(true);
  toast(list.some((e) => e.node) ? "Still not reachable. The reason is in the menu." : "Your other computers answered. Their models are back in the menu.");
}

// ---------------------------------------------------------------- pictures

function avatarEl(agent, size = "") {
  const name = agent?.spec?.name ?? agent?.name ?? "";
  const el = h("span", { class: `avatar${size ? " " + size : ""}`, "aria-hidden": "true" });
  if (agent?.has_avatar && mode() !== "tunnel") {
    const img = h("img", { alt: "", src: pictureUrl(`/api/agents/${encodeURIComponent(agent.slug)}/avatar?t=${agent.avatar_v ?? 0}`) });
    img.onerror = () => {
      img.remove();
      el.textContent = (name[0] || "?").toUpperCase();
    };
    el.append(img);
  } else el.textContent = agent ? (name[0] || "?").toUpperCase() : "?";
  return el;
}

function myAvatarEl() {
  if (!S.node?.me_avatar || mode() === "tunnel") return null;
  const el = h("span", { class: "avatar sm", "aria-hidden": "true" });
  el.append(h("img", { alt: "", src: pictureUrl(`/api/me/avatar?t=${S.node.me_avatar}`) }));
  return el;
}

const asList = (value) => (Array.isArray(value) ? value : []);

const agentBySlug = (slug) => S.agents.find((a) => a.slug === slug);
const agentName = (a) => a?.spec?.name ?? a?.slug ?? "";

// ---------------------------------------------------------------- loading and watching

// The hash the page set itself: its change event is not a route to follow.
let ownHash = null;
function setHash(hash) {
  if (location.hash === hash || (hash === "#/" && location.hash === "")) return;
  ownHash = hash;
  location.hash = hash;
}

function setNodeDot(state) {
  const dot = $("node-dot");
  dot.className = "dot" + (state ? " " + state : "");
}

async function loadAll() {
  const v = via();
  const readNode = async () => expectShape(await api("/api/node"), "/api/node");
  try {
    S.node = await readNode();
  } catch (e) {
    if (!v) throw e;
    const name = store.get("qlm.via_name") || "The other computer";
    store.del("qlm.via");
    store.del("qlm.via_name");
    notice(`${name} did not answer`, `${friendly(e)}\n\nYou are back on this device.`);
    S.node = await readNode();
  }
  setNodeDot("");
  api("/api/speech/config", { quiet: true })
    .then((c) => (S.speechOwn = !!(c && (c.tts_kind || c.tts_url))))
    .catch(() => {});
  drawNodeLine();
  drawViaBar();
  document.title = APP.name;
  if ((via() ?? null) !== S.loadedVia) {
    S.agents = [];
    S.sessions = [];
    S.agent = null;
    S.session = null;
  }
  if (!S.agents.length) {
    S.loadingAgents = true;
    if (!$("view-home").hidden) renderAgentGrid();
  }
  // The stamp is read beside the lists, so that the cards drawn from them already count as current.
  const stamp = api("/api/changes", { quiet: true }).then(
    (c) => c?.stamp ?? 0,
    () => lastStamp,
  );
  try {
    const list = async (path) => expectShape(await api(path), path, true);
    [S.agents, S.models, S.sessions] = await Promise.all([list("/api/agents"), list("/api/models"), list("/api/sessions")]);
    S.loadError = null;
    S.loadedVia = via() ?? null;
    lastStamp = await stamp;
  } catch (e) {
    S.loadError = friendly(e);
    throw e;
  } finally {
    S.loadingAgents = false;
    renderAgentGrid();
  }
  if (S.agent) S.agent = agentBySlug(S.agent.slug) ?? null;
  await loadElsewhere(false);
  startWatching();
}

function drawNodeLine() {
  const line = $("node-name");
  line.textContent = S.node?.node?.name ?? "This computer";
  const v = via();
  if (v) {
    line.append(" · opened from this device · ");
    const back = h("a", { href: "#", onclick: (e) => (e.preventDefault(), backToThisDevice()) }, "back");
    line.append(back);
  }
}

function drawViaBar() {
  $("via-bar")?.remove();
  if (!via()) return;
  const name = store.get("qlm.via_name") || "another computer";
  const bar = h(
    "div",
    { id: "via-bar", class: "via-bar" },
    h("span", { class: "dot" }),
    h("span", {}, `Using ${name} from this device`, h("span", { class: "wide-only" }, " — its agents, chats and models")),
    h("button", { type: "button", class: "btn secondary sm", onclick: backToThisDevice }, "Back to this device"),
  );
  $("main").prepend(bar);
}

function backToThisDevice() {
  store.del("qlm.via");
  store.del("qlm.via_name");
  S.agent = S.session = null;
  location.hash = "#/";
  location.reload();
}

let watchTimer = 0;
let lastStamp = 0;
let watching = false;

// Each agent's projects, read once until the node's change stamp moves (or the page turns to
// another computer) or this page writes something: the home cards, the sidebar and the move
// dialog all ask for them.
const projectCache = new Map();
let projectCacheStamp = null;

function agentProjects(slug, quiet = true) {
  const stamp = `${via() ?? ""} ${lastStamp}`;
  if (projectCacheStamp !== stamp) {
    projectCache.clear();
    projectCacheStamp = stamp;
  }
  let list = projectCache.get(slug);
  if (!list) {
    list = api(`/api/agents/${encodeURIComponent(slug)}/projects`, { quiet }).then(asList);
    projectCache.set(slug, list);
    list.catch(() => projectCache.get(slug) === list && projectCache.delete(slug));
  }
  return list;
}

function startWatching() {
  clearInterval(watchTimer);
  watchTimer = setInterval(watchChanges, via() ? 6000 : 2000);
}

async function watchChanges() {
  if (document.hidden || !S.node || watching) return;
  watching = true;
  try {
    const stamp = (await api("/api/changes", { quiet: true }))?.stamp ?? 0;
    if (stamp !== lastStamp && lastStamp !== 0) refreshLists();
    lastStamp = stamp;
  } catch {
    // A failed poll changes nothing; the next one tries again.
  } finally {
    watching = false;
  }
}

const lastLists = {};
let refreshing = false;

function changed(name, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    text = Math.random();
  }
  const differs = lastLists[name] !== text;
  lastLists[name] = text;
  return differs;
}

async function refreshLists() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [agents, models, sessions] = await Promise.all([
      api("/api/agents", { quiet: true }),
      api("/api/models", { quiet: true }),
      api("/api/sessions", { quiet: true }),
    ]);
    if (![agents, models, sessions].every(Array.isArray)) return;
    S.agents = agents;
    S.models = models;
    S.sessions = sessions;
    if (S.agent) S.agent = agentBySlug(S.agent.slug) ?? S.agent;
    if (S.session) S.session = S.sessions.find((x) => x.id === S.session.id) ?? S.session;
    if (S.agent) {
      try {
        S.projects = await agentProjects(S.agent.slug);
        if (S.project) S.project = S.projects.find((p) => p.slug === S.project.slug) ?? S.project;
      } catch {}
    }
    try {
      const list = await api("/api/models/elsewhere", { quiet: true });
      if (Array.isArray(list)) S.elsewhere = list;
    } catch {}
    const cA = changed("agents", S.agents);
    const cCur = changed("agent", S.agent);
    const cP = changed("projects", S.projects);
    const cS = changed("sessions", S.sessions);
    const cChat = changed("session", S.session);
    const cM = changed("models", [S.models, S.elsewhere]);
    if (cA || cCur) renderAgentSwitch();
    if (cP || cCur) renderProjectList();
    if (cS || cA || cChat) renderChatList();
    if (!$("view-home").hidden && (cA || cP || cS)) renderAgentGrid();
    if (cM) redrawModelMenus();
    if ((cM || cS || cA || cChat) && openPicker?.select !== $("model-select")) renderHead();
  } catch {
    // The screen stays as it was.
  } finally {
    refreshing = false;
  }
}

async function reloadEverything() {
  try {
    await loadAll();
  } catch (e) {
    S.loadError = friendly(e);
  }
  renderAgentSwitch();
  renderProjectList();
  renderChatList();
  renderHead();
  if (!$("view-home").hidden) renderAgentGrid();
}

async function reloadSessions() {
  try {
    S.sessions = expectShape(await api("/api/sessions", { quiet: true }), "/api/sessions", true);
    if (S.session) S.session = S.sessions.find((x) => x.id === S.session.id) ?? S.session;
  } catch {}
  renderChatList();
}

// ---------------------------------------------------------------- hash routes

async function route() {
  const hash = location.hash;
  if (hash === "" || hash === "#/") return showHome();
  let m;
  if ((m = /^#\/c\/(.+)$/.exec(hash))) {
    const s = S.sessions.find((x) => x.id === decodeURIComponent(m[1]));
    if (s) openSession(s, true);
  } else if ((m = /^#\/a\/([^/]+)(?:\/p\/(.+))?$/.exec(hash))) {
    const a = agentBySlug(decodeURIComponent(m[1]));
    if (!a) return;
    await selectAgent(a, true);
    if (m[2]) {
      const p = S.projects.find((x) => x.slug === decodeURIComponent(m[2]));
      if (p) selectProject(p, true);
    }
  }
}

// ---------------------------------------------------------------- home screen

function showView(name) {
  $("view-home").hidden = name !== "home";
  $("view-chat").hidden = name !== "chat";
  document.body.classList.toggle("in-chat", name === "chat");
}

function showHome() {
  stopLive();
  S.session = null;
  $("people-row").hidden = true;
  showView("home");
  renderAgentGrid();
  renderHead();
  renderChatList();
  renderProjectList();
}

function renderAgentGrid() {
  const grid = $("agent-grid");
  grid.innerHTML = "";
  const v = via();
  if (S.loadingAgents && !S.agents.length) {
    grid.append(h("div", { class: "waiting" }, `Loading the agents of ${v ? store.get("qlm.via_name") || "the other computer" : "this computer"}…`));
    return;
  }
  const signedIn = S.account?.signed_in;
  if (S.loadError || (!S.agents.length && signedIn && !v)) {
    const again = h("button", { type: "button", class: "btn secondary" }, "Try again");
    again.onclick = async () => {
      again.disabled = true;
      await reloadEverything();
    };
    if (S.loadError) {
      grid.append(h("div", { class: "problem", role: "alert" }, h("div", {}, S.loadError), h("div", { class: "btns" }, again)));
      return;
    }
    const sync = h("button", { type: "button", class: "btn primary" }, "Sync now");
    sync.onclick = async () => {
      sync.textContent = "Syncing…";
      sync.disabled = true;
      try {
        await post("/api/sync/now", {}, { loud: true });
        await reloadEverything();
      } catch (e) {
        toast(e, true);
        sync.textContent = "Sync now";
        sync.disabled = false;
      }
    };
    grid.append(
      h("div", { class: "problem" },
        h("div", {}, "No agents here yet. If you have agents on another device, they arrive by sync; signing in on that device, or pressing Sync now, brings them."),
        h("div", { class: "btns" }, sync, again)),
    );
  }
  S.agents.forEach((a, i) => grid.append(agentCardEl(a, i)));
  const add = h("div", { class: "agent-card new", tabindex: "0", role: "button", style: `animation-delay:${60 + 40 * S.agents.length}ms` }, "+ New agent");
  add.onclick = () => openNewAgent();
  add.onkeydown = (e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), openNewAgent());
  grid.append(add);
  fillCardProjects();
}

function agentCardEl(agent, index) {
  const name = agentName(agent);
  const card = h("div", { class: "agent-card", tabindex: "0", role: "button", "aria-label": `Open ${name}`, style: `animation-delay:${60 + 40 * index}ms`, dataset: { slug: agent.slug } });
  const more = iconButton("info", `More about ${name}`, (e) => {
    e.stopPropagation();
    showBigCard(agent, card, false);
  }, "icon-btn sm ac-more");
  card.append(
    more,
    h("div", { class: "ac-top" }, avatarEl(agent, "lg"), h("div", { class: "ac-text" }, h("div", { class: "ac-name" }, name), h("div", { class: "ac-role" }, agent.spec?.role || ""))),
    h("div", { class: "ac-projects" }),
    h("div", { class: "ac-actions" },
      h("button", { type: "button", class: "btn secondary sm", onclick: (e) => (e.stopPropagation(), openEditAgent(agent)) }, icon("pencil"), `Edit ${name}`),
      iconButton("popout", `Open ${name} in a window of its own`, (e) => (e.stopPropagation(), popOutAgent(agent)))),
  );
  card.onclick = () => selectAgent(agent);
  card.onkeydown = (e) => {
    if (e.target === card && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      selectAgent(agent);
    }
  };
  if (!coarsePointer()) {
    let timer = 0;
    card.addEventListener("mouseenter", () => (timer = setTimeout(() => showBigCard(agent, card, true), 650)));
    card.addEventListener("mouseleave", () => clearTimeout(timer));
  }
  return card;
}

const projectNames = new Map();

async function fillCardProjects() {
  for (const a of S.agents) {
    let list;
    try {
      list = await agentProjects(a.slug);
    } catch {
      continue;
    }
    const names = list.filter((p) => !p.spec?.archived).map((p) => p.spec?.name ?? p.slug);
    projectNames.set(a.slug, names);
    const line = document.querySelector(`.agent-card[data-slug="${CSS.escape(a.slug)}"] .ac-projects`);
    if (!line || !names.length) continue;
    line.textContent = projectsLine(names);
    line.dataset.tip = `${plural(names.length, "project")}: ${names.join(", ")}`;
  }
}

let bigCard = null;

function closeBigCard() {
  bigCard?.remove();
  bigCard = null;
}

function showBigCard(agent, anchor, byHover) {
  closeBigCard();
  const spec = agent.spec || {};
  const grants = spec.tools || [];
  const names = ABILITIES.filter((x) => grants.includes("builtin:" + x.group)).map((x) => x.name.replace(/\s*\(.*\)$/, ""));
  const fallback = S.node?.default_model;
  const modelText = spec.default_model ? keyName(spec.default_model) : `App default${fallback ? ` (${keyName(fallback)})` : ""}`;
  const canUse = (names.join(", ") || (grants.includes("*") ? "" : "nothing yet")) + (grants.includes("*") ? (names.length ? " (everything)" : "everything") : "");
  const folders = spec.folders == null ? "all folders shared with the app" : spec.folders.length ? plural(spec.folders.length, "folder") : "none";
  const projects = projectNames.get(agent.slug);
  const card = h("div", { class: "bigcard", role: "dialog", "aria-label": agentName(agent) },
    h("div", { class: "bc-top" }, avatarEl(agent, "lg"), h("div", {}, h("div", { class: "ac-name" }, agentName(agent)), h("div", { class: "muted" }, spec.role || ""))),
    spec.summary ? h("p", { class: "muted" }, spec.summary) : null,
    h("dl", {},
      h("dt", {}, "Model"), h("dd", {}, modelText),
      h("dt", {}, "Can use"), h("dd", {}, canUse),
      h("dt", {}, "Folders"), h("dd", {}, folders),
      h("dt", {}, "Projects"), h("dd", {}, projects?.length ? projects.join(", ") : "none")),
    h("div", { class: "btns" },
      h("button", { type: "button", class: "btn secondary sm", onclick: closeBigCard }, "Close"),
      h("button", { type: "button", class: "btn secondary sm", onclick: () => (closeBigCard(), openEditAgent(agent)) }, "Edit"),
      h("button", { type: "button", class: "btn primary sm", onclick: () => (closeBigCard(), selectAgent(agent)) }, "Open chat")));
  document.body.append(card);
  bigCard = card;
  const r = anchor.getBoundingClientRect();
  const width = card.offsetWidth;
  card.style.left = Math.max(8, Math.min(r.left, innerWidth - width - 8)) + "px";
  if (innerHeight - r.bottom > 260 || r.top < 260) card.style.top = Math.min(r.bottom + 8, innerHeight - card.offsetHeight - 8) + "px";
  else card.style.top = Math.max(8, r.top - card.offsetHeight - 8) + "px";
  if (byHover) {
    const leave = (e) => {
      if (!card.contains(e.relatedTarget) && !anchor.contains(e.relatedTarget)) closeBigCard();
    };
    card.addEventListener("mouseleave", leave);
    anchor.addEventListener("mouseleave", leave, { once: true });
  }
}

function popOutAgent(agent) {
  const w = window.open(`${location.pathname}${location.search}#/a/${encodeURIComponent(agent.slug)}`, "_blank");
  const phoneNode = S.node && /^(android|ios)$/.test(S.node.os);
  if (!w && (HOSTED || phoneNode || !S.node)) toast("The window could not be opened. Allow pop-up windows for this page and try again.", true);
}

// ---------------------------------------------------------------- agent switch and projects

function renderAgentSwitch() {
  const a = S.agent;
  const holder = $("as-avatar");
  holder.innerHTML = "";
  holder.append(avatarEl(a));
  $("as-name").textContent = a ? agentName(a) : "Choose an agent";
  $("as-sub").textContent = a ? (S.project ? `Project · ${S.project.spec?.name ?? S.project.slug}` : a.spec?.role || "Agent") : "Who are you working with?";
}

function toggleAgentMenu(open) {
  const menu = $("agent-menu");
  const show = open ?? menu.hidden;
  $("agent-switch").setAttribute("aria-expanded", String(show));
  if (!show) {
    menu.hidden = true;
    return;
  }
  menu.innerHTML = "";
  for (const a of S.agents) {
    const name = agentName(a);
    const item = h("div", { class: "menu-item" + (S.agent?.slug === a.slug ? " current" : ""), role: "menuitem", tabindex: "0" },
      avatarEl(a, "sm"),
      h("span", { class: "mi-text" }, h("span", {}, name), h("span", { class: "mi-sub" }, a.spec?.role || "")),
      iconButton("pencil", `Edit ${name}`, (e) => (e.stopPropagation(), toggleAgentMenu(false), openEditAgent(a))),
      iconButton("popout", `Open ${name} in a window of its own`, (e) => (e.stopPropagation(), toggleAgentMenu(false), popOutAgent(a))));
    item.onclick = () => {
      toggleAgentMenu(false);
      selectAgent(a);
    };
    item.onkeydown = (e) => e.key === "Enter" && item.click();
    menu.append(item);
  }
  if (S.agents.length) menu.append(h("div", { class: "menu-sep" }));
  menu.append(
    h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: () => (toggleAgentMenu(false), openNewAgent()) }, icon("plus"), h("span", { class: "mi-text" }, "New agent")),
    h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: () => (toggleAgentMenu(false), (S.agent = null), (S.project = null), setHash("#/"), renderAgentSwitch(), showHome(), closePhoneSidebar()) },
      icon("grid"), h("span", { class: "mi-text" }, h("span", {}, "Agents page"), h("span", { class: "mi-sub" }, "Every agent, with its projects"))),
  );
  menu.hidden = false;
}

async function selectAgent(agent, fromRoute) {
  const changedAgent = S.agent?.slug !== agent.slug;
  S.agent = agent;
  S.project = null;
  S.session = null;
  S.pendingModel = null;
  store.set("qlm.agent", agent.slug);
  if (!fromRoute) setHash(`#/a/${encodeURIComponent(agent.slug)}`);
  if (changedAgent || !S.projects.length) {
    S.projects = [];
    try {
      S.projects = await agentProjects(agent.slug, false);
    } catch {}
  }
  renderAgentSwitch();
  renderProjectList();
  openEmptyChat();
  closePhoneSidebar();
}

function selectProject(project, fromRoute) {
  S.project = project;
  S.session = null;
  if (!fromRoute) setHash(project ? `#/a/${encodeURIComponent(S.agent.slug)}/p/${encodeURIComponent(project.slug)}` : `#/a/${encodeURIComponent(S.agent.slug)}`);
  renderAgentSwitch();
  renderProjectList();
  openEmptyChat();
  closePhoneSidebar();
}

function renderProjectList() {
  const group = $("grp-projects");
  const list = $("project-list");
  group.hidden = !S.agent;
  list.innerHTML = "";
  if (!S.agent) return;
  const live = S.projects.filter((p) => !p.spec?.archived);
  if (S.project && !live.some((p) => p.slug === S.project.slug)) S.project = null;
  if (!live.length) {
    group.hidden = true;
    return;
  }
  const all = h("div", { class: "sb-row" + (S.project ? "" : " active"), title: "Every chat with this agent. Pick a project to narrow it." }, icon("chat"), h("span", { class: "row-title" }, "All chats"));
  all.onclick = () => selectProject(null);
  list.append(all);
  for (const p of live) {
    const row = h("div", { class: "sb-row" + (S.project?.slug === p.slug ? " active" : "") }, icon("folder"), h("span", { class: "row-title" }, p.spec?.name ?? p.slug));
    if (p.file_count) row.append(h("span", { class: "row-meta" }, plural(p.file_count, "file")));
    row.onclick = () => selectProject(p);
    list.append(row);
  }
}

// ---------------------------------------------------------------- chat list and header

function visibleChats() {
  if (!S.agent) return [];
  return S.sessions.filter((s) => s.agent === S.agent.slug && !s.shared && (!S.project || s.project === S.project.slug));
}

function renderChatList() {
  const list = $("chat-list");
  list.innerHTML = "";
  const chats = visibleChats();
  if (!S.agent) {
    list.append(h("div", { class: "empty-box" }, "Choose an agent to see its chats."));
    return;
  }
  if (!chats.length) {
    list.append(h("div", { class: "empty-box" }, "No chats yet. Start one below."));
    return;
  }
  for (const s of chats) {
    const row = h("div", { class: "sb-row" + (S.session?.id === s.id ? " active" : ""), dataset: { id: s.id } }, icon("chat"), h("span", { class: "row-title" }, s.title || "New chat"));
    if (s.home_name && s.home_online === false) row.append(h("span", { class: "dot away", title: `On ${s.home_name}, which is off. Readable; answers when it is back` }));
    const rename = iconButton("pencil", "Rename chat", (e) => (e.stopPropagation(), renameChat(s)), "icon-btn sm row-act");
    const del = iconButton("x", "Delete chat", (e) => (e.stopPropagation(), deleteChat(s)), "icon-btn sm row-act del");
    row.append(rename, del);
    row.onclick = () => openSession(s);
    row.ondblclick = () => renameChat(s);
    list.append(row);
  }
}

async function renameChat(s) {
  const title = await ask({ title: "Rename chat", label: "Name", value: s.title || "", ok: "Rename" });
  if (title == null || !title.trim()) return;
  try {
    await post(`/api/sessions/${encodeURIComponent(s.id)}/title`, { title: title.trim() });
    s.title = title.trim();
    if (S.session?.id === s.id) S.session.title = s.title;
    renderChatList();
    renderHead();
    reloadSessions();
  } catch (e) {
    toast(e, true);
  }
}

async function deleteChat(s) {
  const sure = await ask({ title: "Are you sure?", text: `Delete "${s.title || "New chat"}"? It stays in Recently deleted for 30 days.`, ok: "Delete", danger: true });
  if (!sure) return;
  try {
    await api(`/api/sessions/${encodeURIComponent(s.id)}`, { method: "DELETE" });
    const wasOpen = S.session?.id === s.id;
    await reloadSessions();
    if (wasOpen) {
      S.session = null;
      if (S.agent) setHash(`#/a/${encodeURIComponent(S.agent.slug)}`);
      else setHash("#/");
      S.agent ? openEmptyChat() : showHome();
    }
    toast("Chat deleted. Settings › Recently deleted brings it back.");
  } catch (e) {
    toast(e, true);
  }
}

const chatHomeElsewhere = (s) => s && s.home && s.home !== S.node?.node?.id;

// The model key the header shows: the chat's, else the pending choice, the project's, the
// agent's or the node's default.
function headModelKey() {
  if (S.session) return modelKeyOf(S.session);
  const p = S.pendingModel;
  if (p && p.agent === S.agent?.slug && p.project === (S.project?.slug ?? null)) return p.key;
  return S.project?.spec?.default_model || S.agent?.spec?.default_model || S.node?.default_model || "";
}

const modelKeyOf = (s) => (s?.model?.provider ? `${s.model.provider}/${s.model.model}` : "");

function renderHead() {
  const title = $("head-title");
  const titleText = $("head-title-text");
  const sub = $("head-sub");
  const dot = $("head-dot");
  const headModel = $("head-model");
  dot.hidden = true;
  title.classList.remove("clickable");
  title.onclick = null;
  delete title.dataset.tip;
  if (!S.agent) {
    titleText.textContent = APP.name;
    sub.textContent = S.node?.node?.name ?? "";
    headModel.hidden = true;
    $("people-row").hidden = true;
    return;
  }
  const s = S.session;
  titleText.textContent = s?.title || S.project?.spec?.name || agentName(S.agent);
  if (s?.home_name) {
    dot.hidden = false;
    dot.className = "dot" + (s.home_online === false ? " away" : "");
    dot.dataset.tip = s.home_online === false ? `Lives on ${s.home_name}, which is off. Readable; answers when it is back.` : `Runs on ${s.home_name}, which is on.`;
  }
  if (s) {
    title.classList.add("clickable");
    title.dataset.tip = "Rename chat";
    title.onclick = () => renameChat(s);
    sub.textContent = agentName(S.agent) + (s.project ? ` · ${S.projects.find((p) => p.slug === s.project)?.spec?.name ?? s.project}` : "");
  } else sub.textContent = S.agent.spec?.role || "";
  headModel.hidden = !S.models.length;
  if (S.models.length) {
    let key = headModelKey();
    const home = s ? (chatHomeElsewhere(s) ? s.home : null) : S.agent.spec?.home && S.agent.spec.home !== S.node?.node?.id ? S.agent.spec.home : null;
    if (key && home && !S.models.some((m) => m.key === key) && S.models.some((m) => m.key === `@${home}/${key}`)) key = `@${home}/${key}`;
    const select = $("model-select");
    if (openPicker?.select !== select) renderModelSelect(select, key, key ? null : "Choose a model", { localOnly: S.agent.spec?.locality === "local" });
    drawLocalityBadge(key);
  }
}

function drawLocalityBadge(key) {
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

// ---------------------------------------------------------------- chat screen

const view = () => $("messages");
let openToken = 0;

function openEmptyChat() {
  stopLive();
  S.session = null;
  S.participants = [];
  S.interview = false;
  S.liveStamp = "";
  $("files-chip").hidden = true;
  drawInterview();
  showView("chat");
  renderHead();
  renderChatList();
  renderPeople();
  renderMessages([], false);
  updateContext();
  focusComposer();
}

function newChat() {
  if (!S.agent) return;
  openEmptyChat();
}

async function openSession(s, fromRoute) {
  const token = ++openToken;
  if (!fromRoute) setHash(`#/c/${encodeURIComponent(s.id)}`);
  if (s.agent && S.agent?.slug !== s.agent) {
    const a = agentBySlug(s.agent);
    if (a) {
      S.agent = a;
      store.set("qlm.agent", a.slug);
      try {
        S.projects = await agentProjects(a.slug);
      } catch {
        S.projects = [];
      }
    }
  }
  if (s.project) S.project = S.projects.find((p) => p.slug === s.project) ?? S.project;
  S.session = s;
  S.participants = [];
  S.liveStamp = "";
  stopLive();
  view().innerHTML = "";
  renderAgentSwitch();
  renderProjectList();
  renderChatList();
  renderHead();
  showView("chat");
  closePhoneSidebar();
  let messages;
  try {
    messages = await api(`/api/sessions/${encodeURIComponent(s.id)}/messages`);
  } catch (e) {
    if (token !== openToken) return;
    const again = h("button", { type: "button", class: "btn secondary sm", onclick: () => openSession(s, true) }, "Try again");
    view().append(h("div", { class: "notice-card", role: "alert" }, h("div", {}, "The messages of this chat could not be read. " + friendly(e)), h("div", { class: "btns" }, again)));
    return;
  }
  if (token !== openToken) return;
  messages = asList(messages);
  renderMessages(messages, false);
  S.liveStamp = liveStampOf({ count: messages.length, last: messages.at(-1)?.id });
  focusComposer();
  followLive(s.id);
  readInterview();
  readFilesOn();
  updateContext();
  readParticipants();
}

// The bottom follow flag: new content scrolls into view only while the reader is at the end.
let followBottom = true;
let ownScrollAt = -1e9;

function atEnd() {
  const v = view();
  return v.scrollHeight - v.scrollTop - v.clientHeight <= 48;
}

function toEnd() {
  const v = view();
  v.scrollTop = v.scrollHeight;
  followBottom = true;
}

function keepEnd() {
  if (followBottom) view().scrollTop = view().scrollHeight;
}

function wireFollow() {
  const v = view();
  const mark = () => (ownScrollAt = performance.now());
  v.addEventListener("wheel", (e) => e.deltaY < 0 && mark(), { passive: true });
  v.addEventListener("touchmove", mark, { passive: true });
  v.addEventListener("pointerdown", (e) => e.offsetX > v.clientWidth && mark());
  document.addEventListener("keydown", (e) => {
    if (/^(PageUp|Home|ArrowUp)$/.test(e.key) && !typingInField(e)) mark();
  });
  v.addEventListener("scroll", () => {
    if (atEnd()) followBottom = true;
    else if (performance.now() - ownScrollAt < 500) followBottom = false;
  }, { passive: true });
  new ResizeObserver(keepEnd).observe(v);
  new MutationObserver(keepEnd).observe(v, { childList: true, subtree: true, characterData: true });
}

function renderMessages(messages, quiet) {
  const v = view();
  const keep = quiet && !followBottom ? v.scrollTop : null;
  v.innerHTML = "";
  const agent = S.agent;
  const name = agent ? agentName(agent) : "Your agent";
  if (!messages.length) {
    if (!S.models.length) {
      v.append(h("div", { class: "chat-empty" }, avatarEl(agent, "xl"), h("div", { class: "ce-main" }, `${name} needs a model to think with. Pick one:`)));
      // FIXME: the two buttons open Settings › Local models and › Your models once settings exist.
    } else if (S.session && chatHomeElsewhere(S.session) && S.session.title !== "New chat") {
      const text = S.session.home_online === false
        ? `This chat lives on ${S.session.home_name}, which is off or offline, and its messages have not reached this device yet.`
        : `This chat lives on ${S.session.home_name}, and its messages have not arrived here yet.`;
      v.append(h("div", { class: "chat-empty" }, h("div", {}, text), h("div", { class: "btns" }, h("button", { type: "button", class: "btn secondary sm", onclick: () => openSession(S.session, true) }, "Try again"))));
    } else {
      const can = abilitiesText(agent?.spec?.tools);
      v.append(h("div", { class: "chat-empty" }, avatarEl(agent, "xl"), h("div", { class: "ce-main" }, `Say something to ${name}.`), can ? h("div", {}, `${name} can use ${can}.`) : null));
    }
    return;
  }
  let last = null;
  messages.forEach((m, i) => {
    if (m.kind === "summary") {
      const d = h("details", { class: "summary-mark" }, h("summary", {}, "The model reads a summary of the chat above this line"), h("div", { class: "md", html: md(m.content) }));
      v.append(d);
      last = null;
      return;
    }
    if (m.kind === "tool" || m.role === "tool") {
      if (!last) last = appendMessage("assistant", "", "", null, { noFooter: true });
      const data = m.data || {};
      const card = toolCard(last, data.name, data.input, data.id, i === messages.length - 1);
      finishToolCard(card, data.output, data.is_error);
      return;
    }
    const invited = m.data?.agent ? agentBySlug(m.data.agent) ?? { spec: { name: m.data.name }, slug: m.data.agent } : null;
    const el = appendMessage(m.role, m.content, m.model, invited, { id: m.id, attachments: m.data?.attachments });
    last = m.role === "assistant" ? el : null;
  });
  for (const card of v.querySelectorAll(".ask-card:not(.done)")) if (!card._last) card.classList.add("done");
  if (S.session)
    api(`/api/sessions/${encodeURIComponent(S.session.id)}/ratings`, { quiet: true })
      .then((ratings) => {
        for (const [id, rating] of Object.entries(ratings || {})) lightThumb(v.querySelector(`.msg[data-id="${CSS.escape(id)}"]`), rating);
      })
      .catch(() => {});
  if (keep != null) v.scrollTop = keep;
  else if (!quiet) toEnd();
}

// One message; gives its element, whose bubble, tool area and footer the send stream fills.
function appendMessage(role, content, model, invited, { id, attachments, noFooter } = {}) {
  const v = view();
  v.querySelector(".chat-empty")?.remove();
  const el = h("div", { class: `msg ${role}`, dataset: id ? { id } : {} });
  if (role === "assistant" || role === "error") el.append(avatarEl(invited ?? S.agent, "sm"));
  else if (role === "user") {
    const mine = myAvatarEl();
    if (mine) el.append(mine);
  }
  const col = h("div", { class: "msg-col" });
  if (invited && role !== "user") col.append(h("div", { class: "msg-name" }, agentName(invited)));
  const bubble = h("div", { class: "bubble" + (role === "assistant" || role === "error" ? " md" : "") });
  if (role === "assistant" || role === "error") bubble.innerHTML = md(content);
  else bubble.textContent = content;
  if (!content && role === "assistant") bubble.hidden = true;
  col.append(bubble);
  if (attachments?.length && S.session) {
    col.append(h("div", { class: "att-chips" }, attachments.map((a) => h("a", { class: "att-chip", href: fileUrl(S.session.id, a.name), target: "_blank", rel: "noopener" }, icon("file"), a.name))));
  }
  const tools = h("div", { class: "tools" });
  col.append(tools);
  el.append(col);
  el._bubble = bubble;
  el._tools = tools;
  el._col = col;
  if (!noFooter) setFooter(el, role, model, invited);
  v.append(el);
  return el;
}

function setFooter(el, role, model, invited, words) {
  el._foot?.remove();
  if (role === "system") return;
  const foot = h("div", { class: "msg-foot" });
  const who = role === "user" ? "you" : model ? keyName(model) : "";
  const text = (invited ? agentName(invited) + " · " : "") + who + (words ? ` · about ${words} words` : "");
  if (text) foot.append(h("span", model ? { "data-tip": model } : {}, text));
  if (role === "assistant") {
    // FIXME: "read aloud" joins the footer with the voice screens.
    foot.append(
      iconButton("up", "Good answer", () => sendFeedback(el, 1), "icon-btn sm thumb up"),
      iconButton("down", "Poor answer", () => sendFeedback(el, -1), "icon-btn sm thumb down"),
    );
  }
  el._col.append(foot);
  el._foot = foot;
}

function lightThumb(el, rating) {
  if (!el) return;
  el.dataset.rating = String(rating);
  el.querySelector(".thumb.up")?.classList.toggle("lit", rating === 1);
  el.querySelector(".thumb.down")?.classList.toggle("lit", rating === -1);
}

async function sendFeedback(el, pressed) {
  if (!S.session) return;
  const rating = Number(el.dataset.rating) === pressed ? 0 : pressed;
  let id = el.dataset.id;
  if (!id) {
    try {
      const messages = await api(`/api/sessions/${encodeURIComponent(S.session.id)}/messages`, { quiet: true });
      id = [...asList(messages)].reverse().find((m) => m.role === "assistant" && (m.kind ?? "text") === "text")?.id;
      if (id) el.dataset.id = id;
    } catch {}
  }
  let prev = el.previousElementSibling;
  while (prev && !prev.classList.contains("user")) prev = prev.previousElementSibling;
  try {
    await post("/api/account/feedback", {
      session: S.session.id,
      message: id ?? null,
      model: modelKeyOf(S.session),
      rating,
      prompt: prev?._bubble?.textContent ?? "",
      reply: el._bubble.textContent,
    });
    lightThumb(el, rating);
    toast(rating === 0 ? "The rating is withdrawn." : "Thank you for the rating.");
  } catch (e) {
    toast(e, true);
  }
}

// ---------------------------------------------------------------- cards in a reply

function toolCard(msgEl, name, input, id, isLast) {
  if (name === "builtin__ask__choices") return askCard(msgEl, input, id, isLast);
  const card = h("details", { class: "tool-card running", dataset: { id: id ?? "" } });
  const state = h("span", { class: "tc-state" }, "running");
  const result = h("pre", {}, "…");
  card.append(
    h("summary", {}, icon("spinner", "spin"), h("span", { class: "tc-name" }, toolLabel(name)), state, h("span", { class: "tc-reason" })),
    h("div", { class: "tc-body" },
      h("div", { class: "tc-label" }, "Input"), h("pre", {}, JSON.stringify(input ?? {}, null, 1)),
      h("div", { class: "tc-label" }, "Result"), result),
  );
  card._state = state;
  card._result = result;
  msgEl._tools.append(card);
  return card;
}

function finishToolCard(card, output, isError) {
  if (!card) return;
  if (card.classList.contains("ask-card")) {
    if (isError) card.append(h("pre", { class: "muted" }, toolResultText(output)));
    return;
  }
  card.classList.remove("running");
  card.classList.add(isError ? "failed" : "done");
  const spin = card.querySelector("summary .ico");
  spin?.replaceWith(icon(isError ? "x" : "check"));
  card._state.textContent = isError ? "not done" : "done";
  const text = typeof output === "string" ? output : JSON.stringify(output ?? "");
  if (isError) card.querySelector(".tc-reason").textContent = toolReason(text);
  card._result.textContent = toolResultText(output);
  // FIXME: "Download it now" and "Install it now" join failed cards with the media and download screens.
}

function approvalCard(msgEl, data) {
  const agent = agentName(S.agent) || "The agent";
  const card = h("div", { class: "approval-card" });
  const answer = async (allow, label) => {
    for (const b of card.querySelectorAll("button")) b.disabled = true;
    try {
      await post(`/api/approvals/${encodeURIComponent(data.id)}`, { allow, session: S.session?.id });
      card.innerHTML = "";
      card.append(h("div", {}, label));
    } catch (e) {
      toast(e, true);
      for (const b of card.querySelectorAll("button")) b.disabled = false;
    }
  };
  if (data.name === "files_elsewhere") {
    const computer = data.input?.computer || "the other computer";
    const here = S.node?.node?.name || "this device";
    card.append(
      h("div", {}, `${agent} wants to change files on ${computer}${data.input?.path ? ` (${data.input.path})` : ""}. This chat uses ${computer}'s folders.`),
      h("div", { class: "btns" },
        h("button", { type: "button", class: "btn primary sm", onclick: () => answer(true, `Allowed on ${computer}`) }, `Yes, on ${computer}`),
        h("button", { type: "button", class: "btn secondary sm", onclick: async () => {
          await answer(false, `This chat now uses ${here}'s folders; your message goes again from here.`);
          try {
            await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: "here" });
          } catch {}
          S.resendHere = S.session?.id;
          readFilesOn();
        } }, `No, use ${here}'s folders`)),
    );
  } else {
    card.append(
      h("div", {}, `${agent} wants to ${describeAction(data.name, data.input)} on this computer.`),
      h("div", { class: "btns" },
        h("button", { type: "button", class: "btn primary sm", onclick: () => answer(true, "Allowed") }, "Allow"),
        h("button", { type: "button", class: "btn secondary sm", onclick: () => answer(false, "Not allowed") }, "Don't allow")),
    );
  }
  msgEl._tools.append(card);
  return card;
}

function askCard(msgEl, input, id, isLast) {
  const questions = (input?.questions ?? []).slice(0, 3);
  const card = h("div", { class: "ask-card", dataset: { id: id ?? "" } });
  card._last = isLast;
  const hide = h("button", { type: "button", class: "btn link sm" }, "Hide");
  hide.onclick = () => {
    const tucked = card.classList.toggle("tucked");
    hide.textContent = tucked ? "Show the question" : "Hide";
  };
  card.append(h("div", { class: "ak-head" }, h("span", {}, questions.length === 1 ? "A question for you" : `${questions.length} questions for you`), hide));
  const body = h("div", { class: "ak-body" });
  const answers = new Array(questions.length).fill(null);
  const sendAll = h("button", { type: "button", class: "btn primary sm", disabled: true }, "Send answers");
  const finish = (text) => {
    card.classList.add("done");
    $("input").value = text;
    send();
  };
  const submit = () => {
    if (card.classList.contains("done")) return;
    if (questions.length === 1) return finish(answers[0]);
    finish(questions.map((q, i) => `${q.question}\n→ ${answers[i]}`).join("\n\n"));
  };
  questions.forEach((q, i) => {
    const block = h("div", {});
    block.append(h("div", { class: "ak-q" }, q.question));
    const opts = h("div", { class: "opts" });
    for (const o of (q.options ?? []).slice(0, 4)) {
      const b = h("button", { type: "button", class: "opt" }, o.label, o.description ? h("small", {}, o.description) : null);
      b.onclick = () => {
        if (card.classList.contains("done")) return;
        answers[i] = o.label;
        opts.querySelectorAll(".opt").forEach((x) => x.classList.toggle("chosen", x === b));
        if (questions.length === 1) submit();
        else sendAll.disabled = answers.some((a) => !a);
      };
      opts.append(b);
    }
    const own = h("textarea", { rows: "2", placeholder: "Or give your own answer: type it, or press the microphone and speak" });
    const use = h("button", { type: "button", class: "btn secondary sm" }, "Use this");
    const take = () => {
      if (!own.value.trim()) return;
      answers[i] = own.value.trim();
      opts.querySelectorAll(".opt").forEach((x) => x.classList.remove("chosen"));
      if (questions.length === 1) submit();
      else sendAll.disabled = answers.some((a) => !a);
    };
    use.onclick = take;
    own.onkeydown = (e) => {
      if (e.key === "Enter" && e.ctrlKey) {
        e.preventDefault();
        take();
      }
    };
    block.append(opts, own, h("div", { class: "btns" }, use));
    body.append(block);
  });
  if (questions.length > 1) {
    sendAll.onclick = submit;
    body.append(h("div", { class: "btns" }, sendAll));
  }
  card.append(body);
  msgEl._tools.append(card);
  return card;
}

// ---------------------------------------------------------------- people in the chat

async function readParticipants() {
  const s = S.session;
  if (!s) return;
  try {
    const answer = await api(`/api/sessions/${encodeURIComponent(s.id)}/participants`, { quiet: true });
    if (S.session?.id !== s.id) return;
    S.participants = answer?.agents ?? [];
  } catch {
    return;
  }
  renderPeople();
}

function renderPeople() {
  const row = $("people-row");
  row.innerHTML = "";
  if (!S.agent || !S.session) {
    row.hidden = true;
    drawAddressing();
    return;
  }
  const own = S.agent;
  row.append(h("span", { "data-tip": `${agentName(own)} — this chat's own agent` }, avatarEl(own, "xs")));
  for (const slug of S.participants) {
    const a = agentBySlug(slug);
    if (!a) continue;
    const chip = h("span", { class: "chip-btn", "data-tip": agentName(a) + (a.spec?.role ? ` — ${a.spec.role}` : "") }, avatarEl(a, "xs"), agentName(a));
    const x = h("button", { type: "button", class: "icon-btn sm", "aria-label": `Take ${agentName(a)} out. What it said stays.`, title: `Take ${agentName(a)} out. What it said stays.` }, "×");
    x.onclick = async () => {
      try {
        const rest = S.participants.filter((p) => p !== slug);
        await post(`/api/sessions/${encodeURIComponent(S.session.id)}/participants`, { agents: rest });
        S.participants = rest;
        renderPeople();
        toast(`${agentName(a)} has left this chat. Everything ${agentName(a)} said stays.`);
      } catch (e) {
        toast(e, true);
      }
    };
    chip.append(x);
    row.append(chip);
  }
  const alone = S.participants.length === 0;
  const who = h("button", { type: "button", class: "chip-btn" }, icon("people"), h("span", { class: "long" }, alone ? "Add agents or people" : "Who is here"), h("span", { class: "short" }, alone ? "Add" : "Who"));
  if (S.agents.length < 2) who.dataset.tip = "Make another agent in Settings › Agents first.";
  who.onclick = openWhoIsHere;
  row.append(who);
  row.hidden = false;
  drawAddressing();
}

function openWhoIsHere() {
  const s = S.session;
  if (!s || !S.agent) return;
  const others = S.agents.filter((a) => a.slug !== S.agent.slug && !a.spec?.archived);
  let html = "<h3 class=\"sec-head\">Agents</h3><p class=\"muted\">Each agent reads the whole chat, answers as itself, and keeps its own memory. The picker beside Send says who answers next.</p>";
  if (!others.length) html += "<p>There is no other agent yet. Make one under Settings › Agents.</p>";
  else
    html += `<div class="checks">${others
      .map((a) => `<label class="check"><input type="checkbox" value="${esc(a.slug)}"${S.participants.includes(a.slug) ? " checked" : ""}> ${esc(agentName(a))}${a.spec?.role ? ` <span class="muted">— ${esc(a.spec.role)}</span>` : ""}</label>`)
      .join("")}</div>`;
  // FIXME: ticking the account's people, and sharing the chat with them, come with the people screens.
  html += `<h3 class="sec-head">People</h3><p class="muted">${S.account?.signed_in ? "No people yet. Invite someone on the Agents page, under People." : "Sign in to add people."}</p>`;
  infoWindow("Who is in this chat", html, null, [
    {
      label: "Save",
      primary: true,
      onClick: async (body) => {
        const agents = [...body.querySelectorAll("input:checked")].map((b) => b.value);
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/participants`, { agents });
          S.participants = agents;
          closeDialog($("dlg-info"));
          renderPeople();
          toast(agents.length ? `${plural(agents.length + 1, "agent")} are in this chat.` : "Only this chat's own agent is in it now.");
        } catch (e) {
          toast(e, true);
        }
      },
    },
  ]);
}

// Moves the open chat to a project (of any agent) or hands it to another agent.
async function moveChat(hand) {
  const s = S.session;
  if (!s) return;
  const agents = S.agents.filter((a) => !a.spec?.archived);
  const projects = new Map();
  if (!hand)
    await Promise.all(
      agents.map(async (a) => {
        try {
          projects.set(a.slug, (await agentProjects(a.slug)).filter((p) => !p.spec?.archived));
        } catch {
          projects.set(a.slug, []);
        }
      }),
    );
  const title = `"${s.title || "New chat"}"`;
  const rows = [];
  const row = (agent, project, label, sub) => {
    const here = s.agent === agent.slug && (hand || (s.project ?? null) === (project?.slug ?? null));
    rows.push({ agent, project, label });
    return `<button type="button" class="menu-item" data-row="${rows.length - 1}"${here ? " disabled" : ""}><span class="mi-text"><span>${esc(label)}</span>${sub ? `<span class="mi-sub">${esc(sub)}</span>` : ""}</span>${here ? '<span class="badge choice">HERE NOW</span>' : ""}</button>`;
  };
  let html;
  if (hand) {
    html = "<p>The whole conversation goes to the agent you pick, and its next reply comes from that agent with its own instructions. The chat leaves any project, because projects belong to one agent.</p>";
    html += agents.map((a) => row(a, null, agentName(a), a.spec?.role)).join("");
  } else {
    html = "<p>The whole conversation goes along. A project of another agent moves the chat to that agent too.</p>";
    for (const a of agents) {
      html += `<h3 class="sec-head">${esc(agentName(a))}</h3>` + row(a, null, "No project");
      const list = projects.get(a.slug) ?? [];
      html += list.length ? list.map((p) => row(a, p, p.spec?.name ?? p.slug)).join("") : '<p class="muted">This agent has no projects yet.</p>';
    }
  }
  infoWindow(hand ? `Hand ${title} to another agent` : `Move ${title} to a project`, html, (body) => {
    for (const b of body.querySelectorAll("[data-row]"))
      b.onclick = async () => {
        const { agent, project, label } = rows[Number(b.dataset.row)];
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/move`, { agent: agent.slug, project: project?.slug ?? null });
          closeDialog($("dlg-info"));
          await reloadSessions();
          const moved = S.sessions.find((x) => x.id === s.id);
          if (moved) openSession(moved);
          const other = agent.slug !== s.agent;
          toast(
            project
              ? other
                ? `The chat is now in ${label}, with ${agentName(agent)}.`
                : `The chat is now in ${label}.`
              : other
                ? `The chat now belongs to ${agentName(agent)}.`
                : "The chat is out of the project.",
          );
        } catch (e) {
          toast(e, true);
        }
      };
  });
}

function drawAddressing() {
  const wrap = $("addr-wrap");
  const select = $("addr-select");
  const agents = S.session && S.agent ? [S.agent.slug, ...S.participants.filter((p) => agentBySlug(p))] : [];
  wrap.hidden = agents.length < 2;
  const keep = select.value;
  select.innerHTML = "";
  for (const slug of agents) select.append(h("option", { value: slug }, agentName(agentBySlug(slug))));
  if (agents.includes(keep)) select.value = keep;
}

// ---------------------------------------------------------------- chat menu

function toggleMoreMenu(open) {
  const menu = $("more-menu");
  const show = open ?? menu.hidden;
  if (!show) {
    menu.hidden = true;
    return;
  }
  menu.innerHTML = "";
  const item = (label, fn, ico) => h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: () => (toggleMoreMenu(false), fn()) }, ico ? icon(ico) : null, h("span", { class: "mi-text" }, label));
  const s = S.session;
  // FIXME: "Save this chat as a skill…" comes with the skills screens.
  menu.append(
    item("Rename chat", () => s && renameChat(s), "pencil"),
    item("Move to a project…", () => moveChat(false), "folder"),
    item("Hand to another agent…", () => moveChat(true), "people"),
    item("Delete chat", () => s && deleteChat(s), "trash"),
  );
  if (isPhone() || narrow()) {
    menu.append(h("div", { class: "menu-sep" }));
    menu.append(item(document.documentElement.classList.contains("light") ? "Dark appearance" : "Light appearance", () => $("look-btn").click(), "moon"));
  }
  menu.hidden = false;
}

// ---------------------------------------------------------------- composer

const pendingFiles = [];

function focusComposer() {
  if (!coarsePointer()) setTimeout(() => $("input").focus(), 0);
}

const enterSends = () => store.get("qlm.enter", "1") !== "0" && !isPhone() && !coarsePointer();

function drawEnter() {
  const b = $("enter-btn");
  const on = store.get("qlm.enter", "1") !== "0";
  b.classList.toggle("on", on);
  b.setAttribute("aria-pressed", String(on));
  setIcon(b, on ? "enter" : "newline");
  const tip = on
    ? "Enter sends the message; Shift with Enter starts a new line. Press to make Enter start a new line instead."
    : "Enter starts a new line, and the Send button sends. Press to make Enter send the message.";
  b.dataset.tip = tip;
  b.setAttribute("aria-label", tip);
}

function growInput() {
  const t = $("input");
  t.style.height = "auto";
  t.style.height = Math.min(t.scrollHeight, innerHeight * 0.4) + "px";
  document.documentElement.style.setProperty("--composer-h", $("composer").offsetHeight + "px");
}

function drawChips() {
  const box = $("attach-chips");
  box.innerHTML = "";
  box.hidden = !pendingFiles.length;
  pendingFiles.forEach((f, i) => {
    const x = h("button", { type: "button", title: "Remove", "aria-label": "Remove" }, "×");
    x.onclick = () => {
      pendingFiles.splice(i, 1);
      drawChips();
    };
    box.append(h("span", { class: "att-chip" }, icon("file"), f.name, x));
  });
  growInput();
}

function attach(files) {
  for (const f of files) {
    if (!f.name || f.name === "image.png") pendingFiles.push(new File([f], `pasted-${Date.now()}.png`, { type: f.type }));
    else pendingFiles.push(f);
  }
  drawChips();
}

function composerShown() {
  return !$("view-chat").hidden && !openDialogs.length;
}

function wireComposer() {
  const input = $("input");
  input.addEventListener("input", growInput);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && enterSends()) {
      e.preventDefault();
      send();
    }
  });
  input.addEventListener("paste", (e) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length) {
      e.preventDefault();
      attach(files);
    }
  });
  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    send();
  });
  $("enter-btn").onclick = () => {
    store.set("qlm.enter", store.get("qlm.enter", "1") === "0" ? "1" : "0");
    drawEnter();
  };
  $("attach-btn").onclick = () => $("file-input").click();
  $("file-input").onchange = (e) => {
    attach([...e.target.files]);
    e.target.value = "";
  };
  $("interview-btn").onclick = toggleInterview;
  $("files-chip").onclick = switchFilesOn;
  $("ctx-meter").onclick = openContextWindow;
  $("model-select").addEventListener("change", onModelChange);
  let depth = 0;
  const light = (on) => $("view-chat").classList.toggle("drop-on", on);
  window.addEventListener("dragenter", (e) => {
    if (!e.dataTransfer?.types?.includes("Files")) return;
    depth++;
    if (composerShown()) light(true);
  });
  window.addEventListener("dragleave", () => {
    if (--depth <= 0) {
      depth = 0;
      light(false);
    }
  });
  window.addEventListener("dragover", (e) => e.dataTransfer?.types?.includes("Files") && e.preventDefault());
  window.addEventListener("drop", (e) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    depth = 0;
    light(false);
    if (composerShown()) attach([...e.dataTransfer.files]);
    else toast("Open a chat, then drop the files on it.");
  });
  // The desktop window hands its drops over as paths of this computer.
  window.__qlmDrag = async (kind, paths = []) => {
    if (kind === "enter") return light(true);
    if (kind === "leave") return light(false);
    light(false);
    if (!composerShown()) return toast("Open a chat, then drop the files on it.");
    const failed = [];
    for (const path of paths) {
      try {
        const r = await fetch(`/api/fs/file?path=${encodeURIComponent(path)}`);
        if (!r.ok) throw new Error(await failureText(r));
        attach([new File([await r.blob()], path.split(/[\\/]/).pop())]);
      } catch (e) {
        failed.push(`${path.split(/[\\/]/).pop()}: ${friendly(e)}`);
      }
    }
    if (failed.length) toast(failed.join(" "), true);
  };
  new ResizeObserver(() => document.documentElement.style.setProperty("--composer-h", $("composer").offsetHeight + "px")).observe($("composer"));
  drawEnter();
}

function drawInterview() {
  const b = $("interview-btn");
  b.classList.toggle("on", S.interview);
  b.setAttribute("aria-pressed", String(S.interview));
}

async function toggleInterview() {
  const on = !S.interview;
  S.interview = on;
  drawInterview();
  if (S.session) {
    try {
      await post(`/api/sessions/${encodeURIComponent(S.session.id)}/interview`, { on });
    } catch (e) {
      S.interview = !on;
      drawInterview();
      return toast(e, true);
    }
  }
  toast(on ? "Interview mode on: the agent will ask its questions as cards." : "Interview mode off.");
}

async function readInterview() {
  const s = S.session;
  if (!s) return;
  try {
    const answer = await api(`/api/sessions/${encodeURIComponent(s.id)}/interview`, { quiet: true });
    if (S.session?.id !== s.id) return;
    S.interview = !!answer?.on;
    drawInterview();
  } catch {}
}

let filesOn = null;

async function readFilesOn() {
  const s = S.session;
  const chip = $("files-chip");
  if (!s) return (chip.hidden = true);
  try {
    const f = await api(`/api/sessions/${encodeURIComponent(s.id)}/files-on`, { quiet: true });
    if (S.session?.id !== s.id) return;
    filesOn = f;
    chip.hidden = !f?.elsewhere;
    if (f?.elsewhere) chip.textContent = "Files: " + (f.here ? f.here_name : f.origin_name);
  } catch {
    chip.hidden = true;
  }
}

async function switchFilesOn() {
  if (!S.session || !filesOn) return;
  const toHere = !filesOn.here;
  const name = toHere ? filesOn.here_name : filesOn.origin_name;
  const yes = await ask({ title: "Whose folders", text: `Use ${name}'s folders for this chat on this device? You can switch back here at any time.`, ok: `Use ${name}'s folders` });
  if (!yes) return;
  try {
    await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: toHere ? "here" : "origin" });
    await readFilesOn();
    toast(`This chat now uses ${name}'s folders from this device.`);
  } catch (e) {
    toast(e, true);
  }
}

async function onModelChange() {
  const key = $("model-select").value;
  drawLocalityBadge(key);
  if (!S.session) {
    S.pendingModel = key ? { agent: S.agent?.slug, project: S.project?.slug ?? null, key } : null;
    return;
  }
  try {
    await post(`/api/sessions/${encodeURIComponent(S.session.id)}/model`, { model: key });
    await reloadSessions();
    renderHead();
    toast("This chat now uses the model you chose.");
  } catch (e) {
    toast(e, true);
    renderHead();
  }
}

let contextAnswer = null;

async function updateContext() {
  const meter = $("ctx-meter");
  const s = S.session;
  if (!s) return (meter.hidden = true);
  let ctx;
  try {
    ctx = await api(`/api/sessions/${encodeURIComponent(s.id)}/context`, { quiet: true });
  } catch {
    return (meter.hidden = true);
  }
  if (S.session?.id !== s.id) return;
  const m = contextMeter(ctx);
  contextAnswer = ctx;
  meter.hidden = !m;
  if (!m) return;
  meter.className = "ctx-meter" + (m.level ? " " + m.level : "");
  meter.querySelector(".ctx-bar i").style.width = m.width + "%";
  meter.querySelector(".ctx-text").textContent = m.text;
  meter.dataset.tip = m.tip;
  meter.setAttribute("aria-label", m.tip);
}

function openContextWindow() {
  const ctx = contextAnswer;
  const s = S.session;
  if (!ctx || !s) return;
  const m = contextMeter(ctx);
  const words = (n) => num(Math.round((n * 0.75) / 100) * 100);
  let html = `<p>About ${words(ctx.used)} of ${words(ctx.limit)} words (${m.pct}%).</p>`;
  if (s.model?.provider === "starter")
    html += "<p>The included starter model could hold more, but the free service caps each chat at this size; your own key under Settings › Your models lifts the cap.</p>";
  html += ctx.compact_at
    ? `<p>At ${ctx.compact_at}% the oldest part of the chat is summarised, and the model reads the summary in its place.</p>`
    : "<p>Summarising is off (Settings › Advanced); the oldest messages stop counting when the chat is full.</p>";
  if (ctx.summary?.made) html += `<p>The summary was made ${esc(ago(Number(ctx.summary.made) || Date.parse(ctx.summary.made) / 1000))}.</p>`;
  infoWindow("How full this chat is", html, null, [
    {
      label: "Summarise now",
      primary: true,
      onClick: async (body, button) => {
        button.disabled = true;
        const note = h("p", { class: "muted" }, "The model is writing the summary…");
        body.append(note);
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/compact`, {}, { loud: true });
          closeDialog($("dlg-info"));
          toast("The oldest part of this chat is summarised.");
          openSession(s, true);
        } catch (e) {
          note.className = "bad";
          note.textContent = friendly(e);
          button.disabled = false;
        }
      },
    },
  ]);
}

// ---------------------------------------------------------------- sending and the reply

function setStreaming(on) {
  S.streaming = on;
  $("send-btn").disabled = on;
  if (on) $("progress").classList.remove("on");
}

async function send() {
  const input = $("input");
  const text = input.value.trim();
  if (S.streaming || (!text && !pendingFiles.length)) return;
  if (!S.agent) return toast("Choose an agent first", true);
  setStreaming(true);
  let reply = null;
  let sendText = text;
  try {
    if (!S.session) {
      const model = $("model-select").value;
      const body = { agent: S.agent.slug, project: S.project?.slug ?? null };
      if (model) body.model = model;
      const row = await post("/api/sessions", body, { loud: true });
      S.pendingModel = null;
      S.session = row;
      S.participants = [];
      await reloadSessions();
      S.session = S.sessions.find((x) => x.id === row.id) ?? row;
      setHash(`#/c/${encodeURIComponent(row.id)}`);
      renderHead();
      renderPeople();
      followLive(row.id);
      if (S.interview) post(`/api/sessions/${encodeURIComponent(row.id)}/interview`, { on: true }, { quiet: true }).catch(() => {});
    }
    const s = S.session;
    const stored = [];
    for (const f of pendingFiles) {
      try {
        const r = await afetch(`/api/sessions/${encodeURIComponent(s.id)}/files`, {
          method: "POST",
          body: f,
          headers: { "x-filename": encodeURIComponent(f.name), "content-type": "application/octet-stream" },
        });
        if (!r.ok) throw new Error(await failureText(r));
        stored.push((await r.json()).name);
      } catch {
        toast(`upload failed: ${f.name}`, true);
        setStreaming(false);
        return;
      }
    }
    input.value = "";
    pendingFiles.length = 0;
    drawChips();
    growInput();
    const userEl = appendMessage("user", text || "(files)", "", null, { attachments: stored.map((name) => ({ name })) });
    const addressed = !$("addr-wrap").hidden ? $("addr-select").value : "";
    const invited = addressed && addressed !== S.agent.slug ? agentBySlug(addressed) : null;
    reply = appendMessage("assistant", "", "", invited, { noFooter: true });
    reply._bubble.hidden = false;
    reply._bubble.innerHTML = '<span class="thinking"><i></i><i></i><i></i></span>';
    toEnd();
    const response = await afetch(`/api/sessions/${encodeURIComponent(s.id)}/send`, {
      method: "POST",
      body: JSON.stringify({ text: sendText, attachments: stored, agent: addressed || "" }),
      headers: { "content-type": "application/json" },
    });
    if (response.status === 409) {
      let body = null;
      try {
        body = await response.json();
      } catch {}
      if (body?.away) {
        showAway(reply, userEl, body, sendText);
        return;
      }
      throw new Error(body?.error || response.statusText);
    }
    if (!response.ok) throw new Error(await failureText(response));
    await readReply(response, reply, invited, s);
  } catch (e) {
    if (reply) {
      reply.className = "msg error";
      const prior = reply._text ?? "";
      reply._bubble.hidden = false;
      reply._bubble.innerHTML = md((prior ? prior + "\n\n" : "") + "**Error:** " + friendly(e));
    } else toast(e, true);
  } finally {
    const id = S.session?.id;
    // What this window just drew is what the chat holds now: the live view redraws only for
    // what others add.
    if (id)
      try {
        S.liveStamp = liveStampOf(await api(`/api/sessions/${encodeURIComponent(id)}/live`, { quiet: true }));
      } catch {}
    setStreaming(false);
    updateContext();
    reloadSessions().then(() => renderHead());
    if (S.interview) readInterview();
    if (id && S.resendHere === id) {
      S.resendHere = null;
      setTimeout(() => {
        $("input").value = sendText;
        send();
      }, 50);
    }
    focusComposer();
  }
}

// Reads the reply's event stream into the bubble, the tool cards and the footer.
async function readReply(response, reply, invited, s) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const frames = new FrameReader();
  let bubble = reply;
  let text = "";
  let toolSince = false;
  let anyTool = false;
  let failed = false;
  let paintTimer = 0;
  const cards = new Map();
  const paint = (final) => {
    clearTimeout(paintTimer);
    paintTimer = 0;
    bubble._bubble.hidden = !text && !final;
    bubble._bubble.innerHTML = md(text) + (final ? "" : '<span class="caret"></span>');
    if (!final) {
      const caret = bubble._bubble.querySelector(".caret");
      const lastBlock = bubble._bubble.lastElementChild?.previousElementSibling;
      if (caret && lastBlock && /^(P|LI)$/.test(lastBlock.tagName)) lastBlock.append(caret);
    }
  };
  const schedule = () => {
    if (!paintTimer) paintTimer = setTimeout(() => paint(false), 40);
  };
  const handle = (ev) => {
    switch (ev.type) {
      case "text":
        if (toolSince) {
          paint(true);
          bubble = appendMessage("assistant", "", "", invited, { noFooter: true });
          text = "";
          toolSince = false;
        }
        text += ev.text ?? "";
        bubble._text = text;
        schedule();
        break;
      case "tool_call":
        paint(true);
        if (!text) bubble._bubble.hidden = true;
        cards.set(ev.id, toolCard(bubble, ev.name, ev.input, ev.id, true));
        toolSince = anyTool = true;
        break;
      case "approval":
        paint(true);
        if (!text) bubble._bubble.hidden = true;
        approvalCard(bubble, ev);
        toolSince = anyTool = true;
        break;
      case "tool_result":
        finishToolCard(cards.get(ev.id), ev.output, ev.is_error);
        break;
      case "error":
        failed = true;
        bubble.className = "msg error";
        text = (text ? text + "\n\n" : "") + "**Error:** " + friendly(ev.message);
        bubble._text = text;
        paint(true);
        break;
      case "done":
        if (ev.output_tokens != null) bubble._words = replyWords(ev.output_tokens);
        break;
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const ev of frames.push(decoder.decode(value, { stream: true }))) handle(ev);
  }
  for (const ev of frames.push(decoder.decode() + "\n\n")) handle(ev);
  paint(true);
  if (!text && !anyTool) {
    bubble._bubble.hidden = false;
    bubble._bubble.innerHTML = md("_No reply._");
  } else if (!text) bubble._bubble.hidden = true;
  setFooter(bubble, failed ? "error" : "assistant", modelKeyOf(S.sessions.find((x) => x.id === s.id) ?? s) || $("model-select").value, invited, bubble._words);
}

function showAway(reply, userEl, body, text) {
  reply.className = "msg assistant";
  reply._bubble.hidden = false;
  reply._bubble.innerHTML = "";
  const card = h("div", { class: "notice-card" }, h("div", { class: "md", html: md(body.error || "") }));
  if (!body.local_only) {
    const btns = h("div", { class: "btns" });
    const again = () => {
      reply.remove();
      userEl.remove();
      $("input").value = text;
      send();
    };
    const here = body.here_name || "this device";
    const key = modelKeyOf(S.session);
    const usable = S.models.some((m) => m.key === key);
    const cloud = S.models.find((m) => m.locality !== "local" && !m.node);
    if (usable)
      btns.append(h("button", { type: "button", class: "btn primary sm", onclick: async () => {
        try {
          await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: "here" });
          readFilesOn();
          again();
        } catch (e) {
          toast(e, true);
        }
      } }, `Carry on here with ${here}'s folders`));
    else if (cloud)
      btns.append(h("button", { type: "button", class: "btn primary sm", onclick: async () => {
        try {
          await post(`/api/sessions/${encodeURIComponent(S.session.id)}/model`, { model: cloud.key });
          await reloadSessions();
          again();
        } catch (e) {
          toast(e, true);
        }
      } }, `Answer with ${modelName(cloud)} for this chat`));
    btns.append(h("button", { type: "button", class: "btn secondary sm", onclick: () => $("model-select")._button?.click() }, "Pick a model on this device"));
    card.append(btns);
  }
  reply._bubble.append(card);
}

// ---------------------------------------------------------------- the live view

let liveTimer = 0;
let livePolling = false;

function stopLive() {
  clearInterval(liveTimer);
  liveTimer = 0;
  view()?.querySelector(".msg.live")?.remove();
}

function followLive(id) {
  stopLive();
  liveTimer = setInterval(() => pollLive(id), 2000);
}

async function pollLive(id) {
  if (S.session?.id !== id || S.streaming || document.hidden || livePolling) return;
  livePolling = true;
  try {
    const live = await api(`/api/sessions/${encodeURIComponent(id)}/live`, { quiet: true });
    if (S.session?.id !== id || S.streaming) return;
    const stamp = liveStampOf(live);
    if (stamp !== S.liveStamp) {
      const messages = await api(`/api/sessions/${encodeURIComponent(id)}/messages`, { quiet: true });
      if (S.session?.id !== id || S.streaming) return;
      renderMessages(asList(messages), true);
      S.liveStamp = stamp;
    }
    let bubble = view().querySelector(".msg.live");
    if (live.running) {
      if (!bubble) {
        bubble = appendMessage("assistant", "", "", null, { noFooter: true });
        bubble.classList.add("live");
      } else view().append(bubble);
      bubble._bubble.hidden = false;
      bubble._bubble.innerHTML = live.partial ? md(live.partial) + '<span class="caret"></span>' : '<span class="thinking"><i></i><i></i><i></i></span>';
    } else bubble?.remove();
  } catch {
    // The next tick tries again.
  } finally {
    livePolling = false;
  }
}

// ---------------------------------------------------------------- agent editor

const editor = { agent: null, picture: null, groups: null, folders: null };

async function openNewAgent() {
  let mediaOn = false;
  try {
    const media = await api("/api/media/config", { quiet: true });
    mediaOn = !!(media?.config?.image_model || media?.config?.on?.image);
  } catch {}
  const grants = ["builtin:files", "builtin:time", "builtin:browser", ...(mediaOn ? ["builtin:media"] : [])];
  fillAgentEditor(null, { name: "", role: "", tools: grants, folders: null }, "");
}

async function openEditAgent(agent, focus) {
  let prompt = "";
  try {
    prompt = await api(`/api/agents/${encodeURIComponent(agent.slug)}/prompt`, { quiet: true });
  } catch {}
  await fillAgentEditor(agent, agent.spec || {}, typeof prompt === "string" ? prompt : "");
  if (focus === "tools") {
    const wrap = $("agent-grants-wrap");
    wrap.scrollIntoView({ block: "center" });
    wrap.animate([{ background: "hsl(var(--primary) / 0.18)" }, { background: "transparent" }], { duration: 1200 });
  }
}

async function fillAgentEditor(agent, spec, prompt) {
  const dlg = $("dlg-agent");
  const form = $("agent-form");
  form.reset();
  editor.agent = agent;
  editor.picture = null;
  dlg.querySelector(".dlg-title").textContent = agent ? "Edit agent" : "New agent";
  $("agent-save").textContent = agent ? "Save" : "Create agent";
  form.name.value = spec.name ?? "";
  form.role.value = spec.role ?? "";
  form.summary.value = spec.summary ?? "";
  form.prompt.value = prompt;
  form.can_write_team_memory.checked = !!spec.can_write_team_memory;
  $("agent-locality").value = spec.locality === "local" ? "local" : "";
  const pic = $("agent-pic");
  pic.replaceWith(Object.assign(avatarEl(agent, "xl"), { id: "agent-pic" }));
  renderModelSelect($("agent-model"), spec.default_model ?? "", "App default", { localOnly: spec.locality === "local" });
  for (const r of form.querySelectorAll('input[name="desktop_mode"]')) r.checked = r.value === (spec.desktop_mode ?? "");
  const directs = $("agent-directs");
  directs.innerHTML = "";
  const others = S.agents.filter((a) => a.slug !== agent?.slug);
  if (!others.length) directs.append(h("p", { class: "muted" }, "No other agents yet. Authority is set here once there are agents to direct."));
  for (const a of others)
    directs.append(h("label", { class: "check" }, h("input", { type: "checkbox", value: a.slug, checked: (spec.directs ?? []).includes(a.slug) }), agentName(a), a.spec?.role ? h("span", { class: "muted" }, ` — ${a.spec.role}`) : null));
  openDialog(dlg);
  await renderGrants(spec.tools ?? [], spec.folders);
}

async function renderGrants(grants, folders) {
  const box = $("agent-grants");
  box.innerHTML = "";
  let groups = { builtin: [], mcp: [] };
  try {
    groups = (await api("/api/tools/groups", { quiet: true })) || groups;
  } catch {}
  const phone = S.node && /^(android|ios)$/.test(S.node.os);
  const ready = new Map((groups.builtin ?? []).map((g) => [g.group, g]));
  box.append(h("h4", {}, "Built in"));
  const built = h("div", { class: "checks" });
  for (const a of ABILITIES) {
    if (a.group === "memory") continue;
    const g = ready.get(a.group);
    let label = (phone && a.phoneName) || a.name;
    if (g && g.ready === false) label += " — " + String(g.missing || "not set up yet").toLowerCase();
    built.append(h("label", { class: "check", title: a.explain }, h("input", { type: "checkbox", name: "grant", value: "builtin:" + a.group, checked: grants.includes("builtin:" + a.group) }), label));
  }
  built.append(h("label", { class: "check", title: "Memory is on: agents keep what they learn for later chats. Tick for an agent that starts clean every time." },
    h("input", { type: "checkbox", name: "grant", value: "-builtin:memory", checked: grants.includes("-builtin:memory") }), "Turn memory off for this agent"));
  box.append(built, h("h4", {}, "Tools you added"));
  const mcp = groups.mcp ?? [];
  if (!mcp.length) box.append(h("p", { class: "muted" }, "None yet. Add one in Settings › Tools."));
  else {
    const list = h("div", { class: "checks" });
    for (const id of mcp) list.append(h("label", { class: "check" }, h("input", { type: "checkbox", name: "grant", value: "mcp:" + id, checked: grants.includes("mcp:" + id) }), id));
    box.append(list);
  }
  box.append(h("h4", {}, "Everything"), h("label", { class: "check" }, h("input", { type: "checkbox", name: "grant", value: "*", checked: grants.includes("*") }), "Everything on this computer, now and in the future"));
  editor.folders = folders;
  box.onchange = () => drawFolderRows();
  await loadSharedFolders();
  drawFolderRows();
}

async function loadSharedFolders() {
  editor.shared = [];
  try {
    editor.shared = (await api("/api/folders", { quiet: true }))?.folders ?? [];
  } catch {}
}

function tickedGrants() {
  return [...$("agent-grants").querySelectorAll('input[name="grant"]:checked')].map((b) => b.value);
}

function drawFolderRows() {
  const grants = tickedGrants();
  const files = grants.includes("builtin:files") || grants.includes("*");
  $("agent-folders-wrap").hidden = !files;
  $("agent-screen-wrap").hidden = !(grants.includes("builtin:desktop") || grants.includes("*"));
  const box = $("agent-folders");
  if (!files) return;
  const current = editor.folders;
  box.innerHTML = "";
  if (!editor.shared.length) {
    box.append(h("p", { class: "muted" }, "No folders are shared yet. Share one in Settings › Folders."));
    box.append(h("div", { class: "warn-line" }, "Files is ticked, but no folder is shared with the app yet, so this agent cannot use any files."));
    return;
  }
  const all = h("input", { type: "radio", name: "folder_mode", value: "all", checked: current == null });
  const some = h("input", { type: "radio", name: "folder_mode", value: "some", checked: current != null });
  box.append(h("label", { class: "radio" }, all, "All folders shared with the app"), h("label", { class: "radio" }, some, "Only these:"));
  const list = h("div", { class: "checks" });
  for (const f of editor.shared) list.append(h("label", { class: "check" }, h("input", { type: "checkbox", name: "folder", value: f, checked: (current ?? []).includes(f) }), f));
  box.append(list);
  const warn = h("div", { class: "warn-line" }, "Files is ticked, but no folder is chosen, so this agent cannot use any files. Tick a folder, or choose All folders shared with the app.");
  box.append(warn);
  const sync = () => {
    editor.folders = all.checked ? null : [...list.querySelectorAll("input:checked")].map((b) => b.value);
    warn.hidden = editor.folders == null || editor.folders.length > 0;
  };
  list.onchange = () => {
    some.checked = true;
    sync();
  };
  all.onchange = some.onchange = sync;
  sync();
}

function wireAgentEditor() {
  const form = $("agent-form");
  $("agent-pic-input").onchange = (e) => {
    const file = e.target.files[0];
    if (!file) return;
    editor.picture = file;
    const pic = $("agent-pic");
    pic.innerHTML = "";
    pic.append(h("img", { alt: "", src: URL.createObjectURL(file) }));
  };
  $("agent-locality").onchange = () => {
    const local = $("agent-locality").value === "local";
    const select = $("agent-model");
    let keep = select.value;
    if (local && keep && S.models.find((m) => m.key === keep)?.locality !== "local") keep = "";
    renderModelSelect(select, keep, "App default", { localOnly: local });
  };
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!form.name.value.trim()) return form.name.reportValidity();
    const agent = editor.agent;
    const old = agent?.spec ?? {};
    const grants = tickedGrants();
    const spec = {
      ...old,
      name: form.name.value.trim(),
      role: form.role.value.trim(),
      default_model: $("agent-model").value || null,
      allowed_models: old.allowed_models ?? [],
      locality: $("agent-locality").value || null,
      tools: grants,
      folders: grants.includes("builtin:files") || grants.includes("*") ? editor.folders ?? null : old.folders ?? null,
      can_write_team_memory: form.can_write_team_memory.checked,
      can_read_team_memory: true,
      voice: old.voice ?? null,
      directs: [...$("agent-directs").querySelectorAll("input:checked")].map((b) => b.value),
      summary: form.summary.value.trim(),
      desktop_mode: form.querySelector('input[name="desktop_mode"]:checked')?.value || null,
      office: old.office ?? null,
    };
    const prompt = form.prompt.value;
    try {
      let slug = agent?.slug;
      if (agent) {
        await api(`/api/agents/${encodeURIComponent(slug)}`, { method: "PUT", body: JSON.stringify(spec), loud: true });
        await api(`/api/agents/${encodeURIComponent(slug)}/prompt`, { method: "POST", body: prompt, headers: { "content-type": "text/plain" }, loud: true });
      } else {
        slug = (await post("/api/agents", { slug: spec.name, spec, prompt: prompt || null }, { loud: true }))?.slug;
      }
      if (editor.picture && slug)
        await api(`/api/agents/${encodeURIComponent(slug)}/avatar`, { method: "POST", body: editor.picture, headers: { "content-type": editor.picture.type }, loud: true });
      closeDialog($("dlg-agent"));
      await reloadEverything();
      toast(agent ? "Agent saved" : `${spec.name} is ready`);
      const saved = agentBySlug(slug);
      if (saved) selectAgent(saved);
    } catch (err) {
      toast(err, true);
    }
  });
}

// ---------------------------------------------------------------- start

async function start() {
  hydrateIcons();
  wireDialogs();
  wireInvalidFields();
  wireSavingButtons();
  wireTips();
  wireFrame();
  wireModelPicker();
  wireComposer();
  wireFollow();
  wireAgentEditor();
  wireScrollHints();
  growInput();

  const params = new URLSearchParams(location.search);
  if (!HOSTED && params.has("key")) {
    store.set("qlm.key", params.get("key"));
    history.replaceState(null, "", location.pathname + location.hash);
  }
  if (HOSTED && params.get("node")) {
    store.set("qlm.api", params.get("node").replace(/\/$/, ""));
    store.del("qlm.tunnel");
  }
  const look = params.get("appearance");
  applyAppearance(look === "light" || look === "dark" ? look : document.documentElement.classList.contains("light") ? "light" : "dark");

  $("agent-switch").onclick = (e) => {
    e.stopPropagation();
    toggleAgentMenu();
  };
  $("more-btn").onclick = (e) => {
    e.stopPropagation();
    toggleMoreMenu();
  };
  $("new-chat").onclick = () => (S.agent ? newChat() : toast("Choose an agent first", true));
  document.addEventListener("pointerdown", (e) => {
    if (!e.target.closest?.(".agent-switch-wrap")) toggleAgentMenu(false);
    if (!e.target.closest?.(".menu-wrap")) toggleMoreMenu(false);
    if (bigCard && !bigCard.contains(e.target)) closeBigCard();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    toggleAgentMenu(false);
    toggleMoreMenu(false);
    closeBigCard();
  });
  window.addEventListener("hashchange", () => {
    const own = ownHash !== null && location.hash === ownHash;
    ownHash = null;
    if (!own) route();
  });
  document.addEventListener("visibilitychange", () => !document.hidden && watchChanges());
  wireOutsideLinks();

  renderAgentSwitch();
  renderChatList();
  renderHead();
  showView("home");

  for (let attempt = 0; ; attempt++) {
    try {
      await loadAll();
      break;
    } catch (e) {
      // Only a node that is not answering yet is waited for; an answer that refuses is final.
      const starting = !e.status || e.status >= 500;
      if (attempt >= 20 || !starting) {
        setNodeDot("bad");
        S.loadError = "The app on this device is not answering: " + friendly(e);
        showHome();
        return;
      }
      setNodeDot("off");
      S.loadError = null;
      S.loadingAgents = true;
      showHome();
      await sleep(3000);
    }
  }
  renderAgentSwitch();
  showHome();
  try {
    S.account = await api("/api/account", { quiet: true });
  } catch {
    S.account = null;
  }
  renderAgentGrid();
  // FIXME: the sign-in dialog, the approval wait, account events, the update check and the link
  // prompt join the start with their screens.
  if (location.hash.length > 2) await route();
  else {
    const last = agentBySlug(store.get("qlm.agent"));
    if (last) await selectAgent(last);
  }
}

function wireOutsideLinks() {
  if (HOSTED) return;
  document.addEventListener("click", async (e) => {
    const a = e.target.closest?.("a[href]");
    if (!a || e.button !== 0 || e.defaultPrevented) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch {
      return;
    }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    if (url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.origin === location.origin) return;
    e.preventDefault();
    if (S.node && /^(android|ios)$/.test(S.node.os)) {
      location.href = url.href;
      return;
    }
    try {
      const r = await fetch("/api/open-url", { method: "POST", headers: authHeaders({ "content-type": "application/json" }), body: JSON.stringify({ url: url.href }) });
      if (!r.ok) throw new Error();
    } catch {
      window.open(url.href, "_blank", "noopener");
    }
  });
}

if (HAS_PAGE) {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
