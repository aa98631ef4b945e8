// Voice in the page: the microphone into a text box, replies read aloud, the one question that
// installs voice, and the voice menus of agents. A phone's own speech, through its shell, comes first
// when it has it.

import { WavRecorder, clock } from "../lib/wav.js";
import { NO_SOUND, hearingModelFor, micReason, playLine, recordingVerdict, speechEnd, voiceMenu } from "../lib/voice_words.js";
import { dlPct, dlText } from "../lib/model_words.js";
import { FrameReader } from "../lib/frames.js";
import { friendly, sentence } from "../lib/wording.js";
import { $, h, isPhone, sleep, store } from "../core/dom.js";
import { S, announce, subscribe } from "../core/state.js";
import { afetch, api, failureText, post } from "../core/requests.js";
import { sayLive, toast } from "./notices.js";
import { ask, closeDialog, infoWindow, notice } from "./windows.js";
import { markBusy } from "./busy.js";

export const READ_ALOUD = "🔈 read aloud";
const STOP = "■ stop";
const FETCHING = "… fetching";
const NOT_INSTALLED = "not-installed:voice";

// ---------------------------------------------------------------- the phone's own speech

const bridgeText = (e) => (typeof e === "string" ? e : e?.message ?? e?.error ?? String(e));

function shell(command, args = {}) {
  const invoke = window.__TAURI_INTERNALS__?.invoke;
  if (!invoke) return Promise.reject(new Error("this phone's speech cannot be reached"));
  return invoke(`plugin:qlm-speech|${command}`, args);
}

let abilities = null;

// What the phone can do itself, asked once: {stt, tts}.
export function phoneAbilities() {
  if (!isPhone()) return Promise.resolve({ stt: false, tts: false });
  abilities ??= shell("available").then((a) => ({ stt: !!a?.stt, tts: !!a?.tts }), () => ({ stt: false, tts: false }));
  return abilities;
}

export const phoneSpeechOn = () => store.get("qlm.phoneSpeech") !== "0";

export function setPhoneSpeech(on) {
  store.set("qlm.phoneSpeech", on ? "1" : "0");
  abilities = null;
}

async function phoneSpeech() {
  if (!isPhone() || !phoneSpeechOn()) return { stt: false, tts: false };
  return phoneAbilities();
}

// ---------------------------------------------------------------- speaking

const talk = { audio: null, button: null, system: null, phone: null, seq: 0 };

function drawReadButton(button, text) {
  if (!button) return;
  button.textContent = text;
  button.classList.toggle("playing", text === STOP);
  button.setAttribute("aria-pressed", String(text === STOP));
}

function stopAudio() {
  if (talk.audio) {
    talk.audio.pause();
    URL.revokeObjectURL(talk.audio.src);
  }
  for (const b of document.querySelectorAll(".read-aloud.playing, .read-aloud.fetching")) drawReadButton(b, READ_ALOUD), b.classList.remove("fetching");
  talk.audio = null;
  talk.button = null;
  talk.seq++;
}

// Stops whatever is being read aloud, wherever it plays.
export function stopSpeaking() {
  stopAudio();
  if (talk.phone) shell("stop_speaking").catch(() => {});
  talk.phone = null;
  if (talk.system) {
    drawReadButton(talk.system.button, READ_ALOUD);
    talk.system = null;
    window.speechSynthesis?.cancel();
  }
}

// Reads `text` aloud. `button` shows the state and a second press stops; `listenAfter` listens
// again afterwards in voice mode. Options: agent (slug, or null for none), voice, onPlay, onDone,
// onFail (given the reason as a sentence).
export async function speakText(text, button, listenAfter, o = {}) {
  if (!String(text ?? "").trim()) return;
  const done = () => {
    o.onDone?.();
    if (listenAfter) listenAgain();
  };
  if (talk.phone) {
    const was = talk.phone.button;
    shell("stop_speaking").catch(() => {});
    talk.phone = null;
    drawReadButton(was, READ_ALOUD);
    if (button && was === button) return;
  }
  const phone = await phoneSpeech();
  if (phone.tts) {
    stopAudio();
    const mine = { button };
    talk.phone = mine;
    drawReadButton(button, STOP);
    o.onPlay?.();
    try {
      await shell("speak", { text });
    } catch (e) {
      toast(sentence(bridgeText(e)), true);
    }
    if (talk.phone !== mine) return;
    talk.phone = null;
    drawReadButton(button, READ_ALOUD);
    return done();
  }
  if (talk.audio || talk.button) {
    const same = button && talk.button === button;
    stopAudio();
    if (same) return;
  }
  const synth = window.speechSynthesis;
  if (synth && synth.getVoices().length && !S.speechOwn) {
    const was = talk.system;
    if (was) {
      talk.system = null;
      synth.cancel();
      drawReadButton(was.button, READ_ALOUD);
      if (button && was.button === button) return;
    }
    const line = new SpeechSynthesisUtterance(text);
    const mine = { button };
    talk.system = mine;
    drawReadButton(button, STOP);
    line.onend = line.onerror = () => {
      if (talk.system !== mine) return;
      talk.system = null;
      drawReadButton(button, READ_ALOUD);
      done();
    };
    o.onPlay?.();
    synth.speak(line);
    return;
  }
  const seq = ++talk.seq;
  talk.button = button;
  drawReadButton(button, FETCHING);
  button?.classList.add("fetching");
  try {
    const body = { text, agent: o.agent !== undefined ? o.agent : S.agent?.slug ?? null };
    if (o.voice) body.voice = o.voice;
    const r = await afetch("/api/speech/speak", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(await failureText(r));
    const blob = await r.blob();
    if (seq !== talk.seq) return;
    const audio = new Audio(URL.createObjectURL(blob));
    talk.audio = audio;
    const ended = new Promise((resolve, reject) => {
      audio.onended = resolve;
      audio.onerror = () => reject(new Error("this sound could not be played"));
    });
    await audio.play();
    if (seq !== talk.seq) return;
    button?.classList.remove("fetching");
    drawReadButton(button, STOP);
    o.onPlay?.();
    await ended;
    if (seq !== talk.seq) return;
    stopAudio();
    done();
  } catch (e) {
    if (seq !== talk.seq) return;
    stopAudio();
    if (String(e?.message ?? e).includes(NOT_INSTALLED)) return offerVoiceInstall(() => speakText(text, button, listenAfter, o));
    if (o.onFail) o.onFail(friendly(e));
    else toast(e, true);
  }
}

// An agent's voice, heard: "Play" beside a voice menu, its words on `line`.
export function playVoice(button, voice, name, line) {
  const say = (text) => line && (line.textContent = text);
  say("Making the sound…");
  return speakText(playLine(name), null, false, {
    agent: null,
    voice: voice || undefined,
    onPlay: () => say("Speaking…"),
    onDone: () => say(""),
    onFail: (why) => say(why),
  });
}

// ---------------------------------------------------------------- voice mode

export const voiceModeOn = () => store.get("qlm.voice") === "1";

export function setVoiceMode(on) {
  store.set("qlm.voice", on ? "1" : "0");
  announce("voice-mode", on);
  Object.assign(rec.hold, { active: false, cancelled: false });
  if (on) {
    toast("Voice mode is on. Speak; a two-second pause sends it, and the reply is read aloud.");
    startRec(null, $("btn-mic"));
  } else {
    stopRec();
    stopSpeaking();
    toast("Voice mode is off.");
  }
}

const chatShown = () => !$("view-chat")?.hidden;

function listenAgain() {
  setTimeout(() => {
    if (!voiceModeOn() || recording() || !chatShown() || document.hidden) return;
    Object.assign(rec.hold, { active: false, cancelled: false });
    startRec(null, $("btn-mic"));
  }, 350);
}

// Sends the composer's text and reads the reply aloud once it has arrived.
function sendAndRead() {
  let began = S.streaming;
  const off = subscribe("streaming", (on) => {
    if (on) return (began = true);
    if (!began) return;
    off();
    const last = [...document.querySelectorAll("#messages .msg.assistant")].pop();
    const button = last?.querySelector(".read-aloud");
    const text = last?._bubble?.innerText ?? "";
    if (text.trim() && voiceModeOn()) speakText(text, button, true);
    else listenAgain();
  });
  announce("send");
  // Nothing was sent (no agent, say): nothing to wait for.
  setTimeout(() => !began && !S.streaming && off(), 0);
}

// ---------------------------------------------------------------- recording

const rec = { active: null, starting: false, hold: { active: false, cancelled: false, down: 0 } };

export const recording = () => !!rec.active || rec.starting;
export const holdState = () => rec.hold;

function drawListening(r, on) {
  const b = r.button;
  if (!b) return;
  b.classList.toggle("listening", on);
  b.setAttribute("aria-pressed", String(on));
  const tip = on
    ? isPhone() ? "Let go to use what you said; slide away to cancel" : "Stop listening and use what you said"
    : isPhone() ? "Hold to talk; let go to use what you said; slide away to cancel" : "Talk: click to start, click again to stop";
  b.dataset.tip = tip;
  b.setAttribute("aria-label", tip);
  let timer = b.parentElement?.querySelector(".mic-timer");
  if (!on) {
    clearInterval(r.tick);
    timer?.remove();
    return;
  }
  if (!timer) {
    timer = h("span", { class: "mic-timer", role: "timer", "aria-live": "off" });
    b.after(timer);
  }
  const draw = () => (timer.textContent = (r.voiceMode ? "Listening " : "") + clock((performance.now() - r.began) / 1000));
  draw();
  r.tick = setInterval(draw, 500);
}

// Records the microphone into `target` (the composer when none); `button` shows it listening.
export async function startRec(target, button) {
  if (rec.active || rec.starting) return;
  const box = target ?? $("input");
  const composer = box === $("input");
  rec.starting = true;
  try {
    const phone = await phoneSpeech();
    if (phone.stt) {
      // The finger was lifted already: nothing to listen for.
      if (isPhone() && rec.hold.cancelled) return;
      return await phoneListen(box, button, composer);
    }
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      notice("The microphone is not available", micReason(e));
      return;
    }
    // The finger was lifted while the microphone opened: nothing starts.
    if (isPhone() && rec.hold.cancelled) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    const recorder = new WavRecorder(stream);
    const voiceMode = composer && voiceModeOn();
    const r = { recorder, stream, box, button, composer, voiceMode, began: performance.now(), end: voiceMode ? speechEnd() : null, cancelled: false };
    rec.active = r;
    recorder.onstop = (e) => finishRec(r, e.data);
    recorder.start();
    drawListening(r, true);
    if (voiceMode) {
      const frame = () => {
        if (rec.active !== r) return;
        if (r.end.feed(recorder.level(), performance.now() - r.began) === "stop") return stopRec();
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }
  } finally {
    rec.starting = false;
  }
}

// The same for an answer box of a card or a window.
export const dictate = (box, button) => startRec(box, button);

// Stops the recording and uses what was said; `cancelled` (true or "tap") drops it.
export function stopRec(cancelled = false) {
  const r = rec.active;
  if (!r) {
    if (talkingOnPhone) shell("stop_listening").catch(() => {});
    return;
  }
  r.cancelled = cancelled;
  r.recorder.stop();
}

let talkingOnPhone = false;

async function phoneListen(box, button, composer) {
  talkingOnPhone = true;
  const r = { button, voiceMode: composer && voiceModeOn(), began: performance.now() };
  drawListening(r, true);
  try {
    const heard = await shell("listen", { hold: true });
    // A tap or a slide away uses nothing of what the phone heard.
    if (rec.hold.cancelled === "tap") return;
    if (rec.hold.cancelled === true) return toast("Recording cancelled.");
    await useText(box, composer, String(heard?.text ?? ""), r.voiceMode);
  } catch (e) {
    toast(sentence(bridgeText(e)), true);
  } finally {
    talkingOnPhone = false;
    drawListening(r, false);
  }
}

function finishRec(r, blob) {
  rec.active = null;
  for (const t of r.stream.getTracks()) t.stop();
  drawListening(r, false);
  if (r.cancelled) {
    if (r.cancelled !== "tap") toast("Recording cancelled.");
    return;
  }
  const verdict = recordingVerdict({ ms: performance.now() - r.began, bytes: blob.size, peak: r.recorder.peak, voiceMode: r.voiceMode, heardVoice: r.end?.heard });
  if (verdict?.notice) return toast(verdict.notice);
  if (verdict?.silent) return notice(NO_SOUND[0], NO_SOUND[1]);
  if (verdict) return;
  transcribe(blob, r);
}

async function transcribe(blob, r) {
  let answer;
  try {
    answer = await api("/api/speech/transcribe", { method: "POST", body: blob, headers: { "content-type": "audio/wav" }, loud: true });
  } catch (e) {
    if (String(e?.message ?? e).includes(NOT_INSTALLED)) return offerVoiceInstall(() => transcribe(blob, r));
    return toast(e, true);
  }
  await useText(r.box, r.composer, String(answer?.text ?? ""), r.voiceMode);
}

async function useText(box, composer, heard, voiceMode) {
  const text = heard.trim();
  if (!text) return toast("Nothing was heard. Try again, a little closer to the microphone.");
  box.value = box.value.trim() ? box.value.replace(/\s+$/, "") + " " + text : text;
  // The composer grows and keeps its draft through its own input handler.
  box.dispatchEvent(new Event("input", { bubbles: true }));
  if (!composer) return box.focus();
  if (voiceMode && voiceModeOn()) sendAndRead();
}

// ---------------------------------------------------------------- installing voice

let offering = false;

// The one question when voice is missing; `retry` runs once it is installed.
export async function offerVoiceInstall(retry) {
  if (offering) return;
  offering = true;
  const yes = await ask({
    title: "Voice is not installed yet",
    text: "Hearing and reading aloud run on this computer. They download once, with a progress bar, then work offline. Install them now?",
    ok: "Install now",
  });
  offering = false;
  if (yes !== true) return;
  let box;
  const dlg = infoWindow("Installing voice", "", (body) => {
    box = h("div", { class: "install-box voice-install" });
    body.append(box);
  });
  const close = dlg.querySelector('[data-role="close"]');
  const run = async () => {
    const done = markBusy(close);
    try {
      const config = await readConfig();
      const model = await installVoice(box, config.stt_model || null);
      if (!config.stt_model)
        await post("/api/speech/config", { config: { ...config, stt_kind: config.stt_kind || "engine", tts_kind: config.tts_kind || "engine", stt_model: model } }, { quiet: true });
      box.replaceChildren(h("p", {}, h("span", { class: "badge ok" }, "READY"), " Voice is installed."));
      setTimeout(() => {
        closeDialog(dlg);
        retry?.();
      }, 900);
    } catch (e) {
      box.append(h("p", { class: "set-error", role: "alert" }, friendly(e)), h("button", { type: "button", class: "btn secondary sm", onclick: run }, "Try again"));
      sayLive(friendly(e), true);
    } finally {
      done();
    }
  };
  await run();
}

async function readConfig() {
  try {
    return (await api("/api/speech/config", { quiet: true }))?.config ?? {};
  } catch {
    return {};
  }
}

const bar = (pct) => h("div", { class: "dl-bar" }, h("i", { style: `width:${pct ?? 0}%` }));

// The engine's parts for voice, followed in `box`; throws with the install's reason.
async function installParts(box) {
  const label = "Installing the voice engine";
  const meter = bar(0);
  const status = h("div", { class: "dl-status muted" });
  box.replaceChildren(h("div", { class: "dl-label" }, label + "…"), meter, status);
  try {
    const r = await afetch("/api/runtime/install", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ component: "engine", parts: ["hearing", "speaking"] }) });
    if (!r.ok) throw new Error(await failureText(r));
    const reader = r.body.getReader();
    const frames = new FrameReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error("the install stopped before it finished");
      for (const ev of frames.push(decoder.decode(value, { stream: true }))) {
        if (ev.error) throw new Error(ev.error);
        meter.firstChild.style.width = (ev.total ? dlPct(ev) : ev.done ? 100 : 0) + "%";
        status.textContent = (ev.status ?? "") + (ev.total ? " · " + dlText(ev) : "");
        if (ev.done) return;
      }
    }
  } catch (e) {
    box.replaceChildren(h("p", {}, h("b", {}, `${label} did not finish.`)));
    throw e;
  }
}

// One engine download followed until it ends.
async function fetchModel(box, body, what) {
  await post("/api/media/engine/download", body, { quiet: true });
  const meter = bar(0);
  const status = h("div", { class: "dl-status muted" });
  box.replaceChildren(h("div", { class: "dl-label" }, "Fetching ", what, "…"), meter, status);
  for (;;) {
    await sleep(1000);
    let s;
    try {
      s = (await api("/api/media/engine/status", { quiet: true }))?.download;
    } catch {
      await sleep(2000);
      continue;
    }
    if (s?.status === "downloading") {
      meter.firstChild.style.width = dlPct(s) + "%";
      status.textContent = dlText(s);
      continue;
    }
    if (s?.status === "failed") throw new Error(s.error || "the download failed");
    return;
  }
}

// The engine's parts, the hearing model (given, or the one for this computer) and the voice;
// gives the hearing model's id.
export async function installVoice(box, model) {
  let catalog = {};
  try {
    catalog = (await api("/api/media/catalog", { quiet: true })) ?? {};
  } catch {}
  await installParts(box);
  const id = model || hearingModelFor(catalog.hw);
  const label = (catalog.hearing ?? []).find((m) => m.id === id)?.label ?? id;
  await fetchModel(box, { kind: "hearing", model: id }, `the hearing model (${label})`);
  await fetchModel(box, { kind: "speaking", model: "" }, "the voice");
  return id;
}

// ---------------------------------------------------------------- voice menus

// The voices an agent may have: {kind, ready, voices, options} with the menu's entries.
export async function voiceChoices(chosen) {
  const config = await readConfig();
  const kind = config.tts_kind || "engine";
  let voices = [];
  let ready = true;
  let defaultName = null;
  if (kind === "engine") {
    let catalog = {};
    try {
      catalog = (await api("/api/media/catalog", { quiet: true })) ?? {};
    } catch {}
    voices = (catalog.voices ?? []).map((v) => ({ id: v.id, name: v.label ?? v.id }));
    ready = !!catalog.engine_installed && (catalog.engine_parts ?? []).includes("speaking");
    const saved = config.tts_voice || "af_heart";
    defaultName = voices.find((v) => v.id === saved)?.name ?? saved;
  } else {
    try {
      voices = ((await api("/api/speech/voices", { quiet: true }))?.voices ?? []).map((v) => ({ id: v.id, name: v.name ?? v.id }));
    } catch {
      voices = config.tts_voice ? [{ id: config.tts_voice, name: config.tts_voice }] : [];
    }
    if (config.tts_voice) defaultName = voices.find((v) => v.id === config.tts_voice)?.name ?? config.tts_voice;
  }
  return { kind, ready, voices, options: voiceMenu(voices, chosen, defaultName) };
}

// A menu of those voices, `chosen` selected; names go in as text.
export const voiceSelect = (options, chosen, attrs = {}) =>
  h("select", attrs, ...options.map(([id, name]) => h("option", { value: id, selected: id === (chosen ?? "") }, name)));
