// Settings › Picture, video, music against the real node: the catalogue's cards with their fit
// badges, a cloud service set up and used, the advanced settings and the sharing switch saved and
// read back from the node; no saved key ever reaches the page. Then with the account's other
// computers (one reached through /api/via, one that never answers), the model library fake, the
// fake image service and a failed tool card in chat.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, truncate, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { failedToolChat, goTo, node, open, openSettings, paneText, pickFolder, shoot, shown, useSettingsHarness, waitFor } from "./support/settings_page.mjs";
import { startModelHub } from "./support/model_hub.mjs";
import { mfitOf, tooBigWhy } from "../../web/js/lib/media_words.js";
import { gbs } from "../../web/js/lib/wording.js";

useSettingsHarness();

// Every download address of the engine's parts points at a server here that refuses them, so an
// engine install fails here and nothing leaves the machine.
let refuser;
before(async () => {
  refuser = createServer((req, res) => (res.writeHead(503, { "content-type": "text/plain" }), res.end("the package index is down for maintenance")));
  await new Promise((r) => refuser.listen(0, "127.0.0.1", r));
  for (const name of ["QLM_BASE_LLAMA", "QLM_BASE_PYPI", "QLM_BASE_TORCH", "QLM_BASE_NODE", "QLM_BASE_HUB", "QLM_BASE_OPENAI", "QLM_BASE_FAL"])
    process.env[name] = `http://127.0.0.1:${refuser.address().port}`;
});
after(() => new Promise((r) => refuser?.close(r)));

const TITLE = "Picture, video, music";
const CLOUD_KEY = "sk-cloud-4f1e9a7c2b";
const IMAGES_KEY = "sk-images-8d3b6e0a51";
const HF_KEY = "hf_read_5c2e7a9d13";
const HOSTILE = 'Dream <img src=x onerror="window.__pwned=1">';
const api = async (base, path) => (await fetch(new URL(path, base))).json();

async function makeIt(page, prompt) {
  await page.fill("#dlg-info textarea", prompt);
  await page.click('#dlg-info button:text-is("Make it")');
}

async function reopen(page) {
  await goTo(page, "Local models");
  await goTo(page, TITLE);
}

describe("Picture, video, music", { timeout: SUITE_MS }, () => {
  test("catalogue cards, a cloud service set up and used, advanced settings and sharing saved and read back", async () => {
    const desk = await node();
    try {
      // A model folder added with a hostile name: its card shows the name as text.
      const folder = join(desk.shared, "dream-model");
      await mkdir(folder, { recursive: true });
      await writeFile(join(folder, "model_index.json"), JSON.stringify({ _class_name: "StableDiffusionPipeline" }));
      // The weights as a sparse file: the node counts a folder's bytes before it takes it.
      await mkdir(join(folder, "unet"));
      await writeFile(join(folder, "unet", "weights.safetensors"), "");
      await truncate(join(folder, "unet", "weights.safetensors"), 60_000_000);
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, TITLE);
      await page.click('#dlg-settings button:text-is("Add a model from this computer")');
      await pickFolder(page, "#dlg-info .local-pick", folder);
      await page.click('#dlg-info button:text-is("Use this folder")');
      await page.waitForSelector("#dlg-info .local-seen");
      assert.match(await page.textContent("#dlg-info .local-seen"), /^A model folder, 0\.06 GB; it looks like a picture model/);
      await page.fill('#dlg-info label:has(.field-label:text-is("Name")) input', HOSTILE);
      await page.click('#dlg-info button:text-is("Add to the list")');
      await page.waitForSelector('.toast:has-text("It is on the list. Choose it on its card.")');
      const catalog = await api(desk.url, "/api/media/catalog");
      const hostile = catalog.models.find((m) => m.label === HOSTILE);
      assert.ok(hostile, "the added folder is in the catalogue");
      // The page is drawn again with the new card.
      await page.waitForSelector(`#dlg-settings .media-model[data-id="${hostile.id}"]`);
      await shown(page, TITLE);
      assert.match(await paneText(page), /^Choose one model for each kind\./);
      for (const kind of ["Pictures", "Video", "Music"])
        assert.match(await paneText(page), new RegExp(`Nothing is chosen for ${kind} yet\\.`));

      // Every catalogue model has its card with the badge of its fit here.
      const cards = await page.$$eval("#dlg-settings .media-model", (els) => els.map((e) => ({ id: e.dataset.id, badges: [...e.querySelectorAll(".set-card-head .badge")].map((b) => b.textContent) })));
      assert.equal(cards.length, catalog.models.length);
      assert.ok(cards.length > 0);
      for (const m of catalog.models) assert.ok(cards.find((c) => c.id === m.id).badges.includes(mfitOf(m.fit).badge), m.id);
      const pane = await paneText(page);
      assert.doesNotMatch(pane, /\bnull\b|undefined|NaN/);
      assert.equal(await page.textContent(`#dlg-settings .media-model[data-id="${hostile.id}"] .set-row-title`), HOSTILE);
      assert.equal(await page.$$eval("#dlg-settings .set-pane img", (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await shoot(page, "settings-media");
      await shoot(page, "settings-media-models", { scrollTo: "#dlg-settings .engine-card" });

      // A model's card opens its window from the keyboard.
      const first = catalog.models[0];
      await page.focus(`#dlg-settings .media-model[data-id="${first.id}"]`);
      await page.keyboard.press("Enter");
      await page.waitForSelector("#dlg-info[open] .set-facts");
      assert.equal(await page.textContent("#dlg-info .dlg-title"), first.label);
      assert.match(await page.textContent("#dlg-info .set-facts"), new RegExp(`Memory it needs.+for all its parts, the biggest part`));
      await page.keyboard.press("Escape");
      await page.waitForSelector("#dlg-info:not([open])", { state: "attached" });

      // The added model used for pictures on this device.
      await page.click(`#dlg-settings .media-have[data-id="${hostile.id}"] button:text-is("Use for Pictures")`);
      await page.waitForSelector(`#dlg-settings .media-have[data-id="${hostile.id}"] .badge:text-is("IN USE")`);
      assert.equal((await api(desk.url, "/api/media/config")).config.image_model, hostile.id);
      assert.match(await paneText(page), new RegExp(`Chosen for Pictures: .+, ready on this device\\.`));

      // Try it: nothing typed asks first; with no engine here the failure and its reason show.
      await page.click('#dlg-settings .set-section:has(h3:text-is("Pictures")) button:text-is("Try it")');
      await page.waitForSelector("#dlg-info[open] .try-form");
      assert.equal(await page.textContent("#dlg-info .dlg-title"), "Try making a picture");
      await page.click('#dlg-info button:text-is("Make it")');
      await page.waitForSelector('#dlg-info .try-out :text-is("Say what to make first.")');
      await page.focus("#dlg-info textarea");
      await makeIt(page, "A red canoe");
      await page.waitForSelector('#dlg-info .try-out b:text-is("It was not made.")');
      assert.ok((await page.textContent("#dlg-info .try-out .set-error")).length > 0);
      await shoot(page, "settings-media-try");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#dlg-info:not([open])", { state: "attached" });

      // A picture service set up by keyboard only: Tab reaches each field and the buttons.
      await page.click('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Set up")');
      await page.waitForSelector("#dlg-info[open] .cloud-form");
      assert.equal(await page.textContent("#dlg-info .dlg-title"), "Pictures from a cloud service");
      await page.selectOption('#dlg-info select[aria-label="Service"]', "compatible");
      await page.focus("#dlg-info .cloud-form input[type=url]");
      await page.keyboard.type("http://127.0.0.1:9/images/");
      await page.keyboard.press("Tab");
      await page.keyboard.type("pixel-one");
      await page.keyboard.press("Tab");
      await page.keyboard.type(CLOUD_KEY);
      await shoot(page, "settings-media-cloud");
      await page.click('#dlg-info button:text-is("Save and use")');
      await page.waitForSelector('.toast:has-text("Pictures are now made by the cloud service.")');
      const afterCloud = await api(desk.url, "/api/media/config");
      assert.equal(afterCloud.config.image_model, "cloud");
      assert.deepEqual({ ...afterCloud.config.cloud.image, secret: undefined }, { service: "compatible", url: "http://127.0.0.1:9/images", model: "pixel-one", secret: undefined });
      assert.notEqual(afterCloud.config.cloud.image.secret, CLOUD_KEY);
      await page.waitForSelector('#dlg-settings .media-cloud[data-kind="image"] .badge:text-is("IN USE")');
      assert.match(await paneText(page), /Chosen for Pictures: .+, on the service's computers\./);
      assert.match(await page.textContent('#dlg-settings .media-cloud[data-kind="image"]'), /Your key is saved on this device\./);

      // The advanced settings, with a key that is kept but never shown.
      await page.click("#dlg-settings .media-advanced summary");
      const adv = (label) => `#dlg-settings .media-advanced label:has(.field-label:text-is("${label}")) input`;
      await page.fill(adv("ComfyUI address"), "http://127.0.0.1:8188");
      await page.fill(adv("Default image checkpoint file"), "dream.safetensors");
      await page.fill(adv("Image service key"), IMAGES_KEY);
      await page.fill(adv("Time limit per job, in seconds"), "900");
      await page.click('#dlg-settings .media-advanced button:text-is("Save")');
      await page.waitForSelector('.toast:has-text("Saved.")');
      const afterAdvanced = (await api(desk.url, "/api/media/config")).config;
      assert.equal(afterAdvanced.comfy_url, "http://127.0.0.1:8188");
      assert.equal(afterAdvanced.image_checkpoint, "dream.safetensors");
      assert.equal(afterAdvanced.timeout_secs, 900);
      assert.ok(afterAdvanced.images_secret && afterAdvanced.images_secret !== IMAGES_KEY);
      // The cloud choice made before is kept by the save.
      assert.equal(afterAdvanced.image_model, "cloud");

      // Sharing off, then read back after the page is drawn again.
      const shareBox = '#dlg-settings label.check:has-text("Let my other devices make pictures") input';
      assert.equal(await page.isChecked(shareBox), afterAdvanced.share !== false);
      await page.click(shareBox);
      await page.waitForSelector('.toast:has-text("Your other devices can no longer use")');
      assert.equal((await api(desk.url, "/api/media/config")).config.share, false);

      await reopen(page);
      await page.click("#dlg-settings .media-advanced summary");
      assert.equal(await page.inputValue(adv("ComfyUI address")), "http://127.0.0.1:8188");
      assert.equal(await page.inputValue(adv("Time limit per job, in seconds")), "900");
      assert.equal(await page.inputValue(adv("Image service key")), "");
      assert.equal(await page.getAttribute(adv("Image service key"), "placeholder"), "Saved. Type a new one to replace it.");
      assert.equal(await page.isChecked(shareBox), false);
      await shoot(page, "settings-media-advanced", { scrollTo: "#dlg-settings .media-advanced" });
      const html = await page.content();
      for (const key of [CLOUD_KEY, IMAGES_KEY]) assert.ok(!html.includes(key), "a saved key is in the page");

      // Removing the cloud service forgets it and its choice.
      await page.click('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Remove")');
      assert.equal(await page.textContent("#dlg-ask .dlg-text"), "Remove the cloud service for Pictures? Its key is forgotten.");
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Set up")');
      const afterRemove = (await api(desk.url, "/api/media/config")).config;
      assert.equal(afterRemove.cloud?.image, undefined);
      assert.notEqual(afterRemove.image_model, "cloud");
      assert.deepEqual(page.errors, []);
    } finally {
      await desk.stop();
    }
  });
});

// A model's files in a data folder's hub cache, `bytes` long (sparse); `stopped` leaves the mark of
// a download that stopped half-way.
async function cached(data, repo, bytes, stopped = false) {
  const blobs = join(data, "models", "media", "hub", "hub", `models--${repo.replace("/", "--")}`, "blobs");
  await mkdir(blobs, { recursive: true });
  await writeFile(join(blobs, stopped ? "weights.incomplete" : "weights"), "");
  await truncate(join(blobs, stopped ? "weights.incomplete" : "weights"), bytes);
  return blobs;
}

// An OpenAI-style picture service: every generation answers one small PNG.
async function startImageService() {
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
  const asked = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    asked.push({ path: req.url, auth: req.headers.authorization ?? "", body: body ? JSON.parse(body) : null });
    if (req.method !== "POST" || req.url !== "/v1/images/generations") return res.writeHead(404).end("{}");
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ created: 1, data: [{ b64_json: png.toString("base64") }] }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, asked, png, stop: () => new Promise((r) => (server.closeAllConnections(), server.close(r))) };
}

const GB = 1e9;
const HOSTILE_REPO = 'evil/dream<img src=x onerror="window.__pwned=1">';
const LIBRARY = [
  { id: "paint-co/Dream-Paint", downloads: 52_400, gated: "auto", pipeline_tag: "text-to-image", tags: ["diffusers", "license:openrail"] },
  { id: "paint-co/Dream-Redraw", downloads: 9_100, gated: false, pipeline_tag: "image-to-image", tags: ["diffusers"] },
  { id: HOSTILE_REPO, downloads: 10, gated: false, pipeline_tag: "text-to-image", tags: ["diffusers"] },
  { id: "paint-co/Dream-Song", downloads: 700, gated: false, pipeline_tag: "text-to-audio", tags: ["diffusers"] },
];
const TREES = {
  "paint-co/Dream-Paint": [
    { path: "model_index.json", size: 500 },
    { path: "unet/diffusion_pytorch_model.safetensors", size: 3_000_000_000 },
    { path: "text_encoder/model.safetensors", size: 1_200_000_000 },
    { path: "README.md", size: 4000 },
  ],
};
// This computer as one with an 8 GB graphics card: the two big models' biggest parts are 10 GB, and
// the gated one fits.
const CARD = { ram_gb: 16, gpu_gb: 8 };
const PATCH = { "wan-1.3b": { part_gb: 10, fit: "tight" }, "z-image-turbo": { part_gb: 10, fit: "tight" }, "flux3-klein": { fit: "gpu" }, sdxl: { fit: "gpu" } };

describe("Picture, video, music across computers, the library and a cloud service", { timeout: SUITE_MS }, () => {
  test("another computer's models used, one that never answers named, the library searched, a cloud service tested, a tool card's fix", async () => {
    const hub = await startModelHub({ models: LIBRARY, trees: TREES });
    const images = await startImageService();
    const env = { QLM_BASE_HUB: hub.url };
    const lab = await node({ nodeId: "e2e-lab", nodeName: "Lab", env });
    const attic = await node({ nodeId: "e2e-attic", nodeName: "Attic", env });
    const desk = await node({ env });
    try {
      const labCatalog = await api(lab.url, "/api/media/catalog");
      const sd15 = labCatalog.models.find((m) => m.id === "sd15");
      const musicgen = labCatalog.models.find((m) => m.id === "musicgen-small");
      const sdxl = labCatalog.models.find((m) => m.id === "sdxl");
      await cached(lab.data, sd15.repo, Math.ceil(sd15.size_gb * GB));
      // Here: 0.9 of one model's size counts as downloaded, 0.8 of another's does not; a third
      // stopped half-way.
      await cached(desk.data, musicgen.repo, Math.ceil(0.9 * musicgen.size_gb * GB));
      await cached(desk.data, sd15.repo, Math.ceil(0.8 * sd15.size_gb * GB));
      const stopped = await cached(desk.data, sdxl.repo, 2 * GB, true);

      const page = await open(desk.url);
      const asked = [];
      page.on("request", (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
      // The attic is listed and online, and never answers through /api/via.
      const never = [];
      await page.route((u) => u.pathname.startsWith("/api/via/e2e-attic/"), (route) => never.push(route));
      await page.route((u) => u.pathname === "/api/media/catalog", async (route) => {
        const answer = await route.fetch();
        const catalog = await answer.json();
        catalog.hw = CARD;
        for (const m of catalog.models) Object.assign(m, PATCH[m.id] ?? {});
        await route.fulfill({ response: answer, json: catalog });
      });
      await openSettings(page);
      await goTo(page, TITLE);
      await page.waitForSelector("#dlg-settings .media-missing");
      assert.equal(await page.textContent("#dlg-settings .media-missing"), "Not reachable now, so its models are not listed: Attic.");
      assert.ok(never.length > 0, "the page asked the attic");

      // The lab's downloaded model is listed with its computer; this device's two by their share.
      const onLab = '#dlg-settings .media-have[data-id="sd15"][data-on="e2e-lab"]';
      assert.equal(await page.textContent(`${onLab} .badge`), "ON LAB");
      assert.equal(await page.getAttribute(`${onLab} .badge`, "data-tip"), "The model's files are on Lab; it makes Pictures there.");
      assert.match(await page.textContent(onLab), /made on Lab, the result comes back here/);
      assert.ok(await page.$('#dlg-settings .media-have[data-id="musicgen-small"][data-on=""]'), "0.9 of the size is downloaded");
      assert.equal(await page.$('#dlg-settings .media-have[data-id="sd15"][data-on=""]'), null, "0.8 of the size is not");
      const card = (id) => `#dlg-settings .media-model[data-id="${id}"]`;
      const buttons = (id) => page.$$eval(`${card(id)} .set-actions button`, (els) => els.map((b) => b.textContent));
      assert.deepEqual(await buttons("musicgen-small"), ["Use"]);
      assert.deepEqual(await buttons("sd15"), ["Resume", "Discard"]);
      assert.equal(await page.textContent(`${card("sd15")} .set-note`), `${gbs(0.8 * sd15.size_gb)} of ${gbs(sd15.size_gb)} arrived.`);

      // The too-big cards say what they need: 13 GB of card for a video model, 11.5 for a picture one.
      const catalog = await page.evaluate(async () => (await fetch("/api/media/catalog")).json());
      for (const [id, need] of [["wan-1.3b", "13.0 GB"], ["z-image-turbo", "11.5 GB"]]) {
        const m = catalog.models.find((x) => x.id === id);
        const note = await page.textContent(`${card(id)} .set-note`);
        assert.equal(note, `${tooBigWhy(m, CARD)} Choose another of your computers under "Download to" above.`);
        assert.match(note, new RegExp(`^It needs a graphics card with at least ${need.replace(".", "\\.")} and `));
        assert.deepEqual(await buttons(id), []);
      }
      await shoot(page, "settings-media-computers");

      // A gated model without a key asks first; "Not now" changes nothing.
      const before = await api(desk.url, "/api/media/config");
      const posts = asked.length;
      await page.click(`${card("flux3-klein")} button:text-is("Download and use")`);
      await page.waitForSelector("#dlg-ask[open] .dlg-title:text-is('Its maker asks for your agreement first')");
      // The model's page is on the library the node was given.
      assert.equal(await page.textContent("#dlg-ask .dlg-text"), `Open ${hub.url}/black-forest-labs/flux-3-image-klein, sign in to Hugging Face and accept the terms. Then save your Hugging Face key on this page. Without both, the download is refused.`);
      assert.equal(await page.textContent('#dlg-ask [data-role="ok"]'), "Download anyway");
      await page.click('#dlg-ask [data-role="cancel"]');
      await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
      assert.deepEqual(await api(desk.url, "/api/media/config"), before);
      assert.deepEqual(asked.slice(posts).filter((r) => r.startsWith("POST")), []);

      // The lab's model used from here: the lab chooses it with sharing on, this device points there.
      await fetch(new URL("/api/media/config", lab.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ config: { ...(await api(lab.url, "/api/media/config")).config, share: false } }) });
      await page.click(`${onLab} button:text-is("Use for Pictures")`);
      await page.waitForSelector(`.toast:has-text("${sd15.label} is now used for Pictures, made on Lab.")`);
      await page.waitForSelector(`${onLab} .badge:text-is("IN USE")`);
      const labConfig = (await api(lab.url, "/api/media/config")).config;
      assert.equal(labConfig.image_model, "sd15");
      assert.equal(labConfig.share, true);
      assert.deepEqual((await api(desk.url, "/api/media/config")).config.on, { image: "e2e-lab" });
      assert.match(await paneText(page), new RegExp(`Chosen for Pictures: ${escape(sd15.label)}, ready on Lab\\.`));

      // Getting more models for the lab: its catalogue through /api/via.
      await page.selectOption('#dlg-settings select[aria-label="Download to"]', "e2e-lab");
      await page.waitForSelector('#dlg-settings .engine-card .set-row-title:text-is("Engine on Lab")');
      assert.ok(asked.includes("GET /api/via/e2e-lab/api/media/catalog"), asked.join("\n"));
      assert.equal(await page.textContent(`${card("sd15")} .set-card-head .badge`), "IN USE");
      assert.deepEqual(await buttons("sd15"), []);
      // The attic as the target: it does not answer, so its list is not shown.
      await page.selectOption('#dlg-settings select[aria-label="Download to"]', "e2e-attic");
      await page.waitForSelector("#dlg-settings .target-unreachable");
      assert.equal(await page.textContent("#dlg-settings .target-unreachable"), "Attic does not answer right now, so its list cannot be shown. Attic did not answer within 6 seconds. It may be off, asleep or offline.");
      assert.equal(await page.$("#dlg-settings .engine-card"), null);
      await page.selectOption('#dlg-settings select[aria-label="Download to"]', "");
      await page.waitForSelector('#dlg-settings .engine-card .set-row-title:text-is("Engine on this device")');

      // Discarding what arrived of a stopped download here.
      await page.click(`${card("sdxl")} button:text-is("Discard")`);
      assert.equal(await page.textContent("#dlg-ask .dlg-text"), `Delete the 2.0 GB of ${sdxl.label} that arrived so far? It can be downloaded again any time.`);
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector('.toast:has-text("2.0 GB is free again.")');
      assert.equal(existsSync(stopped), false);
      await page.waitForFunction((sel) => [...document.querySelectorAll(`${sel} .set-actions button`)].map((b) => b.textContent).join() === "Download and use", card("sdxl"));

      // A model's window: what arrived and that the rest resumes, its licence, and the copy one has.
      await page.click(`${card("sd15")} .set-row-title`);
      await page.waitForSelector("#dlg-info[open] .media-window");
      const facts = await page.textContent("#dlg-info .set-facts");
      assert.match(facts, new RegExp(`Download${escape(gbs(sd15.size_gb))}\\. ${escape(gbs(0.8 * sd15.size_gb))} of it is already on this device; the rest resumes from there\\.`));
      assert.match(facts, /On this device/);
      assert.match(facts, /Read it on the model's page/);
      assert.deepEqual(await page.$$eval("#dlg-info .media-window-actions button", (els) => els.map((b) => b.textContent)), ["Resume", "Discard"]);
      await shoot(page, "settings-media-window");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#dlg-info:not([open])", { state: "attached" });
      // A downloaded one offers the removal of its files there.
      await page.click(`${card("musicgen-small")} .set-row-title`);
      await page.waitForSelector("#dlg-info[open] .media-window");
      assert.deepEqual(await page.$$eval("#dlg-info .media-window-actions button", (els) => els.map((b) => b.textContent)), ["Use", `Remove its files (${gbs(0.9 * musicgen.size_gb)})`]);
      await page.keyboard.press("Escape");
      await page.waitForSelector("#dlg-info:not([open])", { state: "attached" });
      await page.click(`${card("sdxl")} .set-row-title`);
      await page.waitForSelector("#dlg-info[open] .media-window");
      assert.match(await page.textContent("#dlg-info .media-window"), /"Use a copy I have" takes the model's folder from a disk or another computer instead of downloading it again\./);
      await page.click('#dlg-info button:text-is("Use a copy I have")');
      await page.waitForSelector("#dlg-load[open] .picker-path");
      assert.equal(await page.textContent("#dlg-load .dlg-title"), `Use a copy you have: ${sdxl.label}`);
      await page.click('#dlg-load [data-role="cancel"]');
      await page.click('#dlg-info [data-role="close"]');
      await page.waitForSelector("#dlg-info:not([open])", { state: "attached" });

      // The library: two pipeline tags for pictures, the hostile name as text, one added.
      const search = '#dlg-settings input[aria-label="Search the Hugging Face library"]';
      await page.focus(search);
      await page.keyboard.type("dream");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#dlg-settings .lib-card");
      const found = await page.$$eval("#dlg-settings .lib-card", (els) => els.map((e) => e.dataset.repo));
      assert.deepEqual(found, ["paint-co/Dream-Paint", "paint-co/Dream-Redraw", HOSTILE_REPO]);
      const paint = '#dlg-settings .lib-card[data-repo="paint-co/Dream-Paint"]';
      assert.equal(await page.textContent(`${paint} .badge`), "TERMS FIRST");
      assert.equal(await page.textContent(`${paint} .muted`), "From paint-co. It makes pictures from words.");
      assert.match(await page.textContent(`${paint} .faint`), /^52k downloads · licence: openrail · its page$/);
      assert.equal(await page.textContent('#dlg-settings .lib-card[data-repo="paint-co/Dream-Redraw"] .muted'), "From paint-co. It changes pictures you give it.");
      assert.equal(await page.$$eval("#dlg-settings .set-pane img", (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.ok(hub.requests.some((r) => r.includes("pipeline_tag=text-to-image")) && hub.requests.some((r) => r.includes("pipeline_tag=image-to-image")), hub.requests.join("\n"));
      await shoot(page, "settings-media-library", { scrollTo: "#dlg-settings .lib-results" });
      await page.click(`${paint} button:text-is("Add to the list")`);
      await page.waitForSelector('.toast:has-text("Added. It is a 4.2 GB download; choose it on its card.")');
      await page.waitForSelector(card("hf:paint-co/Dream-Paint"));
      assert.ok(hub.requests.includes("/api/models/paint-co/Dream-Paint?blobs=true"), hub.requests.join("\n"));
      const added = (await api(desk.url, "/api/media/config")).config.custom.find((c) => c.repo === "paint-co/Dream-Paint");
      assert.equal(added.gated, true);
      // Off the list again from its window.
      await page.click(`${card("hf:paint-co/Dream-Paint")} .set-row-title`);
      await page.click('#dlg-info button:text-is("Remove from the list")');
      await page.waitForSelector('.toast:has-text("is off the list. Its files stay until you remove them.")');
      await page.waitForSelector(card("hf:paint-co/Dream-Paint"), { state: "detached" });

      // The cloud picture service: tested, saved and used, then Try it makes a picture there.
      await page.click('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Set up")');
      await page.selectOption('#dlg-info select[aria-label="Service"]', "compatible");
      await page.fill("#dlg-info .cloud-form input[type=url]", images.url);
      await page.fill('#dlg-info .cloud-form input[type="password"]', CLOUD_KEY);
      await page.click('#dlg-info button:text-is("Test")');
      await page.waitForSelector(`#dlg-info .cloud-out:text-is("The service made a picture (${images.png.length} bytes).")`);
      assert.equal(images.asked.at(-1).auth, `Bearer ${CLOUD_KEY}`);
      await page.click('#dlg-info button:text-is("Save and use")');
      await page.waitForSelector('.toast:has-text("Pictures are now made by the cloud service.")');
      await page.waitForSelector('#dlg-settings .media-cloud[data-kind="image"] .badge:text-is("IN USE")');
      await page.click('#dlg-settings .set-section:has(h3:text-is("Pictures")) button:text-is("Try it")');
      await makeIt(page, "A red canoe");
      await page.waitForSelector("#dlg-info .try-out img");
      assert.equal(await page.getAttribute("#dlg-info .try-out img", "src"), `data:image/png;base64,${images.png.toString("base64")}`);
      assert.match(await page.textContent("#dlg-info .try-out"), /Made in \d+ seconds\./);
      assert.equal(images.asked.at(-1).body.prompt, "A red canoe");
      await shoot(page, "settings-media-try-made");
      await page.keyboard.press("Escape");
      // The library key: asked for first, then saved, and never shown again.
      const hfKey = '#dlg-settings input[aria-label="Hugging Face key"]';
      await page.click('#dlg-settings button:text-is("Save the key")');
      await page.waitForSelector('.toast:has-text("Type the key first.")');
      await page.fill(hfKey, HF_KEY);
      await page.click('#dlg-settings button:text-is("Save the key")');
      await page.waitForSelector('.toast:has-text("The Hugging Face key is saved.")');
      await page.waitForSelector('#dlg-settings h3:has-text("Hugging Face key") .badge:text-is("SAVED")');
      assert.equal(await page.inputValue(hfKey), "");
      assert.ok(asked.includes("POST /api/runners/media-engine/stop"));
      for (const key of [CLOUD_KEY, HF_KEY]) assert.ok(!(await page.content()).includes(key), "a saved key is in the page");

      // A failed tool card in chat: the engine is not installed here, and "Install it now" tries.
      await page.click('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Remove")');
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector('#dlg-settings .media-cloud[data-kind="image"] button:text-is("Set up")');
      await page.click(`#dlg-settings .media-have[data-id="musicgen-small"] button:text-is("Use for Music")`);
      await page.waitForSelector('.toast:has-text("is now used for Music.")');
      await page.keyboard.press("Escape");
      await failedToolChat(page, desk.url, { slug: "mira", tool: "builtin__media__music", toolInput: { tags: "calm guitar" }, text: "Make a calm guitar track" });
      assert.match(await page.textContent(".tool-card.failed .tc-body pre:last-of-type"), /not-installed:engine/);
      await page.click(".tool-card.failed + .tc-fixes button:text-is('Install it now')");
      await page.waitForSelector("#dlg-info[open] .dlg-title:text-is('Installing the picture, video and music engine')");
      await page.waitForSelector('#dlg-info .install-box b:text-is("Installing the engine did not finish.")');
      assert.ok(asked.includes("POST /api/runtime/install"));
      await shoot(page, "chat-media-install");

      // An install of the engine that runs already shows in the engine box, followed to its end. The
      // Python runner here waits until the test lets it go.
      const uv = join(desk.data, "runtime", "uv");
      const release = join(uv, "release");
      await mkdir(uv, { recursive: true });
      await writeFile(join(uv, "uv"), `#!/bin/sh\nwhile [ ! -e ${JSON.stringify(release)} ]; do sleep 0.1; done\n`);
      await chmod(join(uv, "uv"), 0o755);
      const installing = fetch(new URL("/api/runtime/install", desk.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ component: "engine", parts: ["media"] }) }).then((r) => r.text());
      await waitFor(async () => (await api(desk.url, "/api/downloads")).some((j) => j.key.startsWith("install:") && j.state === "running"), "the engine install");
      await page.click('#dlg-info [data-role="close"]');
      await openSettings(page);
      await goTo(page, TITLE);
      const engineBox = "#dlg-settings .engine-card .install-box";
      await page.waitForSelector(`${engineBox} .dl-label`);
      assert.equal(await page.textContent(`${engineBox} .dl-label`), "Installing Python…");
      await shoot(page, "settings-media-installing", { scrollTo: "#dlg-settings .engine-card" });
      await writeFile(release, "");
      await installing;
      await page.waitForSelector(`${engineBox} .dl-label`, { state: "detached" });
      // Or the engine from a copy one has.
      await page.click('#dlg-settings .engine-card button:text-is("Use a copy I have")');
      await page.waitForSelector("#dlg-load[open] .picker-path");
      assert.equal(await page.textContent("#dlg-load .dlg-title"), "Use a copy you have: the picture, video and music engine");
      await page.click('#dlg-load [data-role="cancel"]');
      await page.waitForSelector("#dlg-load:not([open])", { state: "attached" });

      // On a phone's width the target is always a computer, the first one online, and this device's
      // own models are not offered.
      const phone = await open(desk.url, { width: 390, height: 844, look: "light" });
      await openSettings(phone);
      await phone.click(`#dlg-settings .set-rail-item:text-is("${TITLE}")`);
      await phone.waitForSelector('#dlg-settings .engine-card .set-row-title:has-text("Engine on")');
      const first = (await api(desk.url, "/api/account/nodes")).nodes.find((n) => n.node_id !== "e2e-node" && n.online);
      assert.equal(await phone.textContent("#dlg-settings .engine-card .set-row-title"), `Engine on ${first.name}`);
      assert.ok(!(await phone.$$eval('#dlg-settings select[aria-label="Download to"] option', (els) => els.map((o) => o.textContent))).includes("this device"));
      assert.equal(await phone.$('#dlg-settings .media-have[data-on=""]'), null);
      await shoot(phone, "settings-media-phone");
      assert.deepEqual(phone.errors, []);
      await phone.context().close();

      // A downloaded model's files removed from its window.
      await page.click(`${card("musicgen-small")} .set-row-title`);
      await page.click(`#dlg-info button:text-is("Remove its files (${gbs(0.9 * musicgen.size_gb)})")`);
      assert.equal(await page.textContent("#dlg-ask .dlg-text"), `Remove ${musicgen.label}'s files (${gbs(0.9 * musicgen.size_gb)}) from this computer? It can be downloaded again any time.`);
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector(`.toast:has-text("${gbs(0.9 * musicgen.size_gb)} is free again.")`);
      await page.waitForSelector('#dlg-settings .media-have[data-id="musicgen-small"]', { state: "detached" });
      assert.equal((await api(desk.url, "/api/media/catalog")).models.find((m) => m.id === "musicgen-small").kept_bytes, 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(page.errors, []);
      for (const route of never) await route.abort().catch(() => {});
    } finally {
      await desk.stop();
      await attic.stop();
      await lab.stop();
      await images.stop();
      await hub.stop();
    }
  });
});

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
