// Settings › Picture, video, music against the real node: the catalogue's cards with their fit
// badges, a cloud service set up and used, the advanced settings and the sharing switch saved and
// read back from the node; no saved key ever reaches the page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, truncate, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { goTo, node, open, openSettings, paneText, pickFolder, shoot, shown, skip, useSettingsHarness } from "./support/settings_page.mjs";
import { mfitOf } from "../../web/js/lib/media_words.js";

useSettingsHarness();

const TITLE = "Picture, video, music";
const CLOUD_KEY = "sk-cloud-4f1e9a7c2b";
const IMAGES_KEY = "sk-images-8d3b6e0a51";
const HOSTILE = 'Dream <img src=x onerror="window.__pwned=1">';
const api = async (base, path) => (await fetch(new URL(path, base))).json();

async function reopen(page) {
  await goTo(page, "Local models");
  await goTo(page, TITLE);
}

describe("Picture, video, music", { skip, timeout: SUITE_MS }, () => {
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
      await page.fill("#dlg-info textarea", "A red canoe");
      await page.click('#dlg-info button:text-is("Make it")');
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
