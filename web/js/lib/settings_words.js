// The settings window's table of pages, its search, and the words of its small pages.

import { plural, sentence } from "./wording.js";

// key, rail title, rail group; "sub" pages live under Advanced and are not in the rail.
export const SETTINGS_PAGES = [
  ["account", "You", "Account"],
  ["computers", "Your devices", "Account"],
  ["backup", "Backup", "Account"],
  ["models", "Your models", "Models"],
  ["local", "Local models", "Models"],
  ["media", "Picture, video, music", "Models"],
  ["training", "Training", "Models"],
  ["mcp", "Tools", "Capabilities"],
  ["skills", "Skills", "Capabilities"],
  ["email", "Email", "Capabilities"],
  ["calendar", "Calendar", "Capabilities"],
  ["triggers", "Automations", "Capabilities"],
  ["voice", "Voice", "Capabilities"],
  ["phone", "Phone", "Capabilities"],
  ["office", "RO Zezozo", "Capabilities"],
  ["team", "Agents", "Team"],
  ["trash", "Recently deleted", "Team"],
  ["folders", "Folders", "This computer"],
  ["node", "Display & install", "This computer"],
  ["storage", "Storage", "This computer"],
  ["advanced", "Advanced", "This computer"],
  ["access", "Connection details", "sub"],
  ["engines", "Background programs", "sub"],
  ["manual", "Manual", "Help"],
  ["about", "About", "Help"],
].map(([key, title, group]) => ({ key, title, group }));

export const RAIL_GROUPS = ["Account", "Models", "Capabilities", "Team", "This computer", "Help"];

// Pages that only work on a computer.
export const COMPUTER_ONLY = new Set(["advanced", "engines", "access"]);

export const settingsTitle = (key) => SETTINGS_PAGES.find((p) => p.key === key)?.title ?? "Settings";

export const SETTINGS_PAGE_NAMES = {
  ...Object.fromEntries(SETTINGS_PAGES.map((p) => [p.key, p.title])),
  access: "Advanced › Connection details",
  engines: "Advanced › Background programs",
  sync: "Other computers",
};

export const linkText = (key) => `Settings › ${SETTINGS_PAGE_NAMES[key] ?? settingsTitle(key)}`;

export const SETTINGS_WORDS = {
  account: "name email password two-step sign-in delete account usage sharing privacy",
  computers: "devices computers phone approve sign-ins rename sign out this device",
  backup: "backup restore folder schedule copy",
  models: "models keys cloud service anthropic openai groq default model first choice",
  local: "download model runner memory fits get models remove",
  media: "pictures images video music engine download cloud",
  training: "train fine-tune lessons dataset",
  mcp: "tools abilities desktop control files browser memory connect app tools and servers connect an app",
  skills: "skills instructions",
  email: "email mailbox gmail imap",
  calendar: "calendar caldav google calendar",
  triggers: "automations schedule cron watch folder webhook",
  voice: "voice speech microphone read aloud hearing speaking",
  phone: "phone calls texts carrier line",
  office: "ro zezozo headset",
  team: "agents authority picture edit agent new agent",
  trash: "recently deleted restore",
  node: "display text size night day look install update",
  storage: "disk space storage",
  folders: "folders share files",
  advanced: "advanced connection address access key background programs long chats summarise",
  about: "about version manual",
  manual: "manual help",
};

// "Find a setting": the keys of at most 8 pages whose title or words hold the typed text.
// `shown` says which pages this copy has; a phone never offers the computer-only pages.
export function findSettings(query, { phone = false, shown = () => true } = {}) {
  const q = String(query ?? "").trim().toLowerCase();
  if (!q) return [];
  return SETTINGS_PAGES.filter((p) => shown(p.key) && !(phone && COMPUTER_ONLY.has(p.key)))
    .filter((p) => p.title.toLowerCase().includes(q) || (SETTINGS_WORDS[p.key] ?? "").includes(q))
    .slice(0, 8)
    .map((p) => p.key);
}

// Whether a field holds typed changes that leaving would lose.
export function typedChange(el) {
  if (el.disabled || el.readOnly || el.dataset?.selfSaving != null) return false;
  if (el.tagName === "TEXTAREA") return el.value !== el.defaultValue;
  if (el.tagName !== "INPUT") return false;
  if (/^(search|file|hidden|checkbox|radio|button|submit|reset|range|color)$/.test(el.type)) return false;
  return el.value !== el.defaultValue;
}

export const leaveQuestion = (title) => `You typed changes in ${title} that are not saved. Leave without saving them?`;

export const slowPageLine = (title, ms) => `Settings › ${title} took ${(ms / 1000).toFixed(1)} s to show`;

// ---------------------------------------------------------------- recently deleted

const TRASH_BADGES = { agent: "Agent", project: "Project", chat: "Chat" };
export const trashBadge = (kind) => TRASH_BADGES[kind] ?? "Item";

// The rows in order: each deleted agent followed by the items that belong to it (indented),
// then the items whose agent was not deleted.
export function trashRows(items) {
  const bySlug = new Map(items.filter((i) => i.kind === "agent").map((a) => [a.agent || a.name, a]));
  const under = new Map();
  const rows = [];
  for (const item of items) {
    if (item.kind === "agent") continue;
    const owner = bySlug.get(item.agent);
    if (owner) {
      if (!under.has(owner.id)) under.set(owner.id, []);
      under.get(owner.id).push(item);
    }
  }
  for (const item of items) {
    if (item.kind === "agent") {
      const children = under.get(item.id) ?? [];
      rows.push({ item, children, depth: 0 });
      for (const child of children) rows.push({ item: child, children: [], depth: 1 });
    } else if (!bySlug.has(item.agent)) rows.push({ item, children: [], depth: 0 });
  }
  return rows;
}

export function trashLine(item, { children = 0, nowMs = Date.now() } = {}) {
  const days = Math.round((nowMs - Number(item.deleted_at ?? nowMs)) / 86400000);
  const when = days <= 0 ? "deleted today" : days === 1 ? "deleted yesterday" : `deleted ${days} days ago`;
  let line = `${trashBadge(item.kind)} · ${when} · ${plural(Math.max(0, item.days_left ?? 0), "day")} left`;
  const summary = String(item.summary ?? "").trim().replace(/\.$/, "");
  if (summary && !summary.includes(item.name)) line += ` · ${summary}`;
  if (children) line += ` · with ${plural(children, "item")} deleted earlier, below`;
  return line;
}

// ---------------------------------------------------------------- versions and folders

// An installed runtime part's version in words.
export function versionWords(part) {
  const v = String(part?.version ?? "").trim();
  if (!v) return "Installed.";
  let m = /^b(\d+)(?:[\s_-]+([a-z]+))?$/i.exec(v);
  if (m) {
    const how = { vulkan: ", which uses the graphics card when there is one", cuda: ", which uses the NVIDIA card", cpu: ", which uses the processor" }[m[2]?.toLowerCase()] ?? "";
    return `Build ${m[1]}${how}.`;
  }
  m = /^torch[\s-]*v?(\d[\w.]*?)(?:\+(cu\d+|cpu|rocm[\d.]+))?(?:[\s_-]+(cpu|cuda|gpu))?$/i.exec(v);
  if (m) {
    const nvidia = /^cu\d/i.test(m[2] ?? "") || /^(cuda|gpu)$/i.test(m[3] ?? "");
    let words = `PyTorch ${m[1]}${nvidia ? " with NVIDIA support" : ""}.`;
    if (/^cpu$/i.test(m[3] ?? "")) words += " It runs on the processor here.";
    else if (nvidia) words += " It uses the NVIDIA card.";
    return words;
  }
  if (/^v?\d/i.test(v)) return `Version ${v.replace(/^v/i, "")}.`;
  return sentence(v);
}

// A path as the person reads it: the home folder as "~".
export function folderWords(path, home) {
  const p = String(path ?? "");
  const base = String(home ?? "").replace(/[\\/]+$/, "");
  if (base && (p === base || p.startsWith(base + "/") || p.startsWith(base + "\\"))) return "~" + p.slice(base.length);
  return p;
}

// The separator a folder's path uses, and a child's path.
export const separatorOf = (path) => (path.includes("\\") && !path.includes("/") ? "\\" : "/");
export const childPath = (path, name) => {
  const sep = separatorOf(path);
  return path.replace(/[\\/]+$/, "") + sep + name;
};

// "Robin's folder", "James' folder", or "Your folder".
export function folderOwner(name) {
  const n = String(name ?? "").trim();
  if (!n) return "Your folder";
  return /s$/i.test(n) ? `${n}' folder` : `${n}'s folder`;
}

// The settings snippet a program takes to reach this computer's tool server.
export function mcpSnippet(url, key) {
  return JSON.stringify({ mcpServers: { quillmere: { url, headers: { Authorization: "Bearer " + key } } } }, null, 2);
}

// Environment lines split at their first "="; lines without a name are dropped.
export function envLines(text) {
  const env = {};
  for (const line of String(text ?? "").split("\n")) {
    const at = line.indexOf("=");
    if (at <= 0) continue;
    const name = line.slice(0, at).trim();
    if (name) env[name] = line.slice(at + 1);
  }
  return env;
}

export const envText = (env) => Object.entries(env ?? {}).map(([k, v]) => `${k}=${v}`).join("\n");

// A pasted start command split into words as a POSIX shell splits them, without running or
// expanding anything: quotes group, a backslash keeps the next character, and leading NAME=value
// words are settings for the program. Gives {words, env} or {error}.
export function shellWords(line) {
  const text = String(line ?? "");
  const words = [];
  let word = null;
  let quote = null;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote === "'") {
      if (c === "'") quote = null;
      else word += c;
    } else if (quote === '"') {
      if (c === '"') quote = null;
      else if (c === "\\" && i + 1 < text.length && '$`"\\\n'.includes(text[i + 1])) {
        if (text[++i] !== "\n") word += text[i];
      } else word += c;
    } else if (c === "\\") {
      if (i + 1 >= text.length) return { error: "The command ends with a backslash." };
      if (text[++i] !== "\n") word = (word ?? "") + text[i];
    } else if (c === "'" || c === '"') {
      quote = c;
      word ??= "";
    } else if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else if (c === "#" && word === null) {
      break;
    } else if ("|&;<>()".includes(c)) {
      return { error: `The command holds ${c}, which only a shell understands. Paste one program and its arguments.` };
    } else word = (word ?? "") + c;
  }
  if (quote) return { error: `A ${quote === "'" ? "single" : "double"} quote is not closed.` };
  if (word !== null) words.push(word);
  const env = {};
  while (words.length > 1 && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) {
    const [name, ...rest] = words.shift().split("=");
    env[name] = rest.join("=");
  }
  return { words, env };
}

// One word written so that shellWords reads it back unchanged.
export const shellQuote = (word) => (/^[\w@%+=:,./~-]+$/.test(word) ? word : `'${String(word).replace(/'/g, "'\\''")}'`);
