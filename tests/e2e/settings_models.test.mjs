// The windows of Your models' cards against the real node: the built-in prompt of a GGUF file on
// this computer saved as a version and edited again, the file's details, and the instructions of
// an Ollama model saved as a new Ollama model through the fake Ollama and its `ollama` program.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { fakeOllamaProgram, startFakeOllama } from "./support/fake_ollama.mjs";
import { MAKER_PROMPT, writeGguf } from "./support/gguf_fixture.mjs";
import { goTo, node, open, openSettings, paneText, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const FILE = "tarn-1b-instruct-q4_k_m.gguf";
const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const api = async (base, path) => (await fetch(new URL(path, base))).json();
const save = async (page) => {
  await page.click(`${dialog} .dlg-buttons .own`);
  await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
};

describe("Your models: the windows of a card", { timeout: SUITE_MS }, () => {
  test("a GGUF file's built-in prompt saved as a version, edited again, and the file's details", async () => {
    const desk = await node();
    await mkdir(join(desk.data, "models"), { recursive: true });
    await writeGguf(join(desk.data, "models", FILE), { size: 200_000 });
    const [installed] = (await api(desk.url, "/api/local")).installed;
    assert.equal(installed.file, FILE);
    assert.equal(installed.builtin_prompt, MAKER_PROMPT);

    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Your models");
    const card = `#dlg-settings .model-card[data-file="${FILE}"]`;
    await page.waitForSelector(card);

    await page.click(`${card} button:text-is("Details")`);
    await page.waitForSelector("#dlg-info[open]");
    const details = await page.textContent("#dlg-info .dlg-body");
    assert.match(details, new RegExp(`File\\s*${FILE.replace(/\./g, "\\.")}`));
    assert.match(details, /Licence\s*Apache 2\.0 licence/);
    assert.match(details, /Sees pictures\s*no/);
    assert.doesNotMatch(details, /null|undefined/);
    assert.match(details, /Changing it makes a new version of the model; the original stays\./);
    await shoot(page, "settings-model-details");
    await page.click('#dlg-info button:text-is("Built-in prompt…")');

    await page.waitForSelector(`${dialog}[open]`);
    assert.match(await page.textContent(`${dialog} .dlg-title`), /^Built-in prompt of /);
    assert.equal((await page.textContent(`${dialog} .maker-prompt`)).trim(), MAKER_PROMPT);
    const saveAs = await page.inputValue(field("Save as"));
    assert.match(saveAs, / \(mine\)$/);
    // Neither a prompt nor the remove box: refused, the window stays.
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector('.toast:has-text("Write a built-in prompt, or tick")');
    assert.ok(await page.$(`${dialog}[open]`));
    await page.check(`${dialog} label.check:has-text("Remove the maker's text") input`);
    await page.fill(field("Your built-in prompt"), "Answer as the keeper of a mountain tarn.");
    await page.click(`${dialog} summary:text-is("Advanced")`);
    await page.fill(field("Creativity"), "0.3");
    await shoot(page, "settings-model-prompt");
    await save(page);
    await page.waitForSelector('.toast:has-text("Your changes are saved."), #dlg-ask[open]');
    if (await page.$("#dlg-ask[open]")) {
      assert.equal(await page.textContent("#dlg-ask .dlg-title"), "Partly removed");
      await page.click('#dlg-ask [data-role="ok"]');
    }
    const [version] = (await api(desk.url, "/api/local")).variants;
    assert.equal(version.base_file, FILE);
    assert.equal(version.system, "Answer as the keeper of a mountain tarn.");
    assert.equal(version.remove_builtin, true);
    // The node keeps it as a single-precision number.
    assert.ok(Math.abs(version.temperature - 0.3) < 1e-6, String(version.temperature));
    assert.equal(version.label, saveAs);

    const versionCard = `#dlg-settings .model-card[data-variant="${version.name}"]`;
    await page.waitForSelector(versionCard);
    assert.match(await page.textContent(versionCard), /with your own built-in prompt in place of its maker's\./);
    await page.click(`${versionCard} button:text-is("Built-in prompt")`);
    await page.waitForSelector(`${dialog}[open]`);
    assert.equal(await page.textContent(`${dialog} .dlg-title`), `Built-in prompt: ${saveAs}`);
    assert.equal(await page.inputValue(field("Your built-in prompt")), "Answer as the keeper of a mountain tarn.");
    assert.equal(await page.inputValue(field("Creativity")), "0.3");
    await page.fill(field("Your built-in prompt"), "Answer in one short sentence.");
    await save(page);
    await waitFor(async () => (await api(desk.url, "/api/local")).variants?.[0]?.system === "Answer in one short sentence.", "the version saved again");
    assert.equal((await api(desk.url, "/api/local")).variants.length, 1, "edited under its own name, not copied");
    await page.waitForSelector(versionCard);
    await shoot(page, "settings-models-local");
    assert.deepEqual(page.errors, []);
  });

  test("an Ollama model's instructions are read and saved as a new Ollama model", async () => {
    const ollama = await startFakeOllama([
      { name: "tarn:3b", size: 2_000_000_000, details: { family: "llama", parameter_size: "3.2B", quantization_level: "Q4_K_M" }, system: "You are Tarn.", template: "{{ .System }}\n{{ .Prompt }}", parameters: 'temperature 0.6\nstop                           "<|end|>"' },
    ]);
    const bin = await mkdtemp(join(tmpdir(), "qlm-ollama-"));
    const program = await fakeOllamaProgram(bin);
    const desk = await node({
      env: { ZK_OLLAMA_BIN: program.program },
      moreConfig: () => ["[providers.ollama]", 'kind = "ollama"', `base_url = "${ollama.url}"`, 'locality = "local"', 'label = "Ollama"', ""],
    });
    try {
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, "Your models");
      const card = '#dlg-settings .model-card[data-model="ollama/tarn:3b"]';
      await page.waitForSelector(card);
      assert.match(await page.textContent(card), /Kept by Ollama, a separate program installed on this computer\./);
      await page.click(`${card} button:text-is("Built-in prompt")`);
      await page.waitForSelector(`${dialog}[open]`);
      assert.equal(await page.textContent(`${dialog} .dlg-title`), "Instructions for tarn:3b (Ollama)");
      await page.waitForSelector(`${dialog} p:text-is("llama · 3.2B · Q4_K_M")`);
      assert.equal(await page.inputValue(field("Built-in instructions (as Ollama stores them)")), "You are Tarn.");
      assert.equal(await page.inputValue(field("Settings, one per line (name value)")), 'temperature 0.6\nstop "<|end|>"');
      assert.equal(await page.inputValue(field("Save as (new model name; the original stays untouched)")), "tarn-mine");
      await page.fill(field("Built-in instructions (as Ollama stores them)"), "You are Tarn, and you answer briefly.");
      await page.click(`${dialog} summary:text-is("Advanced")`);
      await page.fill(field("Settings, one per line (name value)"), "temperature 0.2\nlonely\nnum_ctx 4096");
      await shoot(page, "settings-model-ollama");
      await save(page);
      await page.waitForSelector('.toast:has-text("It is saved as tarn-mine.")');
      const created = await program.created();
      assert.equal(created.name, "tarn-mine");
      assert.match(created.modelfile, /^FROM tarn:3b$/m);
      assert.match(created.modelfile, /You are Tarn, and you answer briefly\./);
      assert.match(created.modelfile, /^PARAMETER temperature 0\.2$/m);
      assert.match(created.modelfile, /^PARAMETER num_ctx 4096$/m);
      assert.doesNotMatch(created.modelfile, /lonely/);
      assert.match(await paneText(page), /Ollama on this computer/);
      assert.deepEqual(page.errors, []);
    } finally {
      await desk.stop();
      await ollama.stop();
      await rm(bin, { recursive: true, force: true });
    }
  });
});
