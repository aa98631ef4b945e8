// The settings window's browser harness: Chromium with a fake microphone, the real node signed in
// through the fake account service with a fake model service, and the steps the settings suites
// share (opening a page, holding a request, the screenshots).
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join, sep } from "node:path";
import { SHOTS, footDrawn, launch, openPage } from "./browser.mjs";
import { startFakeOpenAI } from "./fake_openai.mjs";
import { PROGRAM, startNode } from "./node_process.mjs";
import { startAccountService } from "./account_service.mjs";
import { writeWav } from "./speech_fakes.mjs";

// The screenshots, their folder and the held request have one home; they are offered here too.
export { SHOTS, holdRoute, shoot } from "./browser.mjs";
const WAIT_MS = 120 * 1000;
export const AGENTS = [
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:time"] } },
  { slug: "bram", spec: { name: "Bram", role: "Gardener", default_model: "fake/fake-chat-1", tools: [] } },
];

// A WAV of a spoken-like tone for Chromium's fake microphone: three seconds of a rising and falling hum.
const voiceWav = (path) => writeWav(path, [[3, true]], 16000);

let browser = null;
export const fakes = { provider: null, service: null };
const nodes = [];

// Registers the suite's start and end.
export function useSettingsHarness() {
  before(start);
  after(stop);
}

async function start() {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  fakes.provider = await startFakeOpenAI({ pieceMs: 20 });
  fakes.service = await startAccountService();
  await mkdir(SHOTS, { recursive: true });
  const wav = join(SHOTS, "..", "settings-voice.wav");
  await voiceWav(wav);
  browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`]);
}

async function stop() {
  await browser?.close();
  for (const node of nodes) await node.stop();
  await fakes.service?.stop();
  await fakes.provider?.close();
}

export async function node(options = {}) {
  const started = await startNode({ providerUrl: fakes.provider.url, service: fakes.service, agents: AGENTS, ...options });
  assert.equal(started.notServing, undefined);
  nodes.push(started);
  return started;
}

// A page on its own context: only 127.0.0.1 is reached. With `clock`, the page's timers run on
// Playwright's clock from the start (in step with the real one until the test pauses it).
// `prepare(context)` runs first, before the page opens.
export async function open(url, { width = 1280, height = 800, look = "dark", clock = false, prepare } = {}) {
  const page = await openPage(browser, url, {
    width, height, look, permissions: ["microphone"],
    async prepare(context) {
      await prepare?.(context);
      if (clock) await context.clock.install();
      // A request a test's own hold answered is already handled here.
      await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()).catch(() => {}));
      // The person already said "Not now" to linking this computer in this tab.
      await context.addInitScript(() => sessionStorage.setItem("qlm.link-later", "1"));
    },
  });
  await page.waitForSelector("#settings-btn");
  await footDrawn(page);
  return page;
}

export const paneText = (page) => page.textContent("#dlg-settings .set-pane");
export const title = (page) => page.textContent("#dlg-settings .set-title");

export async function openSettings(page) {
  // A page the test opened itself may not have drawn the foot yet.
  await footDrawn(page);
  // On a phone the sidebar, which holds Settings, is opened first.
  if ((page.viewportSize()?.width ?? 1280) <= 820) {
    await page.click("#menu-btn");
    await page.waitForSelector("body.sidebar-open");
  }
  await page.click("#settings-btn");
  await page.waitForSelector("#dlg-settings[open]");
}

// Waits until the page of that title is drawn.
export async function shown(page, pageTitle) {
  await page.waitForFunction((t) => {
    const inner = document.querySelector("#dlg-settings .set-inner");
    return document.querySelector("#dlg-settings .set-title").textContent === t && inner?.childElementCount && !inner.querySelector(".set-loading");
  }, pageTitle);
}

export async function goTo(page, railTitle) {
  await page.click(`#dlg-settings .set-rail-item:text-is("${railTitle}")`);
  await shown(page, railTitle);
}

export async function waitFor(check, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Walks the folder picker in `box` from wherever it is to `path`, one folder at a time.
export async function pickFolder(page, box, path) {
  await page.waitForSelector(`${box} .picker-path`);
  // The path is read before the click: read after it, a quick answer has already changed it.
  for (let was; (was = await page.textContent(`${box} .picker-path`)) !== sep; ) {
    await page.click(`${box} button:text-is("Up one level")`);
    await page.waitForFunction(({ b, w }) => document.querySelector(`${b} .picker-path`)?.textContent !== w, { b: box, w: was });
  }
  for (const part of path.split(sep).filter(Boolean)) {
    const was = await page.textContent(`${box} .picker-path`);
    await page.click(`${box} .picker-row:text-is("📁 ${part}")`);
    await page.waitForFunction(({ b, w }) => document.querySelector(`${b} .picker-path`)?.textContent !== w, { b: box, w: was });
  }
}

// A chat with a new agent `slug` that may make pictures, video and music, whose model calls `tool`
// with `toolInput` once; waits until the tool's card has failed.
export async function failedToolChat(page, url, { slug, tool, toolInput, text }) {
  const r = await fetch(new URL("/api/agents", url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ slug, spec: { name: slug[0].toUpperCase() + slug.slice(1), role: "Painter", default_model: "fake/fake-chat-1", tools: ["builtin:media"] } }) });
  assert.equal(r.status, 200, await r.text());
  const was = { tool: fakes.provider.tool, toolInput: fakes.provider.toolInput };
  Object.assign(fakes.provider, { tool, toolInput });
  try {
    await page.goto(new URL(`#/a/${slug}`, url).href);
    await page.waitForSelector("#new-chat");
    await page.click("#new-chat");
    await page.fill("#input", text);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".tool-card.failed");
  } finally {
    Object.assign(fakes.provider, was);
  }
}
