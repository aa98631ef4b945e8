// Voice's words and rules: why the microphone failed, which recordings are sent, the hearing model
// for a computer, the engines a phone offers, the services' fills and the saved speech record.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as V from "../../web/js/lib/voice_words.js";

test("a microphone's failure is named by its error", () => {
  const refused = "The microphone was refused. If the computer asked, allow it. In a web browser, use the microphone symbol in the address bar to allow it for this page, then try again.";
  const missing = "No microphone was found. Plug one in or switch it on in the computer's sound settings, then try again.";
  const busy = "The microphone is in use by another program or could not be started. Close the other program, then try again.";
  for (const [error, want] of [
    [{ name: "NotAllowedError" }, refused], [{ name: "SecurityError" }, refused],
    [{ name: "NotFoundError" }, missing], [{ name: "OverconstrainedError" }, missing],
    [{ name: "NotReadableError" }, busy], [{ name: "AbortError" }, busy],
    [{ name: "TypeError", message: "audio is not supported here" }, "Audio is not supported here."],
    [{ name: "Error" }, "The microphone could not be opened."],
    [null, "The microphone could not be opened."],
  ]) assert.equal(V.micReason(error), want, JSON.stringify(error));
});

test("only a recording with sound, long and large enough, is sent", () => {
  const good = { ms: 3000, bytes: 96044, peak: 0.4, voiceMode: false };
  for (const [change, want] of [
    [{}, null],
    [{ ms: 300 }, { short: true }],
    [{ bytes: 999 }, { short: true }],
    [{ peak: 0.0019 }, { silent: true }],
    [{ ms: 5000, peak: 0 }, { silent: true }],
    [{ voiceMode: true, heardVoice: false, peak: 0 }, { notice: V.NO_VOICE_HEARD }],
    [{ voiceMode: true, heardVoice: true }, null],
  ]) assert.deepEqual(V.recordingVerdict({ ...good, ...change }), want, JSON.stringify(change));
});

test("the hearing model follows graphics memory, then memory", () => {
  for (const [hw, want] of [[{ gpu_gb: 8, ram_gb: 4 }, "medium"], [{ gpu_gb: 6 }, "medium"], [{ gpu_gb: 4, ram_gb: 16 }, "small"], [{ ram_gb: 12 }, "small"], [{ ram_gb: 8 }, "base"], [{ ram_gb: 4 }, "tiny"], [undefined, "tiny"]])
    assert.equal(V.hearingModelFor(hw), want, JSON.stringify(hw));
});

test("a phone offers no engine, server or command: a stored one reads as a service", () => {
  for (const [kind, phone, want] of [[null, false, "engine"], [null, true, "openai-compat"], ["command", true, "openai-compat"], ["whisper-server", true, "openai-compat"], ["engine", true, "openai-compat"], ["command", false, "command"], ["deepgram", true, "deepgram"]])
    assert.equal(V.shownEngine(kind, phone), want, `${kind} ${phone}`);
});

test("picking a service fills its address and models, and its voice only over none or a service's own", () => {
  assert.deepEqual(V.serviceFill("groq", ""), { url: "https://api.groq.com/openai/v1", stt: "whisper-large-v3-turbo", tts: "canopylabs/orpheus-v1-english", voice: "troy" });
  assert.equal(V.serviceFill("openai", "troy").voice, "alloy");
  assert.equal(V.serviceFill("openai", "nova").voice, "nova");
  assert.equal(V.serviceFill("other", ""), null);
  assert.deepEqual(["https://api.openai.com/v1/", "https://api.groq.com/openai/v1", "http://127.0.0.1:9/v1", ""].map(V.serviceOf), ["openai", "groq", "other", "other"]);
});

// Every engine's fields as the form holds them, so each case shows which go where.
const FORM = {
  stt_address: "http://stt.example/v1", stt_model: "", stt_accuracy: "small", stt_language: "de-DE", stt_region: "westeurope",
  stt_server: "http://127.0.0.1:8080", stt_command: "", stt_key: "",
  tts_address: "http://tts.example/v1", tts_model: "tts-1-hd", tts_region: "eastus", tts_voice: "nova", tts_default_voice: "bf_emma", tts_key: "", on_node: "",
};
const STORED = { stt_url: "old-stt-url", stt_model: "old-stt-model", stt_secret: "secret:stt_api_key", tts_url: "old-tts-url", tts_model: "old-tts-model", tts_secret: "secret:tts_api_key" };

test("the saved record takes each engine's own fields, and empty ones as null", () => {
  for (const [kind, stt] of [
    ["engine", { stt_url: "old-stt-url", stt_model: "small" }],
    ["openai-compat", { stt_url: "http://stt.example/v1", stt_model: "whisper-1" }],
    ["whisper-server", { stt_url: "http://127.0.0.1:8080", stt_model: "old-stt-model" }],
    ["azure", { stt_url: "westeurope", stt_model: "de-DE" }],
    ["google", { stt_url: null, stt_model: "de-DE" }],
    ["deepgram", { stt_url: null, stt_model: null }],
    ["command", { stt_url: "old-stt-url", stt_model: "old-stt-model" }],
  ]) {
    const c = V.buildConfig({ ...FORM, stt_kind: kind, tts_kind: "engine" }, STORED);
    assert.deepEqual({ stt_url: c.stt_url, stt_model: c.stt_model }, stt, kind);
    assert.equal(c.stt_kind, kind);
  }
  for (const [kind, tts] of [
    ["engine", { tts_url: "old-tts-url", tts_model: "old-tts-model", tts_voice: "bf_emma" }],
    ["openai-compat", { tts_url: "http://tts.example/v1", tts_model: "tts-1-hd", tts_voice: "nova" }],
    ["azure", { tts_url: "eastus", tts_model: null, tts_voice: "nova" }],
    ["elevenlabs", { tts_url: null, tts_model: "tts-1-hd", tts_voice: "nova" }],
    ["cartesia", { tts_url: null, tts_model: "tts-1-hd", tts_voice: "nova" }],
    ["deepgram", { tts_url: null, tts_model: null, tts_voice: "nova" }],
    ["google", { tts_url: null, tts_model: null, tts_voice: "nova" }],
  ]) {
    const c = V.buildConfig({ ...FORM, stt_kind: "engine", tts_kind: kind }, STORED);
    assert.deepEqual({ tts_url: c.tts_url, tts_model: c.tts_model, tts_voice: c.tts_voice }, tts, kind);
  }
  const blank = V.buildConfig({ ...FORM, stt_kind: "command", stt_command: "  ", tts_kind: "openai-compat", tts_address: " ", tts_model: "", on_node: "" }, {});
  assert.deepEqual([blank.stt_command, blank.tts_url, blank.tts_model, blank.on_node, blank.stt_secret], [null, null, null, null, null]);
  assert.equal(V.buildConfig({ ...FORM, stt_kind: "command", stt_command: " whisper-cli {file} ", tts_kind: "engine", on_node: "desk-2" }).stt_command, "whisper-cli {file}");
});

test("a connected service's key is referred to only when no key is typed, for a service", () => {
  const connected = { stt: "groq_key", tts: "openai_key" };
  const c = V.buildConfig({ ...FORM, stt_kind: "openai-compat", tts_kind: "openai-compat" }, STORED, connected);
  assert.deepEqual([c.stt_secret, c.tts_secret], ["secret:groq_key", "secret:openai_key"]);
  const typed = V.buildConfig({ ...FORM, stt_kind: "openai-compat", stt_key: "sk-typed", tts_kind: "deepgram" }, STORED, connected);
  assert.deepEqual([typed.stt_secret, typed.tts_secret], ["secret:stt_api_key", "secret:tts_api_key"]);
  // The stored reference goes back as it came; a key typed travels beside the record, never in it.
  assert.ok(!JSON.stringify(typed).includes("sk-typed"));
});

test("the badges: the engine ready or not, a service set up by its address, command or key", () => {
  for (const [kind, facts, want] of [
    ["engine", { ready: true }, "READY"], ["engine", { ready: false }, "INSTALLS ON FIRST USE"],
    ["openai-compat", { address: "http://x" }, "SET UP"], ["openai-compat", { address: " " }, "NEEDS ITS DETAILS"],
    ["command", { command: "whisper {file}" }, "SET UP"], ["command", { address: "http://x" }, "NEEDS ITS DETAILS"],
    ["elevenlabs", { hasKey: true }, "SET UP"], ["elevenlabs", { address: "x" }, "NEEDS ITS DETAILS"],
    ["azure", { address: "eastus" }, "SET UP"], ["deepgram", { key: "k" }, "SET UP"], ["deepgram", {}, "NEEDS ITS DETAILS"],
  ]) assert.equal(V.engineBadge(kind, facts)[0], want, `${kind} ${JSON.stringify(facts)}`);
});

test("the voices' note and menus", () => {
  assert.equal(V.voicesNote(1, false), "1 voice. Picking one fills in the Voice field; press Save to keep it.");
  assert.equal(V.voicesNote(0, false), "The service listed no voices.");
  assert.match(V.voicesNote(12, true), /^12 voices\. .* The ElevenLabs key needs Text to Speech \(Access\), Voices \(Read\) and Models \(Access\)\. Your own voices are listed first\.$/);
  const voices = [{ id: "af_heart", name: "Heart" }, { id: "bf_emma", name: "Emma" }];
  assert.deepEqual(V.voiceMenu(voices, "bf_emma", "Heart"), [["", "Default voice (Heart)"], ["af_heart", "Heart"], ["bf_emma", "Emma"]]);
  assert.deepEqual(V.voiceMenu(voices, "gone", null).at(-1), ["gone", "gone"]);
  assert.deepEqual(V.voiceMenu([], "", null), [["", "Default voice"]]);
  assert.equal(V.playLine("Ada"), "Hello, I'm Ada. This is how I sound.");
  assert.equal(V.playLine(""), "Hello, I'm your agent. This is how I sound.");
});
