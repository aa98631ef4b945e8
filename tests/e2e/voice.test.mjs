// Voice in the interface against the real node: Chromium's fake microphone plays WAV files this
// suite writes (a hum after a short quiet, silence only, 300 ms of hum); hearing is a command that
// checks the recording it gets, speaking a service on 127.0.0.1. The composer gets the heard text,
// voice mode sends after the pause and reads the reply aloud, silence stops it, a refused microphone
// says why, read aloud stops on a second press, a missing voice asks to install, Settings › Voice
// saves each engine's record and lists a service's voices, an agent's voice is saved and played, and
// the WAV recorder's numbers hold in the page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { SHOTS, SUITE_MS, footDrawn, launch, openPage, shoot } from "./support/browser.mjs";
import { FAKE_REPLY, startFakeOpenAI } from "./support/fake_openai.mjs";
import { startAccountService } from "./support/account_service.mjs";
import { PROGRAM, startNode } from "./support/node_process.mjs";
import { HEARD, HEARING_COMMAND, startSpeechService, writeWav } from "./support/speech_fakes.mjs";
import { waitFor } from "./support/settings_page.mjs";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const AGENTS = [
  { slug: "bram", spec: { name: "Bram", role: "Gardener", default_model: "fake/fake-chat-1", tools: [] } },
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: [] } },
];

describe("Voice in the interface", { timeout: SUITE_MS }, () => {
  const browsers = {};
  let provider, service, speech, desk, heardLog, command;
  const pages = [];

  const nodeApi = async (path, init = {}) => {
    const r = await fetch(new URL(path, desk.url), { ...init, headers: { "content-type": "application/json", ...(init.headers ?? {}) } });
    const text = await r.text();
    assert.ok(r.ok, `${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const speechConfig = async () => (await nodeApi("/api/speech/config")).config;
  const setSpeech = (config) => nodeApi("/api/speech/config", { method: "POST", body: JSON.stringify({ config, stt_key: null, tts_key: null }) });
  const WORKING = () => ({ stt_kind: "command", stt_command: command, tts_kind: "openai-compat", tts_url: speech.url + "/v1", tts_model: "tts-1", tts_voice: "alloy" });
  const heardFacts = async () => (existsSync(heardLog) ? (await readFile(heardLog, "utf8")).trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);

  // A page of one of the browsers, only 127.0.0.1 reached.
  async function open(which, { width = 1280, height = 800, look = "dark", permissions = ["microphone"], prepare } = {}) {
    const page = await openPage(browsers[which], desk.url, {
      width, height, look, permissions,
      async prepare(context) {
        await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()).catch(() => {}));
        await context.addInitScript(() => sessionStorage.setItem("qlm.link-later", "1"));
        await prepare?.(context);
      },
    });
    pages.push(page);
    await page.waitForSelector('.agent-card[data-slug="bram"]');
    await footDrawn(page);
    return page;
  }
  const openChat = async (page, slug = "bram") => {
    await page.click(`.agent-card[data-slug="${slug}"]`);
    await page.waitForSelector("#view-chat:not([hidden]) #btn-mic");
  };
  const toastSaying = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll("#toasts .toast")].some((e) => e.textContent.includes(t)), text);
  const noticeSaying = async (page, title) => {
    await page.waitForSelector(`#dlg-ask[open] .dlg-title:text-is("${title}")`);
    return page.textContent("#dlg-ask .dlg-text");
  };
  const closeNotice = async (page) => {
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
  };

  before(async () => {
    assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
    provider = await startFakeOpenAI({ pieceMs: 20 });
    service = await startAccountService();
    speech = await startSpeechService();
    const folder = join(SHOTS, "..", "voice-e2e");
    await mkdir(folder, { recursive: true });
    const wav = (name) => join(folder, name);
    // The hum starts after the 600 ms in which voice mode measures the room.
    await writeWav(wav("speech.wav"), [[1, false], [1.5, true], [8, false]]);
    await writeWav(wav("silence.wav"), [[20, false]]);
    await writeWav(wav("short.wav"), [[1, false], [0.3, true], [8, false]]);
    const hearing = wav("heard.mjs");
    heardLog = wav(`heard-${process.pid}.log`);
    await writeFile(hearing, HEARING_COMMAND);
    await writeFile(heardLog, "");
    command = `${JSON.stringify(process.execPath)} ${JSON.stringify(hearing)} {file} ${JSON.stringify(heardLog)}`;
    const mic = (file) => ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${wav(file)}`, "--autoplay-policy=no-user-gesture-required"];
    browsers.speech = await launch(mic("speech.wav"));
    browsers.silence = await launch(mic("silence.wav"));
    browsers.short = await launch(mic("short.wav"));
    // No fake permission window: a page not granted the microphone is refused it.
    browsers.refused = await launch(["--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav("speech.wav")}`]);
    desk = await startNode({
      providerUrl: provider.url, service, agents: AGENTS,
      env: { QLM_BASE_CARTESIA: speech.url },
      moreConfig: () => ["[speech]", 'stt_kind = "command"', `stt_command = ${JSON.stringify(command)}`, 'tts_kind = "openai-compat"', `tts_url = ${JSON.stringify(speech.url + "/v1")}`, 'tts_model = "tts-1"', 'tts_voice = "alloy"', ""],
    });
    assert.equal(desk.notServing, undefined);
  });

  after(async () => {
    for (const b of Object.values(browsers)) await b?.close();
    await desk?.stop?.();
    await service?.stop();
    await provider?.close();
    await speech?.close();
  });

  test("the WAV recorder: 48,000 samples at 48 kHz give 16,000 and a 32,044-byte file; -1 and 0.5 scale by 32,767", async () => {
    const page = await open("speech");
    const numbers = await page.evaluate(async () => {
      const wav = await import("/js/lib/wav.js");
      const done = wav.finishRecording([new Float32Array(48000)], 48000);
      const view = new DataView(wav.wavFile(Float32Array.from([-1, 0.5])).buffer);
      return { bytes: done.bytes.length, samples: Math.round(done.seconds * 16000), low: view.getInt16(44, true), half: view.getInt16(46, true) };
    });
    assert.deepEqual(numbers, { bytes: 32044, samples: 16000, low: -32767, half: 16384 });
    // The recorder itself on the fake microphone: whatever the device's rate, the file is 16 kHz.
    const recorded = await page.evaluate(async () => {
      const { WavRecorder } = await import("/js/lib/wav.js");
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const recorder = new WavRecorder(stream);
      const got = new Promise((r) => (recorder.onstop = (e) => r(e.data)));
      recorder.start();
      // Until a second of sound has come through, however slowly the machine runs.
      while (recorder.chunks.reduce((n, c) => n + c.length, 0) < recorder.context.sampleRate * 2.5) await new Promise((r) => setTimeout(r, 50));
      recorder.stop();
      for (const t of stream.getTracks()) t.stop();
      const blob = await got;
      const view = new DataView(await blob.arrayBuffer());
      return { type: blob.type, rate: view.getUint32(24, true), size: blob.size, data: view.getUint32(40, true), peak: recorder.peak, contextRate: recorder.context.sampleRate };
    });
    assert.equal(recorded.type, "audio/wav");
    assert.equal(recorded.rate, 16000);
    assert.equal(recorded.data, recorded.size - 44);
    assert.ok(recorded.peak > 0.1, `the hum came through: ${JSON.stringify(recorded)}`);
    assert.ok(Math.abs(recorded.data / 2 / 16000 - 2.5) < 0.2, JSON.stringify(recorded));
    await page.close();
  });

  test("the microphone puts the heard text into the composer, after what is typed", async () => {
    const page = await open("speech");
    await openChat(page);
    await page.fill("#input", "Note:");
    const before = (await heardFacts()).length;
    await page.click("#btn-mic");
    await page.waitForSelector("#btn-mic.listening");
    assert.equal(await page.getAttribute("#btn-mic", "aria-label"), "Stop listening and use what you said");
    // Past the hum, by the recording's own timer.
    await page.waitForFunction(() => /^0:0[3-9]$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    await shoot(page, "voice-listening");
    await page.click("#btn-mic");
    await page.waitForFunction((t) => document.querySelector("#input").value === t, `Note: ${HEARD}`);
    assert.equal(await page.$(".mic-timer"), null);
    const facts = (await heardFacts()).slice(before);
    assert.equal(facts.length, 1);
    assert.equal(facts[0].rate, 16000);
    assert.ok(facts[0].peak > 3000, JSON.stringify(facts[0]));
    // Ctrl+Space does the same; the text is added after a space.
    await page.keyboard.press("Control+Space");
    await page.waitForSelector("#btn-mic.listening");
    await page.waitForFunction(() => /^0:0[3-9]$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    await page.keyboard.press("Control+Space");
    await page.waitForFunction((t) => document.querySelector("#input").value === t, `Note: ${HEARD} ${HEARD}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("voice mode sends what was said after the pause and reads the reply aloud, then listens again", async () => {
    const page = await open("speech");
    await openChat(page);
    const spoken = speech.speaks().length;
    assert.equal(await page.textContent("#btn-voice-mode"), "");
    await page.click("#btn-voice-mode");
    await toastSaying(page, "Voice mode is on. Speak; a two-second pause sends it, and the reply is read aloud.");
    assert.equal((await page.textContent("#btn-voice-mode")).trim(), "Voice mode on");
    await page.waitForFunction(() => /^Listening \d:\d\d$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    // Nobody presses anything: the pause after the hum sends it.
    await page.waitForFunction((t) => [...document.querySelectorAll(".msg.user .bubble")].some((b) => b.textContent === t), HEARD);
    await page.waitForFunction((t) => [...document.querySelectorAll(".msg.assistant .bubble")].some((b) => b.textContent.includes(t)), FAKE_REPLY.join(""));
    await waitFor(() => speech.speaks().length > spoken, "the reply read aloud");
    const asked = speech.speaks().at(-1).body;
    assert.equal(asked.input, FAKE_REPLY.join(""));
    assert.equal(asked.voice, "alloy");
    await page.waitForSelector(".msg.assistant .read-aloud.playing");
    // After the reading, listening starts again by itself.
    await page.waitForSelector(".msg.assistant .read-aloud:not(.playing)");
    await page.waitForSelector("#btn-mic.listening");
    await shoot(page, "voice-mode");
    await page.click("#btn-voice-mode");
    await toastSaying(page, "Voice mode is off.");
    await page.waitForSelector("#btn-mic:not(.listening)");
    // Voice mode stays as it was across a reload.
    assert.equal(await page.evaluate(() => localStorage.getItem("qlm.voice")), "0");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("read aloud plays a reply and a second press stops it", async () => {
    const page = await open("speech");
    await openChat(page);
    await page.fill("#input", "Tell me about the lake");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.assistant .msg-foot .read-aloud");
    const spoken = speech.speaks().length;
    const button = ".msg.assistant .read-aloud";
    assert.equal(await page.textContent(button), "🔈 read aloud");
    await page.click(button);
    await page.waitForFunction((b) => document.querySelector(b).textContent === "■ stop", button);
    await shoot(page, "voice-read-aloud");
    await page.click(button);
    await page.waitForFunction((b) => document.querySelector(b).textContent === "🔈 read aloud", button);
    assert.equal(speech.speaks().length, spoken + 1);
    assert.equal(speech.speaks().at(-1).body.input, FAKE_REPLY.join(""));
    await page.close();
  });

  test("a silent recording says the microphone recorded no sound; voice mode stops after 12 s of silence", async () => {
    const page = await open("silence");
    await openChat(page);
    const before = (await heardFacts()).length;
    await page.click("#btn-mic");
    await page.waitForFunction(() => /^0:0[2-9]$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    await page.click("#btn-mic");
    assert.equal(await noticeSaying(page, "The microphone recorded no sound"), "The recording ran but nothing came through. Check that the right microphone is chosen and not muted in this computer's sound settings, then try again.");
    await closeNotice(page);
    await page.click("#btn-voice-mode");
    await page.waitForSelector("#btn-mic.listening");
    await toastSaying(page, "Voice mode heard nothing, so it stopped listening. Press the microphone to talk again.");
    await page.waitForSelector("#btn-mic:not(.listening)");
    // Nothing silent was ever sent.
    assert.equal((await heardFacts()).length, before);
    assert.equal(await page.$(".msg.user"), null);
    await page.click("#btn-voice-mode");
    await page.close();
  });

  test("a refused microphone says why", async () => {
    const page = await open("refused", { permissions: [] });
    await openChat(page);
    await page.click("#btn-mic");
    assert.equal(await noticeSaying(page, "The microphone is not available"), "The microphone was refused. If the computer asked, allow it. In a web browser, use the microphone symbol in the address bar to allow it for this page, then try again.");
    await shoot(page, "voice-refused");
    await closeNotice(page);
    assert.equal(await page.$("#btn-mic.listening"), null);
    await page.close();
  });

  test("hearing not installed asks once, and the install window reports the engine's failure", async () => {
    await setSpeech({ ...WORKING(), stt_kind: "engine", stt_command: null });
    // The engine's Python runner here fails at once, with its reason.
    const uv = join(desk.data, "runtime", "uv");
    await mkdir(uv, { recursive: true });
    await writeFile(join(uv, "uv"), "#!/bin/sh\necho 'no packages can be fetched here' >&2\nexit 1\n");
    await chmod(join(uv, "uv"), 0o755);
    const page = await open("short");
    await openChat(page);
    await page.click("#btn-mic");
    await page.waitForFunction(() => /^0:0[3-9]$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    await page.click("#btn-mic");
    assert.equal(await noticeSaying(page, "Voice is not installed yet"), "Hearing and reading aloud run on this computer. They download once, with a progress bar, then work offline. Install them now?");
    assert.equal(await page.textContent('#dlg-ask [data-role="ok"]'), "Install now");
    await shoot(page, "voice-install-question");
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector('#dlg-info[open] .dlg-title:text-is("Installing voice")');
    await page.waitForSelector('#dlg-info .voice-install b:text-is("Installing the voice engine did not finish.")');
    await page.waitForSelector('#dlg-info [data-role="close"]:not([disabled])');
    assert.match(await page.textContent("#dlg-info .dlg-body"), /no packages can be fetched here/);
    // Try again runs the install once more, and it fails the same way.
    await page.$eval('#dlg-info .voice-install button:text-is("Try again")', (b) => (b.dataset.old = "1"));
    await page.click('#dlg-info .voice-install button:text-is("Try again")');
    await page.waitForSelector('#dlg-info .voice-install button:text-is("Try again"):not([data-old])');
    await page.waitForSelector('#dlg-info [data-role="close"]:not([disabled])');
    await shoot(page, "voice-install-failed");
    await page.click('#dlg-info [data-role="close"]');
    await setSpeech(WORKING());
    await page.close();
  });

  test("Settings › Voice saves each engine's record, keeps keys out of the page and lists a service's voices", async () => {
    const page = await open("speech");
    await page.click("#settings-btn");
    await page.waitForSelector("#dlg-settings[open]");
    await page.click('#dlg-settings .set-rail-item:text-is("Voice")');
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent === "Voice" && document.querySelector("#dlg-settings .voice-head"));
    const pane = "#dlg-settings .set-pane";
    assert.match(await page.textContent(pane), /Hearing turns what you say into text \(the microphone button, voice mode, phone calls\)\. Speaking reads replies aloud\. Both run on this computer by default; the app installs them the first time they are used\./);
    // The test line, spoken by the service chosen.
    const spokenBefore = speech.speaks().length;
    await page.click(`${pane} button:text-is("Say a test line")`);
    await waitFor(() => speech.speaks().length > spokenBefore, "the test line");
    assert.match(speech.speaks().at(-1).body.input, /^Quillmere /);
    await page.waitForFunction(() => document.querySelector("#dlg-settings .voice-test-line")?.textContent === "Done. If you heard nothing, check the computer's sound output.");
    const hearing = `${pane} select[aria-label="Hearing engine"]`;
    const speaking = `${pane} select[aria-label="Speaking engine"]`;
    const fill = async (label, value, nth = 0) => page.locator(`${pane} label.field:has(.field-label:text-is("${label}")) input`).nth(nth).fill(value);
    // The notices of earlier saves go first, so the one waited for is this save's.
    const save = async () => {
      await page.$$eval("#toasts .toast", (els) => els.forEach((e) => e.remove()));
      await page.click(`${pane} button:text-is("Save")`);
      await toastSaying(page, "The voice settings are saved.");
    };
    // Each case: the engines, the fields typed, and the record saved.
    const CASES = [
      ["command hearing, OpenAI-compatible speaking", { stt: "command", tts: "openai-compat" }, async () => {
        await fill("Command", "whisper-cli -f {file}");
        await fill("Address", speech.url + "/v1");
        await fill("Model", "tts-1-hd");
        await fill("Voice", "nova");
      }, { stt_kind: "command", stt_command: "whisper-cli -f {file}", tts_kind: "openai-compat", tts_url: speech.url + "/v1", tts_model: "tts-1-hd", tts_voice: "nova" }],
      ["Azure hearing and speaking", { stt: "azure", tts: "azure" }, async () => {
        await fill("Region", "westeurope", 0);
        await fill("Language", "de-DE");
        await fill("Region", "eastus", 1);
        await fill("Voice", "en-US-AvaNeural");
      }, { stt_kind: "azure", stt_url: "westeurope", stt_model: "de-DE", tts_kind: "azure", tts_url: "eastus", tts_model: null, tts_voice: "en-US-AvaNeural" }],
      ["a whisper server, Deepgram speaking", { stt: "whisper-server", tts: "deepgram" }, async () => {
        await fill("Server address", "http://127.0.0.1:8080");
        await fill("Voice", "aura-2-thalia-en");
      }, { stt_kind: "whisper-server", stt_url: "http://127.0.0.1:8080", tts_kind: "deepgram", tts_url: null, tts_model: null, tts_voice: "aura-2-thalia-en" }],
      ["Google hearing, ElevenLabs speaking", { stt: "google", tts: "elevenlabs" }, async () => {
        await fill("Language", "en-GB");
        await fill("Model", "eleven_flash_v2_5");
        await fill("Voice", "Rachel");
      }, { stt_kind: "google", stt_url: null, stt_model: "en-GB", tts_kind: "elevenlabs", tts_url: null, tts_model: "eleven_flash_v2_5", tts_voice: "Rachel" }],
      ["the engine for both", { stt: "engine", tts: "engine" }, async () => {}, { stt_kind: "engine", tts_kind: "engine", tts_voice: "af_heart" }],
    ];
    for (const [name, engines, typeIn, want] of CASES) {
      await page.selectOption(hearing, engines.stt);
      await page.selectOption(speaking, engines.tts);
      await typeIn();
      await save();
      const saved = await speechConfig();
      for (const [k, v] of Object.entries(want)) assert.equal(saved[k], v, `${name}: ${k} in ${JSON.stringify(saved)}`);
    }
    // The agents' menus follow the engine saved last: the own engine's label of its default voice.
    await page.waitForFunction(() => /^Default voice \(Heart\b/.test(document.querySelector('#dlg-settings .voice-agent[data-slug="ada"] option')?.textContent ?? ""));
    await shoot(page, "settings-voice");

    // A Deepgram key typed: stored, never shown; the field then says it is saved, and an empty
    // one keeps it.
    await page.selectOption(hearing, "deepgram");
    await page.locator(`${pane} label.field:has(.field-label:text-is("Service key")) input`).first().fill("dg-secret-4711");
    await save();
    assert.equal((await speechConfig()).stt_secret, "secret:stt_api_key");
    const keyField = page.locator(`${pane} label.field:has(.field-label:text-is("Service key")) input`).first();
    assert.equal(await keyField.inputValue(), "");
    assert.equal(await keyField.getAttribute("placeholder"), "Saved. Type a new one to replace it.");
    await save();
    assert.equal((await speechConfig()).stt_secret, "secret:stt_api_key");
    assert.ok(!(await page.content()).includes("dg-secret-4711"));
    const secrets = await readFile(join(desk.data, "accounts", "guest", "secrets.toml"), "utf8").catch(() => "");
    const anyAccount = secrets.includes("dg-secret-4711") || (await readFile(join(desk.data, "accounts", "acc-robin", "secrets.toml"), "utf8").catch(() => "")).includes("dg-secret-4711");
    assert.ok(anyAccount, "the key is stored on this computer");

    // Cartesia's voices, a hostile name among them, listed as text.
    speech.voices = [{ id: "v-kat", name: "Katie" }, { id: "v-evil", name: HOSTILE }, { id: "v-bob", name: "Bob" }];
    await page.selectOption(speaking, "cartesia");
    await page.locator(`${pane} label.field:has(.field-label:text-is("Service key")) input`).nth(1).fill("cartesia-key-9");
    await page.click(`${pane} button:text-is("Refresh")`);
    await page.waitForFunction(() => /^3 voices\. Picking one fills in the Voice field; press Save to keep it\.$/.test(document.querySelector("#dlg-settings .voice-note")?.textContent ?? ""));
    const listed = await page.$$eval(`${pane} select[aria-label="Your service's voices"] option`, (els) => els.map((o) => o.textContent));
    assert.deepEqual(listed, ["Choose a voice", HOSTILE, "Bob", "Katie"]);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await page.$(`${pane} img[src="x"]`), null);
    await page.selectOption(`${pane} select[aria-label="Your service's voices"]`, "v-kat");
    assert.equal(await page.locator(`${pane} label.field:has(.field-label:text-is("Voice")) input`).inputValue(), "v-kat");
    await save();
    assert.deepEqual([(await speechConfig()).tts_kind, (await speechConfig()).tts_voice, (await speechConfig()).tts_secret], ["cartesia", "v-kat", "secret:tts_api_key"]);
    assert.ok(speech.requests.some((r) => r.path.startsWith("/voices") && r.key.includes("cartesia-key-9")));
    assert.ok(!(await page.content()).includes("cartesia-key-9"));
    // The agents' menus list the same voices, the hostile name as text.
    await page.click('#dlg-settings .set-rail-item:text-is("Voice")');
    await page.waitForFunction((h) => [...document.querySelectorAll('#dlg-settings .voice-agent[data-slug="ada"] option')].some((o) => o.textContent === h), HOSTILE);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await page.$('#dlg-settings img[src="x"]'), null);
    await shoot(page, "settings-voice-service", { scrollTo: "#dlg-settings .voice-list" });
    assert.deepEqual(page.errors, []);
    await setSpeech(WORKING());
    await page.close();
  });

  test("an agent's voice is saved from Settings › Voice and played from its editor", async () => {
    await setSpeech(WORKING());
    const page = await open("speech");
    await page.click("#settings-btn");
    await page.waitForSelector("#dlg-settings[open]");
    await page.click('#dlg-settings .set-rail-item:text-is("Voice")');
    const row = '#dlg-settings .voice-agent[data-slug="ada"]';
    await page.waitForSelector(`${row} select`);
    const names = await page.$$eval(`${row} select option`, (els) => els.map((o) => o.textContent));
    assert.equal(names[0], "Default voice (Alloy)");
    assert.ok(names.includes("Nova"), String(names));
    await page.selectOption(`${row} select`, "nova");
    await toastSaying(page, "Ada's voice is saved.");
    assert.equal((await nodeApi("/api/agents")).find((a) => a.slug === "ada").spec.voice, "nova");
    const spoken = speech.speaks().length;
    await page.click(`${row} button:text-is("Play")`);
    await waitFor(() => speech.speaks().length > spoken, "Ada's voice played");
    assert.deepEqual([speech.speaks().at(-1).body.input, speech.speaks().at(-1).body.voice], ["Hello, I'm Ada. This is how I sound.", "nova"]);
    await page.waitForFunction((r) => document.querySelector(`${r} [role="status"]`)?.textContent === "Speaking…", row);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });

    // The editor's Voice row shows the saved voice; a change there is saved with the agent.
    await page.click('.agent-card[data-slug="ada"]');
    await page.click("#agent-switch");
    await page.click('#agent-menu [aria-label="Edit Ada"]');
    await page.waitForSelector("#agent-voice");
    assert.equal(await page.inputValue("#agent-voice"), "nova");
    // The service lists voices and speaks: no note about setting them up.
    assert.equal(await page.textContent("#agent-voice-row"), await page.textContent("#agent-voice-row .field-label") + (await page.textContent("#agent-voice-row .agent-voice-pick")));
    await page.selectOption("#agent-voice", "sage");
    const before = speech.speaks().length;
    await page.click('#agent-voice-row button:text-is("Play")');
    await waitFor(() => speech.speaks().length > before, "the editor's Play");
    assert.deepEqual([speech.speaks().at(-1).body.input, speech.speaks().at(-1).body.voice], ["Hello, I'm Ada. This is how I sound.", "sage"]);
    await shoot(page, "agent-editor-voice", { scrollTo: "#agent-voice-row" });
    await page.click("#agent-save");
    await waitFor(async () => (await nodeApi("/api/agents")).find((a) => a.slug === "ada").spec.voice === "sage", "the voice saved with the agent");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // The phone shell's speech bridge, stood in: it can hear and speak; listening ends when the page
  // says stop_listening, speaking when it says stop_speaking. Every call is kept.
  const PHONE_SHELL = () => {
    window.QlmBridge = {};
    const calls = (window.__speechCalls = []);
    let endListen = null;
    let endSpeak = null;
    window.__TAURI_INTERNALS__ = {
      invoke: async (command, args) => {
        calls.push([command, args ?? {}]);
        const name = command.replace("plugin:qlm-speech|", "");
        if (name === "available") return { stt: true, tts: true };
        if (name === "listen") return new Promise((r) => (endListen = () => r({ text: "Plant the tulips" })));
        if (name === "stop_listening") return endListen?.();
        if (name === "speak") return new Promise((r) => (endSpeak = r));
        if (name === "stop_speaking") return endSpeak?.();
        throw new Error(`${command} is not a command`);
      },
    };
  };
  const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Mobile Safari/537.36";

  test("on a phone: hold to talk through the phone's own hearing, a short tap sends nothing, read aloud through its speech", async () => {
    const context = await browsers.speech.newContext({ viewport: { width: 390, height: 844 }, userAgent: ANDROID, colorScheme: "light", permissions: ["microphone"] });
    await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()).catch(() => {}));
    await context.addInitScript(PHONE_SHELL);
    await context.addInitScript(() => sessionStorage.setItem("qlm.link-later", "1"));
    const page = await context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e.message));
    await page.goto(desk.url);
    await page.waitForSelector('.agent-card[data-slug="bram"]');
    await openChat(page);
    const calls = () => page.evaluate(() => window.__speechCalls.map(([c]) => c.replace("plugin:qlm-speech|", "")));
    assert.equal(await page.getAttribute("#btn-mic", "aria-label"), "Hold to talk; let go to use what you said; slide away to cancel");
    const box = await page.locator("#btn-mic").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // Held: the phone listens until the finger lifts, past the shortest hold by the button's timer.
    await page.mouse.down();
    await page.waitForFunction(() => window.__speechCalls.some(([c]) => c.endsWith("|listen")));
    assert.deepEqual(await page.evaluate(() => window.__speechCalls.find(([c]) => c.endsWith("|listen"))[1]), { hold: true });
    await page.waitForFunction(() => /^0:0[1-9]$/.test(document.querySelector(".mic-timer")?.textContent ?? ""));
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector("#input").value === "Plant the tulips");
    // A tap: the hint, and nothing added.
    await page.mouse.down();
    await page.mouse.up();
    await toastSaying(page, "Hold the microphone while you talk, then let go.");
    // Any listening the tap began was stopped, and its answer dropped once it came.
    await page.waitForFunction(() => ["|listen", "|stop_listening"].map((n) => window.__speechCalls.filter(([c]) => c.endsWith(n)).length).every((n, _, all) => n === all[0]));
    await page.waitForSelector("#btn-mic:not(.listening)");
    assert.equal(await page.inputValue("#input"), "Plant the tulips");
    // Sliding away while holding cancels.
    await page.mouse.down();
    await page.waitForFunction(() => window.__speechCalls.filter(([c]) => c.endsWith("|listen")).length > window.__speechCalls.filter(([c]) => c.endsWith("|stop_listening")).length);
    await page.mouse.move(box.x + box.width / 2, box.y - 120);
    await toastSaying(page, "Recording cancelled.");
    await page.mouse.up();
    await page.waitForSelector("#btn-mic:not(.listening)");
    assert.equal(await page.inputValue("#input"), "Plant the tulips");
    // Read aloud speaks through the phone; a second press stops it.
    await page.click("#send-btn");
    await page.waitForSelector(".msg.assistant .msg-foot .read-aloud");
    await page.click(".msg.assistant .read-aloud");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .read-aloud").textContent === "■ stop");
    const spoken = await page.evaluate(() => window.__speechCalls.find(([c]) => c.endsWith("|speak"))[1]);
    assert.equal(spoken.text, FAKE_REPLY.join(""));
    await page.click(".msg.assistant .read-aloud");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .read-aloud").textContent === "🔈 read aloud");
    assert.ok((await calls()).includes("stop_speaking"));
    assert.equal((await calls()).filter((c) => c === "available").length, 1, "the phone's abilities are asked once");
    await shoot(page, "voice-phone");
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test("a help note is recorded with the same recorder, at 16 kHz", async () => {
    const page = await open("speech");
    await page.click("#settings-btn");
    await page.waitForSelector("#dlg-settings[open]");
    await page.click('#dlg-settings .set-rail-item:text-is("Manual")');
    await page.click('#dlg-settings [data-act="help"]');
    await page.waitForSelector("#dlg-help[open]");
    await page.click("#dlg-help .help-record");
    await page.waitForFunction(() => /^Recording… 0:0[3-9]/.test(document.querySelector("#dlg-help .help-state").textContent));
    await page.click("#dlg-help .help-record");
    await page.waitForSelector("#dlg-help .help-result audio");
    const before = (await service.requests("support")).length;
    await page.click('#dlg-help [data-act="send"]');
    await page.waitForSelector('.toast:has-text("Thank you. Your note is on its way")');
    const notes = await service.requests("support");
    assert.equal(notes.length, before + 1);
    const audio = JSON.parse(notes.at(-1).body).audio;
    assert.match(audio, /^data:audio\/wav;base64,/);
    const wav = Buffer.from(audio.split(",")[1], "base64");
    assert.deepEqual([wav.toString("latin1", 0, 4), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt16LE(34), wav.readUInt32LE(40)], ["RIFF", 1, 16000, 16, wav.length - 44]);
    let peak = 0;
    for (let i = 44; i + 1 < wav.length; i += 2) peak = Math.max(peak, Math.abs(wav.readInt16LE(i)));
    assert.ok(peak > 3000, `the hum is in the note: ${peak}`);
    assert.ok(wav.length - 44 >= 3 * 32000, `three seconds or more: ${wav.length}`);
    await page.close();
  });

  test("You's getting started lists a voice, done once speaking is set", async () => {
    await nodeApi("/api/folders").catch(() => null);
    const page = await open("speech");
    await page.click("#settings-btn");
    await page.waitForSelector("#dlg-settings[open]");
    await page.click('#dlg-settings .set-rail-item:text-is("You")');
    await page.waitForSelector("#dlg-settings .you-start, #dlg-settings .you-email");
    const line = await page.$$eval("#dlg-settings .you-start li", (els) => els.map((e) => [e.className, e.querySelector(".you-start-text").textContent]));
    if (line.length) assert.deepEqual(line.find(([, t]) => t.startsWith("A voice")), ["done", "A voice, to talk and listen (done)"]);
    await setSpeech({ stt_kind: null, tts_kind: null });
    await page.click('#dlg-settings .set-rail-item:text-is("Voice")');
    await page.click('#dlg-settings .set-rail-item:text-is("You")');
    await page.waitForSelector("#dlg-settings .you-start");
    const missing = await page.$$eval("#dlg-settings .you-start li", (els) => els.map((e) => [e.className, e.querySelector(".you-start-text").textContent, e.querySelector("button")?.textContent ?? null]));
    assert.deepEqual(missing.at(-1), ["", "A voice, to talk and listen", "Voice"]);
    await page.click('#dlg-settings .you-start li:last-child button');
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent === "Voice");
    await setSpeech(WORKING());
    await page.close();
  });
});
