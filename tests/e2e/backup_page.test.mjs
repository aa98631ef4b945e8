// Settings › Backup against a real node signed in to the fake account service, in headless
// Chromium that reaches only 127.0.0.1: a folder's backups and the copy on the service, the last
// arrival of each computer's changes on Your devices, and a new computer's first sign-in with the
// restore question and home's sync note.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { tabTo } from "./support/keyboard.mjs";
import { PASSWORD } from "./support/node_process.mjs";
import { fakes, goTo, holdRoute, node, open, openSettings, pickFolder, shoot, shown, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const pane = "#dlg-settings .set-pane";
const toast = (page, text) => page.waitForSelector(`.toast:has-text(${JSON.stringify(text)})`);
const paneButton = (text) => `${pane} button:text-is("${text}")`;
const account = async (base) => (await fetch(new URL("/api/account", base))).json();
// A backup of a new account is a few kilobytes: its size is told in the unit that shows it.
const SMALL = "\\d+ KB";
// Whether what is at the middle of the element is the element itself, not a notice over it.
const uncovered = (page, selector) =>
  page.$eval(selector, (el) => {
    el.scrollIntoView({ block: "nearest" });
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
// What has the focus, in words a failure can show.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page's body";
    return `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 40)}" in ${el.closest("[data-key]")?.dataset.key ?? "no part"}`;
  });
// Whether the focus is on the button of that text in the part of that key.
const focusOnButton = async (page, key, text) =>
  assert.ok(
    await page.evaluate(([k, t]) => document.activeElement?.tagName === "BUTTON" && document.activeElement.textContent === t && document.activeElement.closest("[data-key]")?.dataset.key === k, [key, text]),
    `the focus is on ${await focused(page)}, not on ${text} in ${key}`,
  );
// Waits until the page is drawn again after the backup: the button reads as it did before.
const redrawn = (page, key) => page.waitForSelector(`${pane} [data-key="${key}"] button:text-is("Back up now"):not([aria-disabled])`);

// The notices are read and closed, so the screenshot shows the page they covered.
async function closeNotices(page) {
  for (const x of await page.$$("#toasts .toast .x")) await x.click().catch(() => {});
  await page.waitForFunction(() => !document.querySelector("#toasts .toast"));
}

describe("Settings › Backup", { timeout: SUITE_MS }, () => {
  // Each test's computers go off at its end, passed or not: the last test needs every other one off.
  test("a folder chosen, refusals, a backup now and its restore, and the service's copy", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    const folder = await mkdtemp(join(tmpdir(), "qlm-e2e-backups-"));
    t.after(() => rm(folder, { recursive: true, force: true }));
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

    // By keyboard, the focus stays on the button while it packs and after the page is drawn again.
    const packing = await holdRoute(page, "/api/account/backup/local/now");
    await tabTo(page, paneButton("Back up now"));
    await page.keyboard.press("Enter");
    await packing.asked;
    await page.waitForSelector(`${pane} button:text-is("Packing…")`);
    await focusOnButton(page, "folder", "Packing…");
    packing.release();
    assert.match(await (await page.waitForSelector('.toast:has-text(" written.")')).textContent(), new RegExp(`^Done: ${SMALL} written\\.`));
    await page.waitForSelector(`${pane} .bk-files .set-row`);
    await redrawn(page, "folder");
    await focusOnButton(page, "folder", "Back up now");
    assert.match(await page.textContent(`${pane} .bk-files .set-row .muted`), new RegExp(`^${SMALL} · `));
    assert.equal((await readdir(folder)).filter((n) => n.endsWith(".qlmbackup")).length, 1);
    assert.doesNotMatch(await page.textContent(`${pane} .bk-last`), /never/);
    // The notices leave the new backup's Restore button free to press, wide and as a phone.
    const restore = `${pane} .bk-files button:text-is("Restore")`;
    assert.ok(await page.$("#toasts .toast"));
    assert.ok(await uncovered(page, restore), "a notice covers Restore");
    await page.setViewportSize({ width: 390, height: 844 });
    await tabTo(page, paneButton("Save"));
    await page.keyboard.press("Enter");
    await toast(page, "The backup settings are saved.");
    assert.ok(await uncovered(page, restore), "a notice covers Restore on a phone");
    await page.setViewportSize({ width: 1280, height: 800 });
    await closeNotices(page);
    await shoot(page, "settings-backup");

    // The service's daily copy, one made now, then listed.
    await page.check(`${pane} [name="bk-daily"]`);
    await toast(page, "The daily copy on our service is on.");
    assert.equal((await account(desk.url)).backup, true);
    assert.match(await page.textContent(`${pane} .bk-stored`), /none yet/);
    await tabTo(page, `${pane} .bk-cloud button:text-is("Back up now")`);
    await page.keyboard.press("Enter");
    assert.match(await (await page.waitForSelector('.toast:has-text(" uploaded.")')).textContent(), new RegExp(`^Done: ${SMALL} uploaded\\.`));
    await page.waitForSelector(`${pane} .bk-stored:not(:has-text("none yet"))`);
    await redrawn(page, "cloud");
    await focusOnButton(page, "cloud", "Back up now");
    // Its size and the service's time, with no note: no middle dot left hanging.
    assert.match(await page.textContent(`${pane} .bk-stored`), new RegExp(`^Stored copy: ${SMALL} · [^·]+$`));
    assert.equal((await fakes.service.requests("backup_end")).length, 1);
    await closeNotices(page);
    await shoot(page, "settings-backup-service", { scrollTo: `${pane} .bk-cloud` });

    // An agent made after the backup, and another agent's chat screen open behind Settings.
    const made = await fetch(new URL("/api/agents", desk.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ slug: "cleo", spec: { name: "Cleo", role: "Baker", default_model: "fake/fake-chat-1", tools: [] } }) });
    assert.equal(made.status, 200, await made.text());
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    await page.goto(new URL("#/a/ada", desk.url).href);
    await page.waitForSelector("#head-model .mm-btn");
    const appName = await page.evaluate(() => document.title);
    await openSettings(page);
    await goTo(page, "Backup");

    // A restore from the folder's list says what it does, closes Settings and shows home with the
    // header drawn from the restored state; what was made after the backup stays.
    await page.click(`${pane} .bk-files button:text-is("Restore")`);
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Restore this backup onto this computer?')");
    assert.match(await page.textContent("#dlg-ask"), /The agents, chats, memory and settings the backup holds are put back as they were then\. What you made after it stays\./);
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "The backup is restored.");
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    await page.waitForSelector('.agent-card[data-slug="cleo"]');
    assert.equal(await page.$eval("#head-model", (el) => el.hidden), true, "no agent's model menu in the header");
    assert.equal(await page.textContent("#head-title-text"), appName);
    assert.match(await page.evaluate(() => location.hash), /^(#\/?)?$/);
    const after = await account(desk.url);
    assert.equal(after.signed_in, true);
    assert.equal(after.node_name, "Test desk");

    await openSettings(page);
    await goTo(page, "Backup");
    await shown(page, "Backup");
    await page.close();
  });

  test("a restore over HTTP puts the backup's chats back as they were and keeps every chat it does not hold", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    const folder = await mkdtemp(join(tmpdir(), "qlm-e2e-backups-"));
    t.after(() => rm(folder, { recursive: true, force: true }));
    const call = async (path, body, method = "POST") => {
      const r = await fetch(new URL(path, desk.url), { method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await r.text();
      assert.equal(r.status, 200, `${method} ${path}: ${text}`);
      return text.startsWith("{") || text.startsWith("[") ? JSON.parse(text) : text;
    };
    const renamed = await call("/api/sessions", { agent: "ada", title: "Old title" });
    const deleted = await call("/api/sessions", { agent: "ada", title: "Deleted later" });
    await call("/api/account/backup/local", { enabled: false, folder, every_minutes: 1440, keep: 5, include: [] });
    await call("/api/account/backup/local/now", {});
    const [file] = (await call("/api/account/backup/local", undefined, "GET")).files;

    // After the backup: a new chat with a message and its answer, a rename and a deletion.
    const later = await call("/api/sessions", { agent: "ada", title: "Made later" });
    const reply = await call(`/api/sessions/${later.id}/send`, { text: "Which lakes are in the notes?" });
    assert.match(reply, /"type":"done"/);
    await call(`/api/sessions/${renamed.id}/title`, { title: "New title" });
    await call(`/api/sessions/${deleted.id}`, undefined, "DELETE");

    await call("/api/account/backup/local/restore", { file: file.file });
    const titles = Object.fromEntries((await call("/api/sessions", undefined, "GET")).map((c) => [c.id, c.title]));
    assert.deepEqual([titles[renamed.id], titles[deleted.id], titles[later.id]], ["Old title", "Deleted later", "Made later"]);
    const messages = await call(`/api/sessions/${later.id}/messages`, undefined, "GET");
    assert.deepEqual(messages.filter((m) => m.role === "user").map((m) => m.content), ["Which lakes are in the notes?"]);
    assert.ok(messages.some((m) => m.role === "assistant"), "the answer stays with its question");
  });

  test("Your devices: each other computer's changes last arrived directly or through the web host", async (t) => {
    // Three computers of the account; the far one then goes off, so this one's round reaches the
    // lab directly and leaves its changes for the far one in the account service's mailbox.
    const lab = await node({ nodeId: "e2e-lab", nodeName: "Lab" });
    const far = await node({ nodeId: "e2e-far", nodeName: "Far laptop" });
    const home = await node({ nodeId: "e2e-home", nodeName: "Home desk" });
    t.after(() => Promise.all([lab.stop(), home.stop()]));
    await far.stop();
    const post = (path, body) => fetch(new URL(path, home.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    assert.equal((await post("/api/sync/config", { enabled: true })).status, 200);
    // A round already running (the sign-in's own) takes this one as the next to follow it.
    assert.equal((await post("/api/sync/now", {})).status, 200);
    const status = await waitFor(async () => {
      const now = await (await fetch(new URL("/api/sync/status", home.url))).json();
      const seen = new Set(now.devices.filter((d) => d.status?.last_attempt).map((d) => d.id));
      return seen.has("e2e-lab") && seen.has("e2e-far") && now;
    }, "a round reaching the lab and the far one");
    const route = (id) => status.devices.find((d) => d.id === id)?.status;
    assert.ok(route("e2e-lab")?.last_ok, "the lab was reached");
    assert.doesNotMatch(route("e2e-lab").route, /^mailbox/);
    assert.equal(route("e2e-far")?.route, "mailbox");
    assert.ok(route("e2e-far").last_ok, "the far one's changes were left in the mailbox");
    assert.ok((await fakes.service.requests("mail_put")).length > 0);

    const page = await open(home.url);
    await openSettings(page);
    await goTo(page, "Your devices");
    const line = (id) => page.textContent(`${pane} .dev-row[data-node="${id}"] .dev-line`);
    const recent = "its changes last arrived here (just now|\\d+ minutes? ago)";
    assert.match(await line("e2e-lab"), new RegExp(` · ${recent}, directly$`));
    assert.match(await line("e2e-far"), new RegExp(` · ${recent}, through the web host$`));
    assert.doesNotMatch(await line("e2e-home"), /arrived/);
    await page.mouse.move(1, 1);
    await shoot(page, "settings-devices-arrivals");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a new computer: the restore question at its sign-in, then home's sync note and Try now while the others are off", async (t) => {
    // The account's copy, made by a computer that then goes off like every other one.
    const old = await node({ nodeId: "e2e-old-desk", nodeName: "Old desk" });
    assert.equal((await fetch(new URL("/api/account/backup", old.url), { method: "POST" })).status, 200);
    await old.stop();
    const fresh = await node({ nodeId: "e2e-new", nodeName: "New laptop", agents: [], signedIn: false });
    t.after(() => fresh.stop());
    const page = await open(fresh.url);
    const login = '#dlg-signin .si-step[data-step="login"]';
    await page.waitForSelector(`${login}:not([hidden])`);
    await page.fill(`${login} [name="email"]`, "robin@example.org");
    await page.fill(`${login} [name="password"]`, PASSWORD);
    await page.click(`${login} [data-act="login"]`);
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Restore your backup?')");
    assert.match(await page.textContent("#dlg-ask .dlg-text"), /^This account has a backup from .+ \(\d+ MB\)\. Restore it onto this computer\? Models and engines are downloaded again as needed\.$/);
    await shoot(page, "signin-restore-question");
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "Backup restored.");
    // The old desk's agents are here now, and the computer kept its own name.
    await page.waitForSelector('#agent-grid .agent-card[data-slug="ada"]');
    assert.equal((await account(fresh.url)).node_name, "New laptop");

    // Nothing can arrive: the others are off and the mailbox refuses what is left in it.
    await fakes.service.control("answer", { op: "mail_put", status: 503, body: JSON.stringify({ error: "the mailbox is resting" }) });
    const sync = (path, body) => fetch(new URL(path, fresh.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    assert.equal((await sync("/api/sync/config", { enabled: true, interval_secs: 3600 })).status, 200);
    assert.equal((await sync("/api/sync/now", {})).status, 200);
    await waitFor(async () => {
      const now = await (await fetch(new URL("/api/sync/status", fresh.url))).json();
      return now.devices.some((d) => d.id === "e2e-old-desk" && d.status?.last_error);
    }, "a round that found the old desk off");
    // The page opened again, and its agents page shown.
    await page.reload();
    await page.click("#agent-switch");
    await page.click('.menu-item:has-text("Agents page")');
    const note = await page.waitForSelector(".home-sync");
    assert.match(await note.textContent(), /^Your agents and chats come from your other devices\. Nothing has arrived from .*Old desk.* yet; they arrive as soon as one of them is switched on and online\. \(.+; mailbox: .+\) Try now$/);
    await shoot(page, "home-sync-note");
    const puts = (await fakes.service.requests("mail_put")).length;
    await page.click('.home-sync a:text-is("Try now")');
    await waitFor(async () => (await fakes.service.requests("mail_put")).length > puts, "another round's puts");
    await page.waitForSelector('.home-sync a:text-is("Try now")');
    assert.deepEqual(page.errors, []);
    await page.close();
    await fakes.service.control("reset");
  });
});
