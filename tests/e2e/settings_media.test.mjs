// Settings › Picture, video, music against the real node: the catalogue's cards with their fit
// badges, a cloud service set up and used, the advanced settings and the sharing switch saved and
// read back from the node; no saved key ever reaches the page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { SUITE_MS } from "./support/browser.mjs";
import { goTo, node, open, openSettings, paneText, shoot, skip, useSettingsHarness } from "./support/settings_page.mjs";
import { mfitOf } from "../../web/js/lib/media_words.js";

useSettingsHarness();

const TITLE = "Picture, video, music";
const CLOUD_KEY = "sk-cloud-4f1e9a7c2b";
const IMAGES_KEY = "sk-images-8d3b6e0a51";
const api = async (base, path) => (await fetch(new URL(path, base))).json();

async function reopen(page) {
  await goTo(page, "Local models");
  await goTo(page, TITLE);
}

describe("Picture, video, music", { skip, timeout: SUITE_MS }, () => {
  test("catalogue cards, a cloud service set up and used, advanced settings and sharing saved and read back", async () => {
    const desk = await node();
    try {
      const catalog = await api(desk.url, "/api/media/catalog");
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, TITLE);
      assert.match(await paneText(page), /^Choose one model for each kind\./);
      for (const kind of ["Pictures", "Video", "Music"])
        assert.match(await paneText(page), new RegExp(`Nothing is chosen for ${kind} yet\\.`));

      // Every catalogue model has its card with the badge of its fit here.
      const cards = await page.$$eval("#dlg-settings .media-model", (els) => els.map((e) => ({ id: e.dataset.id, badges: [...e.querySelectorAll(".set-card-head .badge")].map((b) => b.textContent) })));
      assert.equal(cards.length, catalog.models.length);
      assert.ok(cards.length > 0);
      for (const m of catalog.models) assert.ok(cards.find((c) => c.id === m.id).badges.includes(mfitOf(m.fit).badge), m.id);
      await shoot(page, "settings-media");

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
