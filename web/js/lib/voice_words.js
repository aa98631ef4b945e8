// Voice: why the microphone failed, the engines of hearing and speaking, the hearing model for a
// computer, the saved speech record and the voice menus' entries.

import { plural, sentence } from "./wording.js";

const MIC_REASONS = [
  [["NotAllowedError", "SecurityError"], "The microphone was refused. If the computer asked, allow it. In a web browser, use the microphone symbol in the address bar to allow it for this page, then try again."],
  [["NotFoundError", "OverconstrainedError"], "No microphone was found. Plug one in or switch it on in the computer's sound settings, then try again."],
  [["NotReadableError", "AbortError"], "The microphone is in use by another program or could not be started. Close the other program, then try again."],
];

export function micReason(error) {
  const found = MIC_REASONS.find(([names]) => names.includes(error?.name));
  if (found) return found[1];
  return error?.message ? sentence(error.message) : "The microphone could not be opened.";
}

// Whether a recording is worth sending, or the notice that says why not: null when it is.
export const NO_VOICE_HEARD = "Voice mode heard nothing, so it stopped listening. Press the microphone to talk again.";
export const NO_SOUND = ["The microphone recorded no sound", "The recording ran but nothing came through. Check that the right microphone is chosen and not muted in this computer's sound settings, then try again."];

export function recordingVerdict({ ms, bytes, peak, voiceMode, heardVoice }) {
  if (voiceMode && !heardVoice) return { notice: NO_VOICE_HEARD };
  if (ms < 400 || bytes < 1000) return { short: true };
  if (peak < 0.002) return { silent: true };
  return null;
}

// The end-of-speech rule of voice mode, fed one level a frame; says "stop" when the person has
// finished or never began.
export function speechEnd() {
  let floor = 0.004;
  let heard = false;
  let lastVoice = 0;
  return {
    get heard() {
      return heard;
    },
    feed(level, atMs) {
      if (atMs < 600) floor = Math.max(floor, 1.8 * level);
      else if (level > Math.max(0.012, floor)) {
        heard = true;
        lastVoice = atMs;
      }
      if (heard && atMs - lastVoice >= 2000) return "stop";
      if (!heard && atMs >= 12000) return "stop";
      return null;
    },
  };
}

// The hearing model for this computer: graphics memory first, then memory.
export function hearingModelFor(hw) {
  if ((hw?.gpu_gb ?? 0) >= 6) return "medium";
  if ((hw?.ram_gb ?? 0) >= 12) return "small";
  if ((hw?.ram_gb ?? 0) >= 6) return "base";
  return "tiny";
}

export const HEARING_ENGINES = [
  ["engine", "On this computer (installed by the app)"],
  ["openai-compat", "A speech service (OpenAI-compatible)"],
  ["deepgram", "Deepgram (by API key)"],
  ["google", "Google Cloud (by API key)"],
  ["azure", "Microsoft Azure (by key and region)"],
];
export const TINKER_ENGINES = [
  ["whisper-server", "A whisper.cpp server you run"],
  ["command", "A command on this computer"],
];
export const SPEAKING_ENGINES = [
  ["engine", "On this computer (installed by the app)"],
  ["openai-compat", "A speech service (OpenAI-compatible)"],
  ["elevenlabs", "ElevenLabs (paid, by API key)"],
  ["deepgram", "Deepgram (by API key)"],
  ["cartesia", "Cartesia (by API key)"],
  ["google", "Google Cloud (by API key)"],
  ["azure", "Microsoft Azure (by key and region)"],
];
const PHONE_REFUSED = new Set(["engine", "whisper-server", "command"]);

// The engine shown for a stored kind: the default when none, "openai-compat" for what a phone lacks.
export function shownEngine(kind, phone) {
  if (!kind) return phone ? "openai-compat" : "engine";
  return phone && PHONE_REFUSED.has(kind) ? "openai-compat" : kind;
}

export const SPEECH_SERVICES = {
  groq: { name: "Groq", url: "https://api.groq.com/openai/v1", stt: "whisper-large-v3-turbo", tts: "canopylabs/orpheus-v1-english", voice: "troy" },
  openai: { name: "OpenAI", url: "https://api.openai.com/v1", stt: "gpt-4o-mini-transcribe", tts: "gpt-4o-mini-tts", voice: "alloy" },
};
export const STT_MODEL_HINTS = ["whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe"];
export const TTS_MODEL_HINTS = ["tts-1", "tts-1-hd", "gpt-4o-mini-tts"];

// Which service an address belongs to, or "other".
export function serviceOf(url) {
  const found = Object.entries(SPEECH_SERVICES).find(([, s]) => url && String(url).replace(/\/+$/, "") === s.url);
  return found ? found[0] : "other";
}

// The fields a service fills in: its address and models, and its voice only over none or another
// service's own.
export function serviceFill(service, voice) {
  const s = SPEECH_SERVICES[service];
  if (!s) return null;
  const known = !voice || Object.values(SPEECH_SERVICES).some((x) => x.voice === voice);
  return { url: s.url, stt: s.stt, tts: s.tts, voice: known ? s.voice : voice };
}

const blank = (v) => {
  const t = String(v ?? "").trim();
  return t ? t : null;
};

// The saved record from the form's fields (`f`), the stored record (`stored`) and, for services
// connected under Your models, the key names they use (`connected`: {stt, tts}).
// f: {stt_kind, stt_address, stt_model, stt_accuracy, stt_language, stt_region, stt_server, stt_command,
//     stt_key, tts_kind, tts_address, tts_model, tts_region, tts_voice, tts_default_voice, tts_key, on_node}
export function buildConfig(f, stored = {}, connected = {}) {
  const stt = f.stt_kind;
  const tts = f.tts_kind;
  const sttUrl = { "openai-compat": f.stt_address, "whisper-server": f.stt_server, azure: f.stt_region, deepgram: null, google: null };
  const sttModel = { engine: f.stt_accuracy, "openai-compat": blank(f.stt_model) ?? "whisper-1", google: f.stt_language, azure: f.stt_language, deepgram: null };
  const ttsUrl = { "openai-compat": f.tts_address, azure: f.tts_region, deepgram: null, cartesia: null, google: null, elevenlabs: null };
  const ttsModel = { "openai-compat": f.tts_model, elevenlabs: f.tts_model, cartesia: f.tts_model, deepgram: null, google: null, azure: null };
  const secret = (kind, typed, storedValue, keyName) =>
    kind === "openai-compat" && !blank(typed) && keyName ? `secret:${keyName}` : blank(storedValue);
  return {
    stt_kind: blank(stt),
    stt_url: blank(stt in sttUrl ? sttUrl[stt] : stored.stt_url),
    stt_model: blank(stt in sttModel ? sttModel[stt] : stored.stt_model),
    stt_command: blank(f.stt_command),
    stt_secret: secret(stt, f.stt_key, stored.stt_secret, connected.stt),
    tts_kind: blank(tts),
    tts_url: blank(tts in ttsUrl ? ttsUrl[tts] : stored.tts_url),
    tts_model: blank(tts in ttsModel ? ttsModel[tts] : stored.tts_model),
    tts_voice: blank(tts === "engine" ? f.tts_default_voice : f.tts_voice),
    tts_secret: secret(tts, f.tts_key, stored.tts_secret, connected.tts),
    on_node: blank(f.on_node),
  };
}

// The badge of hearing or speaking: the own engine ready or not; a service set up or not.
export function engineBadge(kind, { ready, address, command, key, hasKey }) {
  if (kind === "engine") return ready ? ["READY", "ok"] : ["INSTALLS ON FIRST USE", "neutral"];
  const set = kind === "command" ? !!blank(command) : kind === "elevenlabs" ? !!(blank(key) || hasKey) : !!blank(address) || ["deepgram", "google", "cartesia"].includes(kind) && !!(blank(key) || hasKey);
  return set ? ["SET UP", "ok"] : ["NEEDS ITS DETAILS", "warn"];
}

// The note under the service's voices.
export function voicesNote(count, elevenlabs) {
  const line = count ? `${plural(count, "voice", "voices")}. Picking one fills in the Voice field; press Save to keep it.` : "The service listed no voices.";
  return elevenlabs ? `${line} The ElevenLabs key needs Text to Speech (Access), Voices (Read) and Models (Access). Your own voices are listed first.` : line;
}

// A voice menu's entries [id, name]: "Default voice" with the default's name, the voices, and a
// chosen voice that is not listed under its own id.
export function voiceMenu(voices, chosen, defaultName) {
  const list = [["", defaultName ? `Default voice (${defaultName})` : "Default voice"], ...voices.map((v) => [v.id, v.name ?? v.label ?? v.id])];
  if (chosen && !voices.some((v) => v.id === chosen)) list.push([chosen, chosen]);
  return list;
}

// What an agent says to show its voice.
export const playLine = (name) => `Hello, I'm ${name || "your agent"}. This is how I sound.`;
