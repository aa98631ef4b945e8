// This computer's expert pages against the real node: Storage removing, discarding and clearing
// what lies in the data folder; Connection details making and revoking keys and tightening and
// loosening the key rule from a page that holds no key; Background programs started, logged and
// stopped; and the update notices from the fake download service, with an interface pack signed
// by the test key.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, readdir, utimes, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { startDownloadService } from "./support/download_service.mjs";
import { writeGguf } from "./support/gguf_fixture.mjs";
import { TEST_KEY_PROGRAM } from "./support/node_process.mjs";
import { fakes, goTo, node, open, openSettings, paneText, shoot, shown, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const call = (base, path, { body, method, key } = {}) =>
  fetch(new URL(path, base), {
    method: method ?? (body === undefined ? "GET" : "POST"),
    headers: { "content-type": "application/json", ...(key ? { authorization: `Bearer ${key}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
const json = async (base, path, options) => (await call(base, path, options)).json();

const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const confirm = (page) => page.click('#dlg-ask [data-role="ok"]');
const row = (name) => `#dlg-settings .set-row:has(.set-row-title:text-is("${name}"))`;

async function openAdvanced(page, title) {
  await goTo(page, "Advanced");
  await page.click(`#dlg-settings .set-link-card:has(.set-row-title:text-is("${title}"))`);
  await shown(page, title);
}

describe("This computer, the expert pages", { timeout: SUITE_MS }, () => {
  test("Storage removes a model file, discards a week-old part-download and clears the scratch files", async () => {
    const desk = await node();
    const models = join(desk.data, "models");
    await mkdir(models, { recursive: true });
    await writeGguf(join(models, "tarn-1b-instruct-q4_k_m.gguf"), { size: 300_000 });
    const part = join(models, "big-model-q4_k_m.gguf.part");
    await writeFile(part, Buffer.alloc(120_000));
    const weekAgo = new Date(Date.now() - 9 * 24 * 3600 * 1000);
    await utimes(part, weekAgo, weekAgo);
    await mkdir(join(desk.data, "tmp"), { recursive: true });
    await writeFile(join(desk.data, "tmp", "scratch.bin"), Buffer.alloc(50_000));

    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Storage");
    await page.waitForSelector("#dlg-settings .set-facts");
    const text = await paneText(page);
    assert.match(text, /One part-download has sat untouched for a week or more\. Resume it from the models pages, or discard it below\./);
    assert.match(text, /untouched for 9 days/);
    // The node does not measure the drive (it answers 0), and the page does not call that full.
    if ((await json(desk.url, "/api/storage")).free_bytes === 0) assert.match(text, /Free on the drive\s*not known on this system/);
    assert.match(text, /Models, engines and caches are shared by every account on this computer; the last group is this account's own\./);
    await shoot(page, "settings-storage");

    // Each button asks first, then the thing is gone from the disk and from the page.
    const steps = [
      { row: '.set-row:has(.set-row-title:text-is("Scratch files"))', button: "Clear", question: /^Clear scratch files\? They are made again when needed\.$/, file: join(desk.data, "tmp", "scratch.bin") },
      { row: '.set-row:has(.badge:text-is("PART"))', button: "Discard", question: /^Discard what arrived of .+\?$/, file: part },
      { row: '.set-row:has(.set-row-title:text-is("Tarn 1B Instruct"))', button: "Remove", question: /^Remove Tarn 1B Instruct from this computer\? It can be downloaded again\.$/, file: join(models, "tarn-1b-instruct-q4_k_m.gguf") },
    ];
    for (const step of steps) {
      const target = `#dlg-settings ${step.row} button:text-is("${step.button}")`;
      await page.click(target);
      assert.match((await page.textContent("#dlg-ask .dlg-text")).trim(), step.question);
      await confirm(page);
      await page.waitForSelector('.toast:has-text("It is removed, and the space is free again.")');
      await page.waitForSelector(target, { state: "detached" });
      assert.equal(existsSync(step.file), false, `${step.button} took it off the disk`);
    }
    assert.deepEqual(await readdir(join(desk.data, "tmp")), []);
    await goTo(page, "Agents");
    await shoot(page, "settings-agents");
    assert.doesNotMatch(await paneText(page), /part-download/);
    assert.deepEqual(page.errors, []);
  });

  test("keys are made and revoked, the account's key stays; the key rule is tightened from a plain page and loosened", async () => {
    const desk = await node();
    const page = await open(desk.url);
    assert.equal(await page.evaluate(() => localStorage.getItem("qlm.key")), null);
    await openSettings(page);
    await openAdvanced(page, "Connection details");
    assert.match(await paneText(page), /Normally you never need this page/);

    // Without a name nothing is made.
    await page.click('#dlg-settings button:text-is("Show connection details")');
    await page.waitForSelector('.toast:has-text("Type a name for the device first.")');
    await page.fill('#dlg-settings input[aria-label="A name for the device"]', "Phone");
    await page.click('#dlg-settings button:text-is("Show connection details")');
    await page.waitForSelector("#dlg-settings .show-box");
    const key = (await page.textContent("#dlg-settings .show-box")).trim();
    assert.match(await paneText(page), /The key is shown once:/);
    // Listed at once, the key still shown.
    await page.waitForSelector(row("phone"));
    assert.ok(await page.$("#dlg-settings .show-box"));
    assert.equal((await call(desk.url, "/api/node", { key })).status, 200);
    const labels = async () => (await json(desk.url, "/api/auth/keys")).map((k) => k.label);
    // Labels are kept as the node's slug of the name.
    assert.ok((await labels()).includes("phone"));
    await shoot(page, "settings-access");

    // Drawn again, the key itself is gone from the page; only its hint stays.
    await goTo(page, "Advanced");
    await page.click('#dlg-settings .set-link-card:has(.set-row-title:text-is("Connection details"))');
    await shown(page, "Connection details");
    await page.waitForSelector(row("phone"));
    assert.ok(!(await paneText(page)).includes(key));
    assert.ok((await labels()).includes("account"), "the signed-in account holds a key");
    {
      assert.equal(await page.textContent(`${row("account")} .muted`), "It is used by your account.");
      assert.equal(await page.$(`${row("account")} button`), null);
    }
    await page.click(`${row("phone")} button:text-is("Remove")`);
    assert.match(await page.textContent("#dlg-ask .dlg-text"), /Revoke the key "phone"\?/);
    await confirm(page);
    await page.waitForSelector(row("phone"), { state: "detached" });
    assert.ok(!(await labels()).includes("phone"));

    // Tightening: the page makes its own key first, so it keeps working.
    await page.waitForSelector('#dlg-settings p:text-is("From other devices only")');
    await page.click('#dlg-settings button:text-is("Require a key from this computer\'s own browser too")');
    await page.waitForSelector('#dlg-settings p:text-is("From everything, this computer\'s own browser included")');
    const own = await page.evaluate(() => localStorage.getItem("qlm.key"));
    assert.ok(own);
    assert.equal((await call(desk.url, "/api/node")).status, 401, "a caller without a key is refused now");
    assert.equal((await call(desk.url, "/api/node", { key })).status, 401, "the revoked key opens nothing");
    assert.equal((await call(desk.url, "/api/node", { key: own })).status, 200);
    const mine = (await json(desk.url, "/api/auth/keys", { key: own })).map((k) => k.label).filter((l) => l.startsWith("this-browser"));
    assert.equal(mine.length, 1, "the page's own key is listed");
    await page.waitForSelector(row(mine[0]));
    await goTo(page, "Storage");
    await goTo(page, "Advanced");
    await page.click('#dlg-settings .set-link-card:has(.set-row-title:text-is("Connection details"))');
    await shown(page, "Connection details");
    await shoot(page, "settings-access-strict");

    // Loosening asks first.
    await page.click('#dlg-settings button:text-is("Allow this computer\'s own browser without a key…")');
    assert.match(await page.textContent("#dlg-ask .dlg-text"), /Allow this computer's own browser to reach the app without a key\? Other devices still need one\./);
    await confirm(page);
    await page.waitForSelector('#dlg-settings p:text-is("From other devices only")');
    assert.equal((await call(desk.url, "/api/node")).status, 200);
    assert.deepEqual(page.errors, []);
  });

  test("a background program is added, started, its log read, and stopped", async () => {
    const desk = await node();
    const page = await open(desk.url);
    await openSettings(page);
    await openAdvanced(page, "Background programs");
    assert.match(await paneText(page), /Nothing extra yet\./);
    await page.click('#dlg-settings button:text-is("Add a program")');
    await page.waitForSelector(`${dialog}[open]`);
    assert.equal(await page.textContent(`${dialog} .dlg-title`), "New background program");
    await page.fill(field("Name"), "Echo clock");
    await page.fill(field("Command"), "/bin/sh");
    await page.fill(field("Arguments, one per line"), "-c\necho hello from the echo clock; exec sleep 600");
    await page.fill(field("Notes"), "Says hello, then waits.");
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector('.toast:has-text("Your changes are saved.")');
    const card = '#dlg-settings .set-card:has(.set-row-title:text-is("Echo clock"))';
    await page.waitForSelector(`${card} button:text-is("Start")`);
    const [saved] = await json(desk.url, "/api/runners");
    const id = (saved.config ?? saved).id;
    assert.deepEqual((saved.config ?? saved).args, ["-c", "echo hello from the echo clock; exec sleep 600"]);

    await page.click(`${card} button:text-is("Start")`);
    await page.waitForSelector('.toast:has-text("Started")');
    await page.waitForSelector(`${card} .badge:text-is("RUNNING")`);
    await waitFor(async () => ((await json(desk.url, `/api/runners/${id}/log`)).log ?? []).some((l) => l.includes("hello from the echo clock")), "the program's first line in its log");
    await page.click(`${card} button:text-is("Log")`);
    await page.waitForSelector(`${card} .set-log:has-text("hello from the echo clock")`);
    await shoot(page, "settings-engines");

    await page.click(`${card} button:text-is("Stop")`);
    await page.waitForSelector(`${card} button:text-is("Start")`);
    assert.notEqual(await page.textContent(`${card} .badge`), "RUNNING");
    const [after] = await json(desk.url, "/api/runners");
    assert.equal(after.status?.running, false);
    assert.deepEqual(page.errors, []);
  });

  test("a newer version and a newer interface pack from the download service show, the screens line once", async () => {
    const service = await startDownloadService(fakes.service);
    service.setVersion({ version: "1.4.0", url: `${service.downloads}/get`, files: { linux: "quillmere-1.4.0.deb" } });
    const desk = await node({ program: TEST_KEY_PROGRAM, service });
    try {
      const page = await open(desk.url);
      // The forced check runs a few seconds after start.
      await page.waitForSelector("#update-mark:not([hidden])", { state: "attached" });
      await openSettings(page);
      await page.waitForSelector('#set-update p:has-text("Version 1.4.0 is ready · ")');
      assert.equal(await page.getAttribute('#set-update a:text-is("Download the update")', "href"), `${service.downloads}/downloads/quillmere-1.4.0.deb`);
      assert.match(await page.textContent("#set-update"), /Open the file when it arrives to install it\./);

      // The pack seen first is the reference; a newer one installed afterwards shows once.
      await page.evaluate(() => import("/js/settings/updates.js").then((m) => m.checkScreens()));
      // A pack carries at least the page and its script; these are the same ones, so the open page
      // stays as it is.
      const web = (name) => readFile(new URL(`../../web/${name}`, import.meta.url));
      service.publishPack(7, "Sharper buttons", [{ name: "index.html", data: await web("index.html") }, { name: "app.js", data: await web("app.js") }]);
      assert.equal((await json(desk.url, "/api/ui-pack", { body: {} })).seq, 7);
      for (let i = 0; i < 2; i++) await page.evaluate(() => import("/js/settings/updates.js").then((m) => m.checkScreens()));
      assert.deepEqual(await page.$$eval("#set-update .screens-line", (els) => els.map((e) => e.textContent)), ["Newer screens are ready (Sharper buttons) · Reload"]);
      await goTo(page, "About");
      await page.waitForSelector('#about-update:has-text("Version 1.4.0 is ready — ")');
      assert.equal(await page.$$eval(".screens-line", (els) => els.filter((e) => e.closest("#dlg-settings .set-pane")).length), 1);
      await shoot(page, "settings-about-update");
      assert.deepEqual(page.errors, []);
    } finally {
      await desk.stop();
      await service.stop();
    }
  });
});
