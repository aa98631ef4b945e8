// Who the app is, and the fixed tables its wording reads.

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

// Built-in abilities as the node describes its tool groups (the "builtin" list of
// GET /api/tools/groups): group, name, one-line explanation, phone wording where it differs.
// Empty until the node has answered; learnAbilities fills it in place.
export const ABILITIES = [];

export function learnAbilities(groups) {
  if (!Array.isArray(groups)) return;
  const described = groups.filter((g) => g?.group && g.name).map((g) => ({ group: g.group, name: g.name, explain: g.explain ?? "", phoneName: g.phone_name }));
  ABILITIES.splice(0, ABILITIES.length, ...described);
}
