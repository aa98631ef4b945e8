// Settings › Training against the real node and the fakes of 127.0.0.1: lesson books from an
// agent's rated chats, from JSONL and CSV files, combined, previewed and deleted; the check line;
// a failed engine setup; rounds with the fake engine Python followed to their end, stopped and
// cleared, here and on a second real node reached through /api/via; the 4 s redraw while a round
// runs; "Train" on a Your models card.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { SUITE_MS } from "./support/browser.mjs";
import { FAKE_REPLY } from "./support/fake_openai.mjs";
import { fakes, goTo, node, open, openSettings, shoot, shown, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

const FAKE_ENGINE_PYTHON = process.env.QLM_FAKE_ENGINE_PYTHON || fileURLToPath(new URL("../../build/debug/tests/fakes/fake_engine_python", import.meta.url));
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BIG = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

// Every download address of the runtime parts points at a server here that refuses them, so an
// engine setup fails here and nothing leaves the machine.
let refuser;
before(async () => {
  refuser = createServer((req, res) => {
    res.writeHead(503, { "content-type": "text/plain" });
    res.end("the package index is down for maintenance");
  });
  await new Promise((r) => refuser.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${refuser.address().port}`;
  for (const name of ["QLM_BASE_LLAMA", "QLM_BASE_PYPI", "QLM_BASE_TORCH", "QLM_BASE_NODE", "QLM_BASE_HUB"]) process.env[name] = base;
});
after(() => new Promise((r) => refuser.close(r)));
useSettingsHarness();

const pane = "#dlg-settings .set-pane";
const startMenu = `${pane} #train-start`;
const bookMenu = `${pane} #train-book`;
const checkLine = `${pane} .train-check`;
const trainButton = `${pane} .train-go button[type="submit"]`;
const toastWith = (text) => `.toast:has-text(${JSON.stringify(text)})`;
const jobRow = (where, slug) => `${pane} ${where} .train-job[data-job="${slug}"]`;

// The engine's Python is the fake, with the training part, beside a model runner with its
// converter and quantizer; `run` is what the fake does when a round starts it.
async function installEngine(data) {
  const bin = join(data, "runtime", "engine", "bin");
  await mkdir(bin, { recursive: true });
  await copyFile(FAKE_ENGINE_PYTHON, join(bin, "python"));
  await writeFile(join(data, "runtime", "engine", "PARTS"), "base\ntraining\n");
  const llama = join(data, "runtime", "llama");
  await mkdir(join(llama, "conversion"), { recursive: true });
  await mkdir(join(llama, "gguf-py"), { recursive: true });
  for (const [file, text] of [["llama-server", ""], ["llama-quantize", ""], ["VERSION", "b11669 vulkan\n"], ["convert_hf_to_gguf.py", ""]]) await writeFile(join(llama, file), text);
}
const engineBin = (data) => join(data, "runtime", "engine", "bin");
const progress = (stage, pct, msg) => JSON.stringify({ stage, pct, msg });
async function scriptRun(data, { lines, exit = 0, hold = false, final = false }) {
  await writeFile(join(engineBin(data), "run.json"), JSON.stringify({ lines, exit, hold, final }));
}
const release = (data) => writeFile(join(engineBin(data), "release"), "");
// A round that ends well: the converted model's folder in its result and the final file written.
const goodRun = (data, slug) => ({
  lines: [progress("load", 6, "Opening the starting model"), progress("done", 100, "Finished"), JSON.stringify({ result: { hf_dir: join(data, "accounts", "guest", "training", "jobs", slug, "hf") } })],
  final: true,
});

async function models(data, files) {
  await mkdir(join(data, "models"), { recursive: true });
  for (const file of files) await writeFile(join(data, "models", file), "GGUF");
}

async function chatAndRate(page, thumb) {
  await page.click("#new-chat");
  await page.waitForSelector(".chat-empty");
  await page.fill("#input", "How is the lake?");
  await page.keyboard.press("Enter");
  await page.waitForFunction((text) => {
    const texts = [...document.querySelectorAll(".msg.assistant .bubble")].map((b) => b.textContent);
    return texts.at(-1)?.includes(text) && !document.querySelector(".msg .caret");
  }, FAKE_REPLY.join(""));
  if (!thumb) return;
  await page.click(`.msg.assistant:last-of-type .thumb.${thumb}`);
  await page.waitForSelector(".msg.assistant:last-of-type .thumb.lit");
}

// The labels of a menu's options, and the label of the chosen one.
const options = (page, menu) => page.$$eval(`${menu} option`, (els) => els.map((e) => e.textContent));
const chosen = (page, menu) => page.$eval(menu, (el) => el.selectedOptions[0]?.textContent ?? "");
const checkedWith = async (page, text) => page.waitForFunction(({ sel, t }) => document.querySelector(sel)?.textContent.includes(t), { sel: checkLine, t: text });

async function openTraining(page) {
  if (!(await page.isVisible("#dlg-settings[open]"))) await openSettings(page);
  await goTo(page, "Training");
}

// Chooses a lesson book by its name in the menu.
async function chooseBook(page, name) {
  const value = await page.$eval(bookMenu, (el, n) => [...el.options].find((o) => o.textContent.startsWith(n + " · "))?.value, name);
  assert.ok(value, `the lesson book ${name} is offered`);
  await page.selectOption(bookMenu, value);
}

// The computers "Train on" offers once they are as `wanted` says: the node keeps the account's
// list for a while, so the page is drawn again until its copy has caught up.
const trainOn = `${pane} select.train-on`;
const trainOnOptions = (page, wanted) =>
  waitFor(async () => {
    await openTraining(page);
    const seen = (await page.isVisible(trainOn)) ? await options(page, trainOn) : [];
    return wanted(seen) ? seen : null;
  }, "the computers under Train on");

async function confirm(page, text) {
  await page.waitForSelector(`#dlg-ask[open] .dlg-text:text-is(${JSON.stringify(text)})`);
  await page.click('#dlg-ask [data-role="ok"]');
  await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
}

describe("Settings › Training", { timeout: SUITE_MS }, () => {
  let desk;
  let lab;
  let page;
  const checks = [];

  before(async () => {
    desk = await node();
    await models(desk.data, ["tiny.gguf", BIG]);
    // The second computer signs in before the page opens: its sign-in is no news to the page.
    lab = await node({ nodeId: "e2e-lab", nodeName: "Lab" });
    await models(lab.data, ["lab-tiny.gguf"]);
    await installEngine(lab.data);
    await writeFile(join(lab.shared, "lab.jsonl"), JSON.stringify({ prompt: "Lab question", completion: "Lab answer" }) + "\n");
    await writeFile(join(desk.shared, "lessons.jsonl"), [
      JSON.stringify({ prompt: "What is two and two?", completion: "Four." }),
      JSON.stringify({ messages: [{ role: "user", content: "Show me markup" }, { role: "assistant", content: HOSTILE }] }),
      "",
    ].join("\n"));
    await writeFile(join(desk.shared, "lessons.csv"), 'question,answer\nCapital of France?,Paris\n"Say ""hi""",hi\nBest lake?,Windermere\n');
    page = await open(desk.url);
    page.on("request", (r) => {
      if (r.url().endsWith("/api/training/check")) checks.push(JSON.parse(r.postData() ?? "{}"));
    });
  });

  test("lesson books from rated chats, a JSONL and a CSV file, combined, previewed and deleted", async () => {
    await page.goto(desk.url + "#/a/ada");
    await page.waitForSelector("#new-chat");
    await chatAndRate(page, "up");
    await chatAndRate(page, "down");
    await chatAndRate(page, null);
    await openTraining(page);

    // The largest model that trains here is chosen; the one too big says so.
    assert.equal(await page.$eval(startMenu, (el) => el.value), "tiny.gguf");
    assert.ok((await options(page, startMenu)).some((o) => o.startsWith("Llama 3.2 3B · ") && o.endsWith(" · too big to train here")), (await options(page, startMenu)).join("|"));
    await checkedWith(page, "It will train on the processor in about");
    assert.match(await page.textContent(checkLine), /^It will train on the processor in about \d+ minutes? \(\d+ steps?\) and needs about .+ of disk; .+ is free\.$/);
    assert.ok(await page.isEnabled(trainButton));
    assert.deepEqual(await options(page, bookMenu), ["No lesson book yet", "Your chats with an agent…", "A file or folder…"]);
    await page.click(`${pane} button:text-is("Preview")`);
    await page.waitForSelector(`${pane} .train-note:text-is("Pick a lesson book first.")`);

    // From the chats: the thumbs-down chat is left out, the thumbs-up one counts twice.
    await page.selectOption(bookMenu, "\u0000chats");
    const builder = `${pane} [data-builder="chats"]`;
    await page.waitForSelector(builder);
    assert.deepEqual(await options(page, `${builder} select`), ["Ada · 3 chats"]);
    assert.ok(await page.isChecked(`${builder} input[type="checkbox"]`));
    await page.$eval(builder, (el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, "training-from-chats");
    await page.click(`${builder} button:text-is("Build")`);
    await page.waitForSelector(toastWith("Give the lesson book a name first."));
    await page.fill(`${builder} input[placeholder="A name for the lesson book"]`, "Ada lessons");
    await page.click(`${builder} button:text-is("Build")`);
    await page.waitForSelector(toastWith("3 lessons in the lesson book."));
    await page.waitForFunction((sel) => document.querySelector(sel)?.selectedOptions[0]?.textContent === "ada-lessons · 3 lessons", bookMenu);
    assert.equal(await page.textContent(`${pane} .train-book-facts`), `3 lessons · ${Math.round((await (await fetch(new URL("/api/training", desk.url))).json()).datasets[0].bytes / 1024)} KB`);
    // One book: nothing to combine yet.
    assert.ok(!(await options(page, bookMenu)).includes("Combine lesson books…"));
    await waitFor(() => checks.at(-1)?.lessons === 3, "the check of the new book");

    for (const [file, name, count] of [["lessons.jsonl", "From file", 2], ["lessons.csv", "From csv", 3]]) {
      await page.selectOption(bookMenu, "\u0000file");
      const box = `${pane} [data-builder="file"]`;
      await page.waitForSelector(box);
      await page.click(`${box} button:text-is("Import")`);
      await page.waitForSelector(toastWith("Choose the file and give it a name first."));
      await page.fill(`${box} input[placeholder^="A file or folder"]`, join(desk.shared, file));
      await page.fill(`${box} input[placeholder="A name for the lesson book"]`, name);
      if (count === 3) {
        await page.$eval(box, (el) => el.scrollIntoView({ block: "center" }));
        await shoot(page, "training-import");
      }
      await page.click(`${box} button:text-is("Import")`);
      await page.waitForSelector(toastWith(`${count} lessons are imported into the lesson book.`));
      const slug = name.toLowerCase().replace(" ", "-");
      await page.waitForFunction(({ sel, t }) => document.querySelector(sel)?.selectedOptions[0]?.textContent === t, { sel: bookMenu, t: `${slug} · ${count} lessons` });
      await waitFor(() => checks.at(-1)?.lessons === count, "the check of the imported book");
    }

    // Combining: fewer than two ticked is refused with its sentence.
    await page.selectOption(bookMenu, "\u0000combine");
    const combine = `${pane} [data-builder="combine"]`;
    await page.waitForSelector(combine);
    await page.fill(`${combine} input[placeholder="Name the combined lesson book"]`, "Everything");
    await page.check(`${combine} input[value="ada-lessons"]`);
    await page.click(`${combine} button:text-is("Combine")`);
    await page.waitForSelector(toastWith("Give the combined lesson book a name and tick at least two lesson books."));
    await page.check(`${combine} input[value="from-csv"]`);
    await page.$eval(combine, (el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, "training-combine");
    await page.click(`${combine} button:text-is("Combine")`);
    await page.waitForSelector(toastWith("6 lessons in the combined lesson book."));
    await page.waitForFunction((sel) => document.querySelector(sel)?.selectedOptions[0]?.textContent === "everything · 6 lessons", bookMenu);

    // The preview shows what the lessons say as text.
    await chooseBook(page, "from-file");
    await page.click(`${pane} button:text-is("Preview")`);
    await page.waitForSelector("#dlg-info[open] .dlg-title:text-is('What it will learn: from-file')");
    const body = await page.textContent("#dlg-info .dlg-body");
    assert.ok(body.startsWith("2 lessons. The first three:"), body);
    assert.ok(body.includes("What is two and two?") && body.includes("Four.") && body.includes(HOSTILE), body);
    assert.deepEqual(await page.$$eval("#dlg-info .dlg-body .field-label", (els) => els.map((e) => e.textContent)), ["Question", "Answer the model should give", "Question", "Answer the model should give"]);
    assert.equal(await page.$$eval("#dlg-info .dlg-body img", (els) => els.length), 0);
    assert.deepEqual(await page.$$eval("#dlg-info .dlg-buttons button:not([hidden])", (els) => els.map((e) => e.textContent)), ["Close"]);
    await shoot(page, "training-preview");
    await page.click('#dlg-info [data-role="close"]');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Deleting asks first.
    await page.click(`${pane} button:text-is("Delete this lesson book")`);
    await confirm(page, 'Delete the lesson book "from-file"?');
    await page.waitForFunction((sel) => {
      const menu = document.querySelector(sel);
      return menu && ![...menu.options].some((o) => o.textContent.startsWith("from-file "));
    }, bookMenu);
    assert.deepEqual((await (await fetch(new URL("/api/training", desk.url))).json()).datasets.map((d) => d.name), ["ada-lessons", "everything", "from-csv"]);
    assert.deepEqual(page.errors, []);
  });

  test("the check line follows the model and the book, and names the sizes that would work", async () => {
    await openTraining(page);
    await checkedWith(page, "It will train");
    await page.selectOption(startMenu, BIG);
    await checkedWith(page, "Without an NVIDIA graphics card");
    const refused = await page.textContent(checkLine);
    assert.match(refused, /is about 3\.0 billion\. Sizes that would work here: .+\. They are on Local models\.$/);
    assert.ok(await page.isDisabled(trainButton));
    assert.equal(await page.$$eval(`${checkLine} .set-error`, (els) => els.length), 1, "the refusal is in the danger colour");
    await shoot(page, "training-too-big");
    await chooseBook(page, "everything");
    await waitFor(() => checks.at(-1)?.lessons === 6, "the check of the other book");
    assert.equal(checks.at(-1).start_file, BIG);
    assert.ok(await page.isDisabled(trainButton), "still refused with another book");
    await page.selectOption(startMenu, "tiny.gguf");
    await checkedWith(page, "It will train");
    assert.ok(await page.isEnabled(trainButton));
    assert.deepEqual(checks.at(-1), { start_file: "tiny.gguf", lessons: 6, epochs: null });
  });

  test("a failed engine setup says so with Try again; a round is followed, stopped after its question, and cleared", async () => {
    await openTraining(page);
    assert.ok((await page.textContent(`${pane} .train-now`)).includes("FIRST RUN"));
    await chooseBook(page, "ada-lessons");
    await page.fill(`${pane} #train-name`, "Tutor");
    await checkedWith(page, "It will train");
    await page.click(trainButton);
    await page.waitForSelector(`${pane} .install-box:has-text("Setting up the training engine (one time) did not finish.")`);
    assert.ok(await page.isVisible(`${pane} .install-box button:text-is("Try again")`));
    await page.$eval(`${pane} .install-box`, (el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, "training-engine-failed");

    // The copies brought on a drive open the loader: a folder for the engine, a file for the converter.
    await page.click(`${pane} summary:text-is("Advanced: use copies you have")`);
    for (const [label, what, hint] of [
      ["Use a training engine I have", "the training engine", 'Open the folder that holds its files, then press "Use this folder".'],
      ["Use a model converter I have", "the model converter", "Pick the file."],
    ]) {
      await page.click(`${pane} button:text-is("${label}")`);
      await page.waitForSelector(`#dlg-load[open] .dlg-title:text-is("Use a copy you have: ${what}")`);
      assert.equal(await page.textContent("#dlg-load .load-hint"), hint);
      await page.click('#dlg-load [data-role="cancel"]');
      await page.waitForSelector("#dlg-load:not([open])", { state: "attached" });
    }

    await installEngine(desk.data);
    await scriptRun(desk.data, { lines: [progress("train", 40, "step 4 of 10")], hold: true });
    await openTraining(page);
    assert.ok(!(await page.textContent(`${pane} .train-now`)).includes("FIRST RUN"));
    await chooseBook(page, "ada-lessons");
    await page.fill(`${pane} #train-name`, "Tutor");
    await checkedWith(page, "It will train");
    await page.click(trainButton);
    await page.waitForSelector(toastWith("Training started. It keeps going while you do other things."));
    const running = jobRow(".train-now", "tutor");
    await page.waitForSelector(`${running} .badge:text-is("TRAIN")`);
    assert.equal(await page.$eval(`${running} .set-row-title`, (el) => el.firstChild.textContent), "Tutor", "the name as it was given");
    assert.equal(await page.textContent(`${running} .train-from`), "from tiny with ada-lessons");
    assert.equal(await page.textContent(`${running} .train-progress .muted`), "step 4 of 10");
    await shoot(page, "training-running");

    await page.click(`${running} button:text-is("Stop")`);
    await page.waitForSelector('#dlg-ask[open] .dlg-text:text-is("Stop this training round?")');
    await page.click('#dlg-ask [data-role="cancel"]');
    // The window fades before it closes; while it does, it still reads as the question open.
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
    assert.ok(await page.isVisible(running), "no stop without the answer");
    await page.click(`${running} button:text-is("Stop")`);
    await confirm(page, "Stop this training round?");
    const stopped = jobRow(".train-past", "tutor");
    await page.waitForSelector(`${stopped} .badge:text-is("FAILED")`);
    assert.equal(await page.textContent(`${stopped} .set-error`), "Stopped by you.");

    await scriptRun(desk.data, goodRun(desk.data, "tutor-two"));
    await page.fill(`${pane} #train-name`, "tutor-two");
    await checkedWith(page, "It will train");
    await page.click(trainButton);
    const done = jobRow(".train-past", "tutor-two");
    await page.waitForSelector(`${done} .badge:text-is("DONE")`);
    assert.equal(await page.textContent(`${done} .set-row-main > p:last-child`), "Finished · the new model is in Your models and in the picker.");
    await waitFor(async () => (await page.$$eval(`${startMenu} option`, (els) => els.map((e) => e.value)).catch(() => [])).includes("tutor-two.gguf"), "the new model among the starts");
    await page.$eval(`${pane} .train-past`, (el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, "training-done");

    await page.click(`${stopped} button:text-is("Clear")`);
    await page.waitForSelector(stopped, { state: "detached" });
    assert.deepEqual((await (await fetch(new URL("/api/training", desk.url))).json()).jobs.map((j) => j.name), ["tutor-two"]);
    assert.deepEqual(page.errors, []);
  });

  test("the page draws the rounds again every 4 s only while one runs", async () => {
    await scriptRun(desk.data, { lines: [progress("train", 10, "step 1 of 10")], hold: true });
    const watched = await page.context().newPage();
    watched.errors = [];
    watched.on("pageerror", (e) => watched.errors.push(e.message));
    // Calls of GET /api/training, counted in the page itself.
    await watched.addInitScript(() => {
      window.__overviews = 0;
      const plain = window.fetch;
      window.fetch = (url, options) => {
        if (String(url).endsWith("/api/training") && (options?.method ?? "GET") === "GET") window.__overviews++;
        return plain(url, options);
      };
    });
    await watched.clock.install();
    await watched.goto(desk.url);
    await watched.waitForSelector("#settings-btn");
    await openSettings(watched);
    await goTo(watched, "Training");
    const count = () => watched.evaluate(() => window.__overviews);
    await watched.clock.runFor(8000);
    assert.equal(await count(), 1, "no round runs: no more drawing");

    const r = await fetch(new URL("/api/training/start", desk.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ name: "Ticker", start_file: "tiny.gguf", dataset: "ada-lessons" }) });
    assert.equal(r.status, 200, await r.text());
    await goTo(watched, "Training");
    await watched.waitForSelector(`${jobRow(".train-now", "ticker")} .badge:text-is("TRAIN")`);
    const drawn = await count();
    // Each drawing of the rounds replaces their rows; the next wait starts once it has.
    const row = `${pane} .train-now .train-job`;
    // The keyboard on a round's Stop stays on it through each drawing.
    await watched.focus(`${row} button:text-is("Stop")`);
    const onStop = (sel) => document.activeElement?.matches(`${sel} button`) && document.activeElement.textContent === "Stop";
    for (const round of [1, 2]) {
      await watched.$eval(row, (el) => (el.__old = true));
      await watched.clock.runFor(4000);
      await watched.waitForFunction((sel) => !document.querySelector(sel)?.__old, row);
      assert.equal(await count(), drawn + round);
      assert.ok(await watched.evaluate(onStop, row), "the focus stays on Stop");
    }

    await release(desk.data);
    await waitFor(async () => (await (await fetch(new URL("/api/training", desk.url))).json()).jobs.find((j) => j.name === "ticker")?.finished, "the round's end");
    await watched.clock.runFor(4000);
    await watched.waitForSelector(`${jobRow(".train-past", "ticker")} .badge:text-is("FAILED")`);
    const ended = await count();
    await watched.clock.runFor(12000);
    assert.equal(await count(), ended, "no round runs: no more drawing");
    assert.deepEqual(watched.errors, []);
    await watched.close();
  });

  test("rounds on a second real node chosen under Train on, off right now, and one that does not answer", async () => {
    await fakes.service.control("online", { node_id: "e2e-lab", online: true });
    // An old computer of the account that has no address to reach it by.
    await fakes.service.control("online", { node_id: "e2e-gone", online: true });
    const renamed = await fetch(new URL("/api/account/devices/rename", desk.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ node_id: "e2e-gone", name: "Old laptop" }) });
    assert.equal(renamed.status, 200, await renamed.text());
    assert.deepEqual(await trainOnOptions(page, (seen) => seen.includes("Old laptop")), ["this computer", "Lab", "Old laptop"]);
    await page.selectOption(trainOn, "e2e-lab");
    await page.waitForFunction((sel) => document.querySelector(sel)?.value === "lab-tiny.gguf", startMenu);
    assert.deepEqual(await options(page, bookMenu), ["No lesson book yet", "Your chats with an agent…", "A file or folder…"]);
    await page.selectOption(bookMenu, "\u0000file");
    const box = `${pane} [data-builder="file"]`;
    await page.fill(`${box} input[placeholder^="A file or folder"]`, join(lab.shared, "lab.jsonl"));
    await page.fill(`${box} input[placeholder="A name for the lesson book"]`, "Lab book");
    await page.click(`${box} button:text-is("Import")`);
    await page.waitForSelector(toastWith("1 lesson are imported into the lesson book."));
    await page.waitForFunction((sel) => document.querySelector(sel)?.selectedOptions[0]?.textContent === "lab-book · 1 lesson", bookMenu);
    assert.equal(await page.$eval(trainOn, (el) => el.value), "e2e-lab", "the page stays on that computer");
    assert.equal(await page.$$eval(`${pane} [data-load]`, (els) => els.length), 0, "copies load only on this computer");

    await scriptRun(lab.data, goodRun(lab.data, "lab-tutor"));
    await page.fill(`${pane} #train-name`, "lab-tutor");
    await checkedWith(page, "It will train");
    await page.click(trainButton);
    await page.waitForSelector(toastWith("Training started. It keeps going while you do other things."));
    const done = jobRow(".train-past", "lab-tutor");
    await page.waitForSelector(`${done} .badge:text-is("DONE")`);
    await page.$eval(`${pane} .train-past`, (el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, "training-other-computer");
    assert.deepEqual((await (await fetch(new URL("/api/training", lab.url))).json()).jobs.map((j) => j.name), ["lab-tutor"]);
    assert.ok(!(await (await fetch(new URL("/api/training", desk.url))).json()).jobs.some((j) => j.name === "lab-tutor"));
    await page.click(`${done} button:text-is("Clear")`);
    await page.waitForSelector(done, { state: "detached" });
    assert.deepEqual((await (await fetch(new URL("/api/training", lab.url))).json()).jobs, []);

    // The account says the lab is off: the menu says so.
    await fakes.service.control("online", { node_id: "e2e-lab", online: false });
    assert.deepEqual(await trainOnOptions(page, (seen) => seen.includes("Lab (off right now)")), ["this computer", "Lab (off right now)", "Old laptop"]);
    await shoot(page, "training-off-right-now");
    await fakes.service.control("online", { node_id: "e2e-lab", online: true });

    // A computer with no address to reach it.
    await page.selectOption(trainOn, "e2e-gone");
    await page.waitForSelector(`${pane} .train-unreachable`);
    const unreachable = await page.textContent(`${pane} .train-unreachable`);
    assert.ok(unreachable.startsWith("Old laptop does not answer right now. ") && unreachable.length > "Old laptop does not answer right now. ".length, unreachable);
    await shoot(page, "training-unreachable");
    await page.selectOption(trainOn, "");
    await page.waitForSelector(startMenu);
    assert.deepEqual(page.errors, []);
  });

  test("Train on a Your models card chooses that model once; keys reach every control", async () => {
    await openTraining(page);
    const largest = await page.$eval(startMenu, (el) => el.value);
    assert.notEqual(largest, BIG);
    await goTo(page, "Your models");
    const card = `${pane} .model-card:has(.set-row-title:text-matches("llama", "i"))`;
    await page.click(`${card} button:text-is("Train")`);
    await shown(page, "Training");
    assert.equal(await page.$eval(startMenu, (el) => el.value), BIG);
    await goTo(page, "Your models");
    await goTo(page, "Training");
    assert.equal(await page.$eval(startMenu, (el) => el.value), largest, "the next visit chooses again");
    await shoot(page, "training-page");
    await page.fill("#dlg-settings .set-find input", "fine-tune");
    assert.deepEqual(await page.$$eval("#dlg-settings .set-results .set-result", (els) => els.map((e) => e.textContent)), ["Training"]);
    await page.fill("#dlg-settings .set-find input", "");

    // Tab walks from the first control of the page through every one of them, the folds open.
    for (const fold of ["Advanced — use the defaults unless you know what you're doing", "Advanced: use copies you have"]) await page.click(`${pane} summary:text-is("${fold}")`);
    const total = await page.$$eval(`${pane} :is(button, select, input, summary):not([disabled])`, (els) => {
      const shown = els.filter((e) => e.checkVisibility());
      shown.forEach((e, i) => (e.dataset.tabCheck = String(i)));
      return shown.length;
    });
    await page.focus(`${pane} [data-tab-check="0"]`);
    const reached = new Set();
    for (let i = 0; i < 3 * total; i++) {
      const at = await page.evaluate(() => (document.activeElement?.closest(".set-pane") ? document.activeElement.dataset.tabCheck ?? "other" : null));
      if (at === null) break;
      reached.add(at);
      await page.keyboard.press("Tab");
    }
    reached.delete("other");
    assert.equal(reached.size, total, `${reached.size} of ${total} controls reached by Tab`);
    assert.deepEqual(page.errors, []);
  });
});
