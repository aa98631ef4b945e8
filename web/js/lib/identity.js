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
