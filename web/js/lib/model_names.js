// Model names: readable names of model ids and files, and the model menu's groups.

import { ACRONYMS, PROVIDER_LABELS, STARTER_NAMES } from "./identity.js";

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
