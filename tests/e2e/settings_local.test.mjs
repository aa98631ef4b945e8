// Settings › Local models against the real node, whose model library is the fake hub on
// 127.0.0.1: this computer's hardware line, the runner's state, the catalogue's fit badges and the
// too-big sentence, and the library search with its sizes, one of them recommended; a hostile name
// in the library runs nothing.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, readdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { ggufBytes } from "./support/gguf_fixture.mjs";
import { startModelHub } from "./support/model_hub.mjs";
import { goTo, node, open, openSettings, paneText, pickFolder, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";
import { fitOf, tooBigSentence } from "../../web/js/lib/model_words.js";

useSettingsHarness();

const GB = 1e9;
const HOSTILE_ID = 'tarnwick/Tarn-<img src=x onerror="window.__pwned=1">-GGUF';
// Two small sizes of one model, served for real.
const TINY = "tarnwick/Tarn-Tiny-GGUF";
const KEEP = ggufBytes({ name: "Tarn Tiny", size: 8_000_000 });
const DROP = ggufBytes({ name: "Tarn Tiny", size: 12_000_000 });
// 35 models that answer "tarn"; the hostile one is the most downloaded.
const MODELS = [
  { id: HOSTILE_ID, downloads: 9_000_000, gated: false, tags: ["gguf", "license:mit"] },
  { id: "tarnwick/Tarn-3B-GGUF", downloads: 800_000, gated: false, tags: ["gguf", "license:apache-2.0"], gguf: { total: 3_000_000_000, context_length: 32768, architecture: "llama" } },
  { id: TINY, downloads: 100, gated: false, tags: ["gguf"] },
  { id: "fellwalker/Tarn-Gated-8B-GGUF", downloads: 500_000, gated: "manual", tags: ["gguf"] },
  ...Array.from({ length: 31 }, (_, i) => ({ id: `packer${i}/Tarn-Mini-${i + 1}B-GGUF`, downloads: 1000 * (32 - i), gated: false, tags: ["gguf"] })),
];
const TREES = {
  [TINY]: [
    { path: "Tarn-Tiny-Q4_K_M.gguf", size: KEEP.length, bytes: KEEP },
    { path: "Tarn-Tiny-Q8_0.gguf", size: DROP.length, bytes: DROP },
  ],
  "tarnwick/Tarn-3B-GGUF": [
    { path: "README.md", size: 2000 },
    { path: "Tarn-3B-Q3_K_M.gguf", size: 2 * GB },
    { path: "Tarn-3B-Q5_K_M.gguf", size: 3 * GB },
    { path: "Tarn-3B-Q4_K_M.gguf", size: 900 * GB },
  ],
};

const api = async (base, path) => (await fetch(new URL(path, base))).json();

describe("Local models", { timeout: SUITE_MS }, () => {
  test("hardware, runner, fit badges, the too-big sentence, and the library search with its sizes", async () => {
    const hub = await startModelHub({ models: MODELS, trees: TREES });
    const desk = await node({ env: { QLM_BASE_HUB: hub.url } });
    try {
      const local = await api(desk.url, "/api/local");
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, "Local models");

      const hw = await page.textContent("#dlg-settings .hw-line");
      assert.ok(hw.startsWith(`${(local.hardware.ram_mb / 1024).toFixed(1)} GB memory · `), hw);
      // The node does not measure the drive (0): the line leaves the free space out.
      if (local.free_disk_bytes > 0) assert.match(hw, /free on disk$/);
      else assert.doesNotMatch(hw, /free on disk/);
      const runner = await page.textContent('#dlg-settings .set-card:has(.set-row-title:text-is("Model runner"))');
      if (local.runtime?.installed) assert.match(runner, /READY\s*starts when you use a local model/);
      // This node puts its background look for the runner off for a day: the card says what will
      // bring it, never that it is setting itself up now.
      else {
        assert.match(runner, /NOT INSTALLED\s*installs itself the first time you use a local model \(needs the internet once\)/);
        assert.doesNotMatch(runner, /SETTING UP|in the background/);
      }

      // Each catalogue card wears the badge of its fit here.
      const cards = await page.$$eval("#dlg-settings .model-card", (els) => els.map((e) => ({ id: e.dataset.id, badges: [...e.querySelectorAll(".set-card-head .badge")].map((b) => b.textContent), text: e.textContent })));
      assert.equal(cards.length, local.catalog.length);
      assert.ok(cards.length > 0);
      for (const entry of local.catalog) {
        const card = cards.find((c) => c.id === entry.id);
        assert.ok(card.badges.includes(fitOf(entry.fit).badge), `${entry.id}: ${card.badges}`);
      }
      const tooBig = local.catalog.filter((e) => e.fit === "tight" && !e.download && !e.installed);
      assert.ok(tooBig.length > 0, "the catalogue holds a model too big for this computer");
      for (const entry of tooBig) {
        const card = await page.$(`#dlg-settings .model-card[data-id="${entry.id}"]`);
        assert.match(await card.textContent(), new RegExp(tooBigSentence(entry, local.hardware).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
        assert.equal(await card.$('button:text-is("Get")'), null);
      }
      await shoot(page, "settings-local");

      // The library: the node asks the hub for its best 30; the page shows 20 and says so.
      await page.fill('#dlg-settings input[aria-label="Search the model library"]', "tarn");
      await page.press('#dlg-settings input[aria-label="Search the model library"]', "Enter");
      await page.waitForSelector("#dlg-settings .lib-count");
      assert.equal(await page.textContent("#dlg-settings .lib-count"), '30 results for "tarn", the best 20 shown.');
      assert.equal(await page.$$eval("#dlg-settings .lib-card", (els) => els.length), 20);
      const hostile = `#dlg-settings .lib-card[data-repo="${HOSTILE_ID.replace(/"/g, '\\"')}"]`;
      await page.waitForSelector(hostile);
      assert.equal(await page.$$eval("#dlg-settings .lib-card img", (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.match(await page.textContent('#dlg-settings .lib-card[data-repo="fellwalker/Tarn-Gated-8B-GGUF"]'), /needs the maker's permission on their site/);

      const three = '#dlg-settings .lib-card[data-repo="tarnwick/Tarn-3B-GGUF"]';
      assert.match(await page.textContent(three), /from tarnwick · 800k downloads/);
      await page.click(`${three} button:text-is("Sizes")`);
      await page.waitForSelector(`${three} .size-row`);
      const rows = await page.$$eval(`${three} .size-row`, (els) => els.map((e) => ({ file: e.dataset.file, main: e.querySelector(".set-row-main").textContent, text: e.textContent })));
      assert.deepEqual(rows.map((r) => r.file), ["Tarn-3B-Q3_K_M.gguf", "Tarn-3B-Q5_K_M.gguf", "Tarn-3B-Q4_K_M.gguf"]);
      assert.deepEqual(rows.map((r) => r.main), ["Smallest · 2.0 GB · lower quality", "Size 2 · 3.0 GB · higher quality", "Largest · 900.0 GB · good balance of size and quality"]);
      // The Q4_K_M one does not fit, so the fitting Q5_K_M is the pick.
      assert.deepEqual(rows.map((r) => r.text.includes("RECOMMENDED")), [false, true, false]);
      assert.match(rows[2].text, /Too big for this computer\./);
      assert.match(rows[0].text, /Get/);
      await shoot(page, "settings-local-search", { scrollTo: three });

      await page.fill('#dlg-settings input[aria-label="Search the model library"]', "nothing-like-it");
      await page.click('#dlg-settings button:text-is("Search")');
      await page.waitForSelector('#dlg-settings .lib-results p:text-is("Nothing found. Try another word.")');
      assert.match(await paneText(page), /Models download straight from their publishers into this app's folder\./);
      assert.deepEqual(page.errors, []);
    } finally {
      await desk.stop();
      await hub.stop();
    }
  });

  test("a download shows its bar, pauses, resumes and finishes; another is discarded; a copy I have is loaded, and Cancel changes nothing", async () => {
    const hub = await startModelHub({ models: MODELS, trees: TREES });
    const desk = await node({ env: { QLM_BASE_HUB: hub.url } });
    try {
      const models = join(desk.data, "models");
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, "Local models");
      await page.fill('#dlg-settings input[aria-label="Search the model library"]', "tiny");
      await page.press('#dlg-settings input[aria-label="Search the model library"]', "Enter");
      const card = `#dlg-settings .lib-card[data-repo="${TINY}"]`;
      await page.waitForSelector(card);
      await page.click(`${card} button:text-is("Sizes")`);
      const keep = `${card} .size-row[data-file="Tarn-Tiny-Q4_K_M.gguf"]`;
      const drop = `${card} .size-row[data-file="Tarn-Tiny-Q8_0.gguf"]`;
      await page.waitForSelector(`${keep} button:text-is("Get")`);
      // A list that shows is redrawn in place: it never goes back to "Reading…", so a line and its
      // buttons are always there together.
      await page.$eval(`${card} .lib-sizes`, (el) => {
        window.sizesBlanked = false;
        new MutationObserver(() => (window.sizesBlanked ||= el.textContent.includes("Reading…"))).observe(el, { childList: true, subtree: true, characterData: true });
      });

      // The hub stops half-way, so the line is seen running.
      const held = hub.hold("Tarn-Tiny-Q4_K_M.gguf");
      await page.click(`${keep} button:text-is("Get")`);
      await waitFor(held.reached, "the download half-way");
      await page.waitForSelector(`${keep} .dl-live button:text-is("Pause")`);
      // The line follows the job list: the half that arrived shows.
      await page.waitForFunction((sel) => / · [1-9]\d*% · .+\/s$/.test(document.querySelector(`${sel} .dl-text`)?.textContent ?? ""), keep);
      assert.match(await page.textContent(`${keep} .dl-text`), /^[\d.]+ [kM]?B of 8 MB · [1-9]\d*% · [\d.]+ [kM]?B\/s$/);
      const width = await page.$eval(`${keep} .dl-bar i`, (el) => parseFloat(el.style.width));
      assert.ok(width > 0 && width < 100, `the bar stands at ${width}%`);
      await shoot(page, "settings-local-download", { scrollTo: keep });
      await page.click(`${keep} button:text-is("Pause")`);
      await page.waitForSelector(`${keep} .dl-cell:has-text("Paused at")`);
      assert.match(await page.textContent(`${keep} .dl-cell`), /Paused at [\d.]+ [kM]?B of 8 MB/);
      assert.ok(await page.$(`${keep} button:text-is("Discard")`));
      assert.equal(await page.evaluate(() => window.sizesBlanked), false, "the sizes went back to Reading…");
      held.release();

      // Resume carries on from what was kept and ends with the file in place.
      await page.click(`${keep} button:text-is("Resume")`);
      await page.waitForSelector('.toast:has-text("The model is ready.")');
      await waitFor(() => existsSync(join(models, "Tarn-Tiny-Q4_K_M.gguf")), "the finished file");
      assert.deepEqual(await readFile(join(models, "Tarn-Tiny-Q4_K_M.gguf")), KEEP);
      assert.ok(hub.requests.some((r) => r.endsWith("/resolve/main/Tarn-Tiny-Q4_K_M.gguf")));

      // Another size, paused and thrown away.
      await goTo(page, "Local models");
      await page.fill('#dlg-settings input[aria-label="Search the model library"]', "tiny");
      await page.press('#dlg-settings input[aria-label="Search the model library"]', "Enter");
      await page.waitForSelector(card);
      await page.click(`${card} button:text-is("Sizes")`);
      await page.waitForSelector(`${keep}:has-text("INSTALLED")`);
      const second = hub.hold("Tarn-Tiny-Q8_0.gguf");
      await page.click(`${drop} button:text-is("Get")`);
      await waitFor(second.reached, "the second download half-way");
      await page.waitForSelector(`${drop} .dl-live button:text-is("Pause")`);
      await page.click(`${drop} button:text-is("Pause")`);
      await page.waitForSelector(`${drop} button:text-is("Discard")`);
      second.release();
      await page.click(`${drop} button:text-is("Discard")`);
      assert.equal(await page.textContent("#dlg-ask .dlg-text"), "Throw away what this download has received so far? Getting it again starts from the beginning.");
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector(`${drop} button:text-is("Get")`);
      assert.deepEqual((await readdir(models)).filter((f) => f.startsWith("Tarn-Tiny-Q8_0")), []);

      // "Use a copy I have": Cancel before a pick asks nothing of the node.
      const loads = [];
      page.on("request", (r) => r.url().includes("/api/load-file") && loads.push(r.url()));
      const before = (await readdir(models)).sort();
      await page.click('#dlg-settings button:text-is("Use a model file I have (.gguf)")');
      await page.waitForSelector("#dlg-load[open] .picker-path");
      assert.equal(await page.textContent("#dlg-load .dlg-title"), "Use a copy you have: a model file");
      assert.equal(await page.textContent("#dlg-load .load-hint"), "Pick the file.");
      await page.click('#dlg-load [data-role="cancel"]');
      await page.waitForSelector("#dlg-load:not([open])", { state: "attached" });
      assert.deepEqual(loads, []);
      assert.deepEqual((await readdir(models)).sort(), before);

      // The picked file is checked and copied in; the person's own stays where it is.
      const own = ggufBytes({ name: "My Own Model", size: 300_000 });
      await writeFile(join(desk.shared, "my-own-model-q4_k_m.gguf"), own);
      await page.click('#dlg-settings button:text-is("Use a model file I have (.gguf)")');
      await pickFolder(page, "#dlg-load .load-pick", desk.shared);
      await page.click('#dlg-load .picker-row.file:has-text("my-own-model-q4_k_m.gguf")');
      await page.waitForSelector('#dlg-load [data-role="cancel"]:text-is("Done")');
      await waitFor(() => existsSync(join(models, "my-own-model-q4_k_m.gguf")), "the copy in the models folder");
      assert.deepEqual(await readFile(join(models, "my-own-model-q4_k_m.gguf")), own);
      assert.ok(existsSync(join(desk.shared, "my-own-model-q4_k_m.gguf")));
      assert.equal(loads.length, 1);
      await shoot(page, "settings-local-loaded");
      await page.click('#dlg-load [data-role="cancel"]');
      assert.deepEqual(page.errors, []);
    } finally {
      await desk.stop();
      await hub.stop();
    }
  });
});
