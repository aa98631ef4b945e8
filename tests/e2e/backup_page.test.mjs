// Settings › Backup against a real node signed in to the fake account service, in headless
// Chromium that reaches only 127.0.0.1: a folder's backups and the copy on the service.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { fakes, goTo, node, open, openSettings, pickFolder, shoot, shown, skip, useSettingsHarness } from "./support/settings_page.mjs";

useSettingsHarness();

const pane = "#dlg-settings .set-pane";
const toast = (page, text) => page.waitForSelector(`.toast:has-text(${JSON.stringify(text)})`);
const paneButton = (text) => `${pane} button:text-is("${text}")`;
const account = async (base) => (await fetch(new URL("/api/account", base))).json();

describe("Settings › Backup", { skip, timeout: SUITE_MS }, () => {
  test("a folder chosen, refusals, a backup now and its restore, and the service's copy", async () => {
    const desk = await node();
    const folder = await mkdtemp(join(tmpdir(), "qlm-e2e-backups-"));
    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Backup");
    assert.match(await page.textContent(`${pane} .bk-folder`), /none chosen yet/);

    // Refused before any call: switched on without a folder, and no part at all.
    await page.check(`${pane} [name="bk-enabled"]`);
    await page.click(paneButton("Save"));
    await toast(page, "Choose a folder first.");
    await page.uncheck(`${pane} [name="bk-enabled"]`);
    await page.uncheck(`${pane} [name="bk-all"]`);
    for (const box of await page.$$(`${pane} [data-part]`)) await box.uncheck();
    await page.click(paneButton("Save"));
    await toast(page, "Tick at least one part, or Everything.");
    await page.check(`${pane} [name="bk-all"]`);

    // A folder picked in the browser is saved at once.
    await page.click(paneButton("Choose a folder"));
    await pickFolder(page, `${pane} .set-picker`, folder);
    await page.click(`${pane} .set-picker button:text-is("Use this folder")`);
    await page.waitForSelector(`${pane} .bk-folder:text-is("${folder}")`);
    assert.equal((await (await fetch(new URL("/api/account/backup/local", desk.url))).json()).settings.folder, folder);

    await page.click(paneButton("Back up now"));
    assert.match(await (await page.waitForSelector('.toast:has-text("MB written.")')).textContent(), /^Done: \d+\.\d MB written\./);
    await page.waitForSelector(`${pane} .bk-files .set-row`);
    assert.equal((await readdir(folder)).filter((n) => n.endsWith(".qlmbackup")).length, 1);
    assert.doesNotMatch(await page.textContent(`${pane} .bk-last`), /never/);
    await shoot(page, "settings-backup");

    // The service's daily copy, one made now, then listed.
    await page.check(`${pane} [name="bk-daily"]`);
    await toast(page, "The daily copy on our service is on.");
    assert.equal((await account(desk.url)).backup, true);
    assert.match(await page.textContent(`${pane} .bk-stored`), /none yet/);
    await page.click(`${pane} .bk-cloud button:text-is("Back up now")`);
    assert.match(await (await page.waitForSelector('.toast:has-text("MB uploaded.")')).textContent(), /^Done: \d+\.\d MB uploaded\./);
    await page.waitForSelector(`${pane} .bk-stored:has-text(" MB")`);
    assert.equal((await fakes.service.requests("backup_end")).length, 1);

    // A restore from the folder's list closes Settings and shows home.
    await page.click(`${pane} .bk-files button:text-is("Restore")`);
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Restore this backup onto this computer?')");
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "The backup is restored.");
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    const after = await account(desk.url);
    assert.equal(after.signed_in, true);
    assert.equal(after.node_name, "Test desk");

    await openSettings(page);
    await goTo(page, "Backup");
    await shown(page, "Backup");
    await page.close();
  });
});
