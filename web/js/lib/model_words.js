// Words of the model pages: cloud services, download progress, room on the drive, packing codes,
// fit on this computer and a library model's facts.

import { fmtBytes, gb } from "./wording.js";

// ---------------------------------------------------------------- cloud services

export const PROVIDER_PRESETS = [
  { key: "anthropic", name: "Anthropic (Claude)", menu: "Anthropic (Claude)", kind: "anthropic", base: "https://api.anthropic.com" },
  { key: "openai", name: "OpenAI (ChatGPT)", menu: "OpenAI", kind: "openai_compat", base: "https://api.openai.com/v1" },
  { key: "gemini", name: "Google Gemini", menu: "Google Gemini", kind: "openai_compat", base: "https://generativelanguage.googleapis.com/v1beta/openai" },
  { key: "groq", name: "Groq", menu: "Groq (fast, free tier)", kind: "openai_compat", base: "https://api.groq.com/openai/v1" },
  { key: "openrouter", name: "OpenRouter", menu: "OpenRouter (many models, one key)", kind: "openai_compat", base: "https://openrouter.ai/api/v1" },
  { key: "xai", name: "xAI (Grok)", menu: "xAI (Grok)", kind: "openai_compat", base: "https://api.x.ai/v1" },
  { key: "deepseek", name: "DeepSeek", menu: "DeepSeek", kind: "openai_compat", base: "https://api.deepseek.com/v1" },
  { key: "mistral", name: "Mistral", menu: "Mistral", kind: "openai_compat", base: "https://api.mistral.ai/v1" },
  { key: "together", name: "Together AI", menu: "Together AI", kind: "openai_compat", base: "https://api.together.ai/v1" },
  { key: "perplexity", name: "Perplexity", menu: "Perplexity (web search built in)", kind: "openai_compat", base: "https://api.perplexity.ai", models: ["sonar", "sonar-pro", "sonar-reasoning", "sonar-reasoning-pro"] },
  { key: "custom", name: "Other services", menu: "Something else (OpenAI-compatible)", kind: "openai_compat", base: "" },
];

const TOGETHER_OLD = "https://api.together.xyz";

const bare = (url) => String(url ?? "").trim().replace(/\/+$/, "").replace(/\/v1$/, "").replace(/\/+$/, "").toLowerCase();

// Which preset a saved provider belongs to.
export function serviceOf(id, p) {
  if (id === "starter") return "starter";
  if (p?.service && PROVIDER_PRESETS.some((x) => x.key === p.service && x.key !== "custom")) return p.service;
  if (p?.kind === "anthropic" && (!p.base_url || bare(p.base_url) === bare(PROVIDER_PRESETS[0].base))) return "anthropic";
  const base = bare(p?.base_url);
  if (!base) return "custom";
  const preset = PROVIDER_PRESETS.find((x) => x.base && bare(x.base) === base);
  if (preset) return preset.key;
  if (base === bare(TOGETHER_OLD)) return "together";
  return "custom";
}

export const presetOf = (key) => PROVIDER_PRESETS.find((p) => p.key === key);

// ---------------------------------------------------------------- downloads

// The whole percentage received, at most 100; null when neither total nor size is known.
export function dlPct(job, size) {
  const total = job?.total || size;
  if (!total || job?.completed == null) return null;
  return Math.min(100, Math.floor((job.completed / total) * 100));
}

export function dlText(job, size) {
  const parts = [];
  if (job?.completed != null) {
    let amount = fmtBytes(job.completed);
    const total = job.total || size;
    if (total) amount += " of " + (job.approx ? "about " : "") + fmtBytes(total);
    parts.push(amount);
  }
  const pct = dlPct(job, size);
  if (pct != null) parts.push(pct + "%");
  if (job?.speed) parts.push(fmtBytes(job.speed) + "/s");
  return parts.join(" · ");
}

const TEN_GIB = 10 * 1024 ** 3;

// Whether a download has room: null when it does, else the question or refusal to show.
// The node answers 0 free bytes where it does not measure the drive: that is not known, not full.
export function roomVerdict(bytes, free) {
  if (bytes == null || !free) return null;
  if (bytes > free)
    return { refuse: true, title: "Not enough room", text: `This download is ${fmtBytes(bytes)} and ${fmtBytes(free)} is free on the drive. Free some space first; Settings › Storage shows what the app keeps.` };
  if (free - bytes < TEN_GIB)
    return { ask: true, title: "Little room left", text: `This download is ${fmtBytes(bytes)} and would leave ${fmtBytes(free - bytes)} free on the drive; the app likes to keep 10 GB free. Settings › Storage shows what the app keeps.` };
  return null;
}

// ---------------------------------------------------------------- local models

export const FIT = {
  gpu: { badge: "FITS", look: "ok", words: "Runs entirely on your graphics card: the quickest way." },
  moe: { badge: "FITS: CARD + MEMORY", look: "ok", words: "A mixture model: only a small part of it works on each word. That part runs on the graphics card and the rest waits in memory, so it stays quick." },
  split: { badge: "FITS: SLOWER", look: "neutral", words: "Bigger than the graphics card. The rest runs from memory, which works but makes replies come slower." },
  ram: { badge: "FITS: SLOW HERE", look: "neutral", words: "No separate graphics card to use here, so it runs on the processor and memory (shared graphics counts as memory). Fine for small models; slow for big ones." },
  tight: { badge: "TOO BIG", look: "warn", words: "Needs more graphics and system memory than this computer has." },
};
export const fitOf = (fit) => FIT[fit] ?? FIT.tight;

export const CAP_ICONS = [
  ["vision", "Pictures", "Sees pictures and screenshots"],
  ["tools", "Tools", "Uses tools: files, the web, your apps"],
  ["thinking", "Reasons first", "Thinks step by step before it answers"],
  ["code", "Code", "Made for writing and fixing code"],
  ["long", "Long chats", "Keeps long documents and long chats in mind"],
  ["moe", "Quick for its size", "A mixture model: only a small part works on each word, so it runs quicker than its size suggests"],
].map(([fact, short, long]) => ({ fact, short, long }));

const QUAL = [
  [/^(IQ1|Q1|IQ2|Q2)$/, "lowest quality"],
  [/^(IQ3|Q3)$/, "lower quality"],
  [/^(IQ4|Q4)$/, "good balance of size and quality"],
  [/^Q5$/, "higher quality"],
  [/^(Q6|Q8)$/, "near full quality"],
  [/^(F16|BF16|F32)$/, "full quality, very large"],
];

// The packing code of a model file ("Q4_K_M"), or null.
export function quantOf(file) {
  const m = /[-_.](?:UD-)?((?:IQ|Q)\d[A-Z0-9_]*|BF16|F16|F32)(?=[-.]|$)/i.exec(String(file ?? ""));
  return m ? m[1].toUpperCase() : null;
}

export function qualityWords(code) {
  if (!code) return null;
  const head = /^(I?Q\d)/.exec(code)?.[1] ?? code;
  return QUAL.find(([re]) => re.test(head))?.[1] ?? null;
}

// The row of a library model's sizes marked recommended: the first that fits with Q4_K_M, else
// Q4_K_S, else Q5_K_M, else the first that fits.
export function recommendedFile(files) {
  const fits = files.filter((f) => f.fit && f.fit !== "tight");
  for (const code of ["Q4_K_M", "Q4_K_S", "Q5_K_M"]) {
    const hit = fits.find((f) => quantOf(f.file) === code);
    if (hit) return hit;
  }
  return fits[0] ?? null;
}

// How much memory this computer can give a model, in GB: 85% of a separate card of at least
// 3 GB, and 70% of the memory.
export function memoryForModel(hardware) {
  const gpu = hardware?.gpu;
  const card = gpu && !gpu.integrated && gpu.vram_mb >= 3072 ? 0.85 * gpu.vram_mb : 0;
  return Math.round(((card + 0.7 * (hardware?.ram_mb ?? 0)) / 1024) * 10) / 10;
}

export function tooBigSentence(entry, hardware) {
  const need = gb(1.15 * (entry.size_bytes ?? 0));
  const ram = ((hardware?.ram_mb ?? 0) / 1024).toFixed(1) + " GB";
  return `It needs about ${need} of memory. This computer can give a model about ${memoryForModel(hardware).toFixed(1)} GB, because the rest of its ${ram} stays free for everything else.`;
}

// The facts note of a library model.
export function cardNote(card, fitWords) {
  if (!card) return "";
  const out = [];
  if (card.maker) out.push(`Made by ${card.maker}${card.packager ? `, packaged by ${card.packager}` : ""}.`);
  const good = ["conversation"];
  if (card.tools) good.push("using tools");
  if (card.thinking) good.push("thinking step by step");
  if (card.code) good.push("code");
  if (card.vision) good.push("pictures");
  if (card.long) good.push("long documents");
  out.push(`Good at: ${good.join(", ")}.`);
  if (card.params) {
    const billions = card.params / 1e9;
    const figure = card.params < 10e9 ? billions.toFixed(1) : String(Math.round(billions));
    out.push(`${figure} billion parameters${card.moe ? ", with only a small part at work on each word" : ""}.`);
  }
  if (card.context) out.push(`Holds about ${Math.round((card.context * 0.75) / 1000)} thousand words of conversation at once.`);
  if (fitWords) out.push(`On this computer: ${fitWords}`);
  return out.join(" ");
}

export function licenceWords(licence) {
  const l = String(licence ?? "").trim();
  const low = l.toLowerCase();
  if (!l) return "";
  if (low.startsWith("llama")) return "Llama community licence";
  if (low.includes("apache")) return "Apache 2.0 licence";
  if (low === "mit" || low.includes("mit licen")) return "MIT licence";
  if (low.includes("gemma")) return "Gemma licence";
  return l + " licence";
}

// The lines of "name value" settings, each split at its first whitespace; a line without any is
// dropped.
export function settingLines(text) {
  return String(text ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean)
    .map((line) => /^(\S+)\s+(.+)$/.exec(line))
    .filter(Boolean)
    .map((m) => [m[1], m[2]]);
}

// Ollama's stored parameters as "name value" lines, whether it gives them as text or as an object.
export function parameterText(parameters) {
  if (!parameters) return "";
  if (typeof parameters === "string") return parameters.split("\n").map((l) => l.trim().replace(/\s+/, " ")).filter(Boolean).join("\n");
  return Object.entries(parameters).flatMap(([k, v]) => (Array.isArray(v) ? v : [v]).map((x) => `${k} ${typeof x === "string" ? x : JSON.stringify(x)}`)).join("\n");
}
