// Settings › Voice: where hearing and speaking run, each engine's own fields, the speaking
// service's voices, a test line, installing the engine, copies one has, and each agent's voice.
// Stored keys never come into the page: a key field says it is saved, and an empty one keeps it.

import { APP } from "../lib/identity.js";
import {
  HEARING_ENGINES, SPEAKING_ENGINES, SPEECH_SERVICES, STT_MODEL_HINTS, TINKER_ENGINES, TTS_MODEL_HINTS,
  buildConfig, engineBadge, hearingModelFor, serviceFill, serviceOf, shownEngine, voicesNote,
} from "../lib/voice_words.js";
import { asList, friendly, gbs } from "../lib/wording.js";
import { h, isPhone } from "../core/dom.js";
import { S, set } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { sayLive, toast } from "../ui/notices.js";
import { installVoice, phoneAbilities, phoneSpeechOn, playVoice, setPhoneSpeech, speakText, voiceChoices, voiceSelect } from "../ui/voice.js";
import { field } from "./computer.js";
import { badge, button, lead, section } from "./team.js";
import { loadButton } from "./tools.js";
import { markBusy } from "../ui/busy.js";

const SAVED_KEY = "Saved. Type a new one to replace it.";
const TEST_LINE = `${APP.name} here. This is how replies sound when they are read aloud.`;

const read = (path) => api(path, { quiet: true }).then((v) => v ?? {}, () => ({}));
const options = (list, chosen) => list.map(([value, text]) => h("option", { value, selected: value === chosen }, text));
const input = (value, attrs = {}) => h("input", { value: value ?? "", spellcheck: "false", autocomplete: "off", ...attrs });
const keyInput = (stored) => h("input", { type: "password", autocomplete: "new-password", spellcheck: "false", placeholder: stored ? SAVED_KEY : "" });
const datalist = (id, words) => h("datalist", { id }, ...words.map((w) => h("option", { value: w })));

// A cloud service connected under Your models that speech can use: a provider of that service,
// needing a key, switched on.
function connectedService(url) {
  const service = serviceOf(url);
  if (service === "other") return null;
  const p = (S.node?.providers ?? []).find((x) => (x.service === service || x.id === service) && x.needs_secret && x.enabled !== false);
  return p ? { name: SPEECH_SERVICES[service].name, key: p.needs_secret } : null;
}

export async function renderVoicePage(pane, ctx) {
  const phone = isPhone();
  const [answer, catalog, nodesAnswer, abilities] = await Promise.all([
    read("/api/speech/config"),
    read("/api/media/catalog"),
    S.account?.signed_in ? read("/api/account/nodes") : {},
    phone ? phoneAbilities() : null,
  ]);
  if (!ctx.current()) return;
  const stored = answer.config ?? {};
  const parts = asList(catalog.engine_parts);
  const hearingReady = !!catalog.engine_installed && parts.includes("hearing");
  const speakingReady = !!catalog.engine_installed && parts.includes("speaking");
  const hearingModels = asList(catalog.hearing);
  const engineVoices = asList(catalog.voices);
  const sttKind = shownEngine(stored.stt_kind, phone);
  const ttsKind = shownEngine(stored.tts_kind, phone);
  const was = (kind, wanted, value) => (kind === wanted ? value : "");
  const offPhone = (list) => list.filter(([k]) => !phone || k !== "engine");

  const f = {
    stt_kind: h("select", { "aria-label": "Hearing engine" },
      ...options(offPhone(HEARING_ENGINES), sttKind),
      phone ? null : h("optgroup", { label: "For tinkerers" }, ...options(TINKER_ENGINES, sttKind))),
    stt_service: h("select", {}),
    stt_address: input(was(stored.stt_kind, "openai-compat", stored.stt_url), { class: "mono", placeholder: "https://" }),
    stt_model: input(was(stored.stt_kind, "openai-compat", stored.stt_model), { list: "voice-stt-models" }),
    stt_accuracy: h("select", {}, ...hearingModels.map((m) => h("option", { value: m.id, selected: m.id === (was(stored.stt_kind, "engine", stored.stt_model) || hearingModelFor(catalog.hw)) }, `${m.label ?? m.id} (${gbs(Number(m.size_gb) || 0)})`))),
    stt_language: input(["google", "azure"].includes(stored.stt_kind) ? stored.stt_model : "", { placeholder: "en-US" }),
    stt_region: input(was(stored.stt_kind, "azure", stored.stt_url), { placeholder: "eastus" }),
    stt_server: input(was(stored.stt_kind, "whisper-server", stored.stt_url), { class: "mono", placeholder: "http://127.0.0.1:8080" }),
    stt_command: input(stored.stt_command, { class: "mono" }),
    stt_key: null,
    tts_kind: h("select", { "aria-label": "Speaking engine" }, ...options(offPhone(SPEAKING_ENGINES), ttsKind)),
    tts_service: h("select", {}),
    tts_address: input(was(stored.tts_kind, "openai-compat", stored.tts_url), { class: "mono", placeholder: "https://" }),
    tts_model: input(["openai-compat", "elevenlabs", "cartesia"].includes(stored.tts_kind) ? stored.tts_model : "", { list: "voice-tts-models" }),
    tts_region: input(was(stored.tts_kind, "azure", stored.tts_url), { placeholder: "eastus" }),
    tts_voice: input(stored.tts_kind !== "engine" ? stored.tts_voice : ""),
    tts_default_voice: h("select", {}, ...engineVoices.map((v) => h("option", { value: v.id, selected: v.id === (stored.tts_voice || "af_heart") }, v.label ?? v.id))),
    tts_key: null,
    on_node: null,
  };
  f.stt_key = keyInput(stored.stt_secret);
  f.tts_key = keyInput(stored.tts_secret);
  const sttModels = datalist("voice-stt-models", STT_MODEL_HINTS);
  const ttsModels = datalist("voice-tts-models", TTS_MODEL_HINTS);
  for (const side of ["stt", "tts"]) {
    const address = f[`${side}_address`];
    f[`${side}_service`].append(...options([["groq", "Groq"], ["openai", "OpenAI"], ["other", "Other (type its address)"]], serviceOf(address.value)));
  }

  const nodes = asList(nodesAnswer.nodes).filter((n) => n?.node_id && n.node_id !== S.node?.node?.id && n.kind !== "phone");
  if (nodes.length)
    f.on_node = h("select", {}, h("option", { value: "" }, "this device, with the settings below"),
      ...nodes.map((n) => h("option", { value: n.node_id, selected: n.node_id === stored.on_node }, (n.name || n.node_id) + (n.online ? "" : " (off right now)"))));

  const values = () => Object.fromEntries(Object.entries(f).map(([k, el]) => [k, el ? el.value : null]));
  const connected = () => ({
    stt: f.stt_kind.value === "openai-compat" ? connectedService(f.stt_address.value)?.key : null,
    tts: f.tts_kind.value === "openai-compat" ? connectedService(f.tts_address.value)?.key : null,
  });
  const body = () => ({ config: buildConfig(values(), stored, connected()), stt_key: f.stt_key.value.trim() || null, tts_key: f.tts_key.value.trim() || null });

  let saved = { ...stored };
  const save = async (quiet) => {
    const b = body();
    await post("/api/speech/config", b, quiet ? { quiet: true } : { loud: true });
    // A key typed is stored now and the record refers to it: later saves send that reference back.
    Object.assign(stored, (await read("/api/speech/config")).config ?? b.config);
    saved = stored;
    set("speechOwn", !!(saved.tts_kind || saved.tts_url));
    // Another speaking engine or default voice changes what the agents' menus offer.
    drawAgents();
    if (!quiet) toast("The voice settings are saved.");
  };

  // ---- hearing and speaking, with only the chosen engine's fields
  const sttBadge = h("span", {});
  const ttsBadge = h("span", {});
  const sttFields = h("div", { class: "voice-fields" });
  const ttsFields = h("div", { class: "voice-fields" });
  const hasStored = (side) => !!stored[`${side}_secret`];
  const drawBadges = () => {
    sttBadge.replaceChildren(badge(...engineBadge(f.stt_kind.value, { ready: hearingReady, address: f.stt_kind.value === "azure" ? f.stt_region.value : f.stt_kind.value === "whisper-server" ? f.stt_server.value : f.stt_address.value, command: f.stt_command.value, key: f.stt_key.value, hasKey: hasStored("stt") })));
    ttsBadge.replaceChildren(badge(...engineBadge(f.tts_kind.value, { ready: speakingReady, address: f.tts_kind.value === "azure" ? f.tts_region.value : f.tts_address.value, key: f.tts_key.value, hasKey: hasStored("tts") })));
  };
  const keyField = (side) => {
    const c = f[`${side}_kind`].value === "openai-compat" ? connectedService(f[`${side}_address`].value) : null;
    const key = f[`${side}_key`];
    key.placeholder = c ? `Uses your ${c.name} key` : hasStored(side) ? SAVED_KEY : "";
    return field("Service key", key, "Stored on this computer only; blank keeps the saved one.");
  };
  const serviceField = (side) => {
    const menu = f[`${side}_service`];
    const c = connectedService(f[`${side}_address`].value);
    for (const o of menu.options) {
      const name = o.value === "groq" ? "Groq" : o.value === "openai" ? "OpenAI" : "Other (type its address)";
      o.textContent = c && o.value === serviceOf(f[`${side}_address`].value) ? `${name} (uses the key you connected)` : name;
    }
    return field("Service", menu);
  };
  const drawStt = () => {
    const k = f.stt_kind.value;
    const rows = {
      engine: () => [field("Accuracy", f.stt_accuracy)],
      "openai-compat": () => [serviceField("stt"), field("Address", f.stt_address), field("Model", f.stt_model), sttModels, keyField("stt")],
      deepgram: () => [keyField("stt")],
      google: () => [keyField("stt"), field("Language", f.stt_language)],
      azure: () => [keyField("stt"), field("Region", f.stt_region), field("Language", f.stt_language)],
      "whisper-server": () => [field("Server address", f.stt_server)],
      command: () => [field("Command", f.stt_command, "A program here that prints the text it hears. {file} becomes the recording.")],
    };
    sttFields.replaceChildren(...(rows[k]?.() ?? []));
    drawBadges();
  };
  const voicesBox = h("div", { class: "voice-list" });
  const drawTts = () => {
    const k = f.tts_kind.value;
    const service = () => [field("Voice", f.tts_voice), keyField("tts")];
    const rows = {
      engine: () => [field("Default voice", f.tts_default_voice)],
      "openai-compat": () => [serviceField("tts"), field("Address", f.tts_address), field("Model", f.tts_model), ttsModels, ...service()],
      elevenlabs: () => [field("Model", f.tts_model), ...service()],
      deepgram: service,
      cartesia: () => [field("Model", f.tts_model), ...service()],
      google: service,
      azure: () => [field("Region", f.tts_region), ...service()],
    };
    ttsFields.replaceChildren(...(rows[k]?.() ?? []));
    voicesBox.hidden = k === "engine";
    drawBadges();
  };
  f.stt_kind.onchange = drawStt;
  f.tts_kind.onchange = drawTts;
  for (const side of ["stt", "tts"]) {
    f[`${side}_service`].onchange = () => {
      const fill = serviceFill(f[`${side}_service`].value, f.tts_voice.value);
      if (fill) {
        f[`${side}_address`].value = fill.url;
        f[`${side}_model`].value = side === "stt" ? fill.stt : fill.tts;
        if (side === "tts") f.tts_voice.value = fill.voice;
      }
      side === "stt" ? drawStt() : drawTts();
    };
  }
  for (const el of [f.stt_address, f.stt_region, f.stt_server, f.stt_command, f.stt_key, f.tts_address, f.tts_region, f.tts_key]) el.addEventListener("input", drawBadges);

  // ---- the service's voices
  const voiceNote = h("p", { class: "muted voice-note", role: "status" });
  const voicePick = h("select", { "aria-label": "Your service's voices", hidden: true });
  voicePick.onchange = () => voicePick.value && (f.tts_voice.value = voicePick.value);
  const listVoices = async () => {
    voiceNote.textContent = "Asking the service…";
    try {
      const lists = await api("/api/speech/voices", { quiet: true });
      const voices = asList(lists?.voices);
      voicePick.replaceChildren(h("option", { value: "" }, "Choose a voice"), ...voices.map((v) => h("option", { value: v.id, selected: v.id === f.tts_voice.value }, v.name ?? v.id)));
      voicePick.hidden = !voices.length;
      const models = asList(lists?.models);
      if (models.length) ttsModels.replaceChildren(...models.map((m) => h("option", { value: m.id }, m.name ?? m.id)));
      voiceNote.textContent = voicesNote(voices.length, f.tts_kind.value === "elevenlabs");
      return voices;
    } catch (e) {
      voiceNote.textContent = friendly(e);
      return [];
    }
  };
  const refresh = async () => {
    const k = f.tts_kind.value;
    const addressed = k === "openai-compat" ? f.tts_address.value : k === "azure" ? f.tts_region.value : null;
    const savedAddress = k === "openai-compat" || k === "azure" ? saved.tts_url ?? "" : null;
    try {
      if (k !== saved.tts_kind || (addressed != null && addressed.trim() !== savedAddress)) await save(true);
    } catch (e) {
      voiceNote.textContent = friendly(e);
      return;
    }
    await listVoices();
  };
  f.tts_key.addEventListener("paste", () => setTimeout(async () => {
    if (!f.tts_key.value.trim()) return;
    try {
      await save(true);
    } catch (e) {
      voiceNote.textContent = friendly(e);
      return;
    }
    const voices = await listVoices();
    if (!f.tts_voice.value && voices[0]) f.tts_voice.value = voicePick.value = voices[0].id;
  }, 0));
  voicesBox.append(h("h4", {}, "Your service's voices"), h("div", { class: "set-inline" }, voicePick, button("Refresh", refresh)), voiceNote);

  // ---- the buttons
  const testLine = h("span", { class: "muted voice-test-line", role: "status" });
  const sayTest = async () => {
    if (phone && !(phoneSpeechOn() && abilities?.tts) && !saved.tts_kind)
      return (testLine.textContent = "Speaking is not set up on this phone yet. Turn on the phone's own speech above, or fill in a speech service below and Save.");
    testLine.textContent = "Making the sound…";
    await speakText(TEST_LINE, null, false, {
      agent: null,
      onPlay: () => (testLine.textContent = "Speaking…"),
      onDone: () => (testLine.textContent = "Done. If you heard nothing, check the computer's sound output."),
      onFail: (why) => (testLine.textContent = why),
    });
  };
  const installBox = h("div", { class: "install-box" });
  const install = async (b) => {
    const done = markBusy(b);
    try {
      await installVoice(installBox, f.stt_accuracy.value || null);
      installBox.replaceChildren(h("p", {}, badge("READY", "ok"), " The voice engine is ready."));
    } catch (e) {
      installBox.append(h("p", { class: "set-error", role: "alert" }, friendly(e)));
      sayLive(friendly(e), true);
    } finally {
      done();
    }
  };
  const installButton = !phone && (!hearingReady || !speakingReady) ? button("Install now", (e) => install(e.currentTarget)) : null;

  // ---- each agent's voice
  const agentRows = h("div", { class: "set-list voice-agents" });
  const drawAgents = async () => {
    const agents = S.agents ?? [];
    if (!agents.length) return agentRows.replaceChildren(h("p", { class: "muted" }, "No agents yet."));
    const choices = await voiceChoices("");
    agentRows.replaceChildren(...agents.map((a) => {
      const name = a.spec?.name || a.slug;
      const chosen = a.spec?.voice ?? "";
      const menu = voiceSelect(voiceChoicesFor(choices, chosen), chosen, { "aria-label": `${name}'s voice` });
      const line = h("span", { class: "muted", role: "status" });
      menu.onchange = async () => {
        try {
          const spec = { ...a.spec, voice: menu.value || null };
          await api(`/api/agents/${encodeURIComponent(a.slug)}`, { method: "PUT", body: JSON.stringify(spec), loud: true });
          a.spec = spec;
          toast(`${name}'s voice is saved.`);
        } catch (e) {
          toast(e, true);
        }
      };
      const play = h("button", { type: "button", class: "btn secondary sm" }, "Play");
      play.onclick = () => playVoice(play, menu.value, name, line);
      return h("div", { class: "set-row voice-agent", dataset: { slug: a.slug } }, h("span", { class: "set-row-title" }, name), menu, play, line);
    }));
  };

  const phoneBlock = phone
    ? section("This phone",
      h("label", { class: "check" }, h("input", {
        type: "checkbox", checked: phoneSpeechOn(), onchange: (e) => {
          setPhoneSpeech(e.target.checked);
          toast(e.target.checked ? "Using this phone's own speech where it has it" : "Using the speech service below");
        },
      }), " Use this phone's own speech when it has it"),
      h("p", {}, "Speech to text ", badge(abilities?.stt ? "YES" : "NONE", abilities?.stt ? "ok" : "neutral"), " · Text to speech ", badge(abilities?.tts ? "YES" : "NONE", abilities?.tts ? "ok" : "neutral")),
      h("p", { class: "muted" }, "The phone's own speech works without sending the sound anywhere; where it has none, the service below is used."))
    : null;

  pane.replaceChildren(...[
    lead("Hearing turns what you say into text (the microphone button, voice mode, phone calls). Speaking reads replies aloud." + (phone ? "" : " Both run on this computer by default; the app installs them the first time they are used.")),
    phoneBlock,
    f.on_node ? section(null, field("Hear and speak on", f.on_node)) : null,
    section(null, h("h3", { class: "voice-head" }, "Hearing ", sttBadge), field("Engine", f.stt_kind), sttFields),
    section(null, h("h3", { class: "voice-head" }, "Speaking ", ttsBadge), field("Engine", f.tts_kind), ttsFields, voicesBox),
    h("div", { class: "set-actions voice-acts" }, button("Save", async () => {
      try {
        await save(false);
      } catch (e) {
        return toast(e, true);
      }
      // The keys typed are stored now: their fields empty again and say so; the rest stays as typed.
      f.stt_key.value = f.tts_key.value = "";
      drawStt();
      drawTts();
    }, "primary sm"), button("Say a test line", sayTest), installButton, testLine),
    installBox,
    phone ? null : section("Use copies you already have",
      h("div", { class: "set-list" },
        copyRow("The voice engines", { req: { what: "engine", parts: ["hearing", "speaking"] }, pick: "folder", label: "the voice engines" }),
        copyRow("The hearing model", { req: { what: "hearing", id: f.stt_accuracy.value || "small" }, pick: "folder", label: "the hearing model" }),
        copyRow("The voice (its model and voices files)", { req: { what: "speaking" }, pick: "either", label: "the voice" }))),
    section("Each agent's voice", agentRows),
    h("p", { class: "muted voice-closing" }, "Each agent can have its own voice, here or in its editor. To talk, click the microphone once to start and once more to stop" + (phone ? "" : ", or press Ctrl+Space") + ". Voice mode is hands-free: it sends what you say after a short pause and reads the reply aloud."),
  ].filter(Boolean));
  drawStt();
  drawTts();
  drawAgents();
  const k = f.tts_kind.value;
  if (k !== "engine" && (k === "openai-compat" || hasStored("tts"))) listVoices();
}

const copyRow = (text, spec) => h("div", { class: "set-row voice-copy" }, h("span", { class: "voice-copy-what" }, text), loadButton(spec));

// The agents' menu: the same voices, each agent's own choice kept when it is not listed.
function voiceChoicesFor(choices, chosen) {
  const list = choices.options;
  return chosen && !list.some(([id]) => id === chosen) ? [...list, [chosen, chosen]] : list;
}
