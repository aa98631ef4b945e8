// Settings › You and Settings › Your devices against two real nodes signed in to one account of
// the fake account service, in headless Chromium that reaches only 127.0.0.1.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { PASSWORD } from "./support/node_process.mjs";
import { fakes, goTo, holdRoute, node, open, openSettings, paneText, shoot as shootAll, useSettingsHarness } from "./support/settings_page.mjs";

useSettingsHarness();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const NEW_PASSWORD = "a newer long password";
const pane = "#dlg-settings .set-pane";
const toast = (page, text) => page.waitForSelector(`.toast:has-text(${JSON.stringify(text)})`);
const lastBody = async (op) => JSON.parse((await fakes.service.requests(op)).at(-1)?.body ?? "null");
const call = async (base, path, body) => {
  const r = await fetch(new URL(path, base), body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
};
// The pointer is put aside first, so no tooltip covers the picture.
const shoot = async (page, name) => {
  await page.mouse.move(1, 1);
  await shootAll(page, name);
};
// The page looks at the account now, as it does every 15 s and when it becomes visible.
const look = (page) => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
// The desk tells of a device that signed in, at its next look, and it was us.
async function itWasMe(page, name) {
  await look(page);
  await page.waitForSelector(`#dlg-approve .ap-text:has-text('“${name}” signed in to your account')`);
  await page.click('#dlg-approve [data-act="yes"]');
  await page.waitForSelector("#dlg-approve:not([open])", { state: "attached" });
}
const paneButton = (text) => `${pane} button:text-is("${text}")`;

// Every control of the pane takes the focus from the keyboard: Tab from the window's Close button
// walks the page.
async function everyControlByKeyboard(page) {
  const expected = await page.$$eval(`${pane} :is(button, input, select, textarea, a[href])`, (els) =>
    els.filter((e) => !e.disabled && e.getClientRects().length && e.tabIndex >= 0).length);
  await page.focus('#dlg-settings [data-act="close"]');
  for (let i = 0; i < expected; i++) {
    await page.keyboard.press("Tab");
    await page.evaluate(() => document.activeElement.closest("#dlg-settings .set-pane") && (document.activeElement.dataset.reached = "1"));
  }
  const got = await page.$$eval(`${pane} [data-reached]`, (els) => (els.forEach((e) => delete e.dataset.reached), els.length));
  assert.equal(got, expected, "every control of the page is reached with Tab");
}

describe("Settings › You and Your devices", { timeout: SUITE_MS }, () => {
  let desk;
  let lab;
  let page;
  const now = Math.floor(Date.now() / 1000);

  test("You: name, picture, allowance, invitations, two-step sign-in, privacy and the export", async () => {
    // A sign-in of long ago that never came back, listed by the service before the nodes sign in.
    await fakes.service.control("device", { node_id: "e2e-old", name: "Old laptop", state: "old", last_seen: now - 40 * 86400 });
    // The lab counts as on whenever it last called (the node keeps the service's answers a while).
    await fakes.service.control("online", { node_id: "e2e-lab", online: true });
    // The lab registers first: the desk's sign-in starts a sync round, which keeps the list of the
    // account's computers it read a while.
    lab = await node({ nodeId: "e2e-lab", nodeName: "Lab" });
    desk = await node();
    // The page's clock runs as the real one until a test stops it.
    page = await open(desk.url, { clock: true });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    // The sidebar lists the account's devices, this one first.
    await page.waitForFunction(() => document.querySelectorAll("#switch-list .sw-row").length === 3);
    assert.deepEqual(await page.$$eval("#switch-list .sw-row", (els) => els.map((e) => e.querySelector(".sw-name").textContent)), ["Test desk", "Old laptop", "Lab"]);
    await shoot(page, "sidebar-devices");
    await openSettings(page);
    await goTo(page, "You");
    // Agents, a model and a shared folder are all there: only a voice is left to get started with.
    assert.deepEqual(await page.$$eval(`${pane} .you-start li:not(.done) .you-start-text`, (els) => els.map((e) => e.textContent)), ["A voice, to talk and listen"]);
    assert.match(await page.textContent(`${pane} .you-account`), /robin@example\.org\s*SIGNED IN/);
    assert.equal((await page.$$eval(`${pane} .you-allowance li`, (els) => els.map((e) => e.textContent)))[0], "Starter small: about 9,000 of 30,000 words used today");

    // The name, here and at the service.
    await page.fill(`${pane} [aria-label="Your name"]`, "Robin Fell");
    await page.click(paneButton("Save"));
    await toast(page, "Your changes are saved.");
    assert.deepEqual(await lastBody("update"), { name: "Robin Fell" });
    assert.equal((await call(desk.url, "/api/account")).body.name, "Robin Fell");

    // A picture: a wide PNG is cut to a square of 256 and kept as a JPEG; then removed.
    const png = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 300;
      c.height = 200;
      const g = c.getContext("2d");
      g.fillStyle = "#2a7";
      g.fillRect(0, 0, 300, 200);
      g.fillStyle = "#fd3";
      g.fillRect(100, 50, 100, 100);
      return c.toDataURL("image/png").split(",")[1];
    });
    const chooser = page.waitForEvent("filechooser");
    await page.click(paneButton("Choose a picture"));
    await (await chooser).setFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
    await toast(page, "The picture is saved.");
    await page.waitForFunction(() => document.querySelector("#dlg-settings img.you-picture")?.naturalWidth === 256);
    const stored = await fetch(new URL("/api/me/avatar", desk.url));
    assert.equal(stored.headers.get("content-type"), "image/jpeg");
    assert.ok((await call(desk.url, "/api/node")).body.me_avatar);
    await page.evaluate(() => (document.querySelector("#dlg-settings .set-pane").scrollTop = 0));
    await shoot(page, "settings-you");
    await page.waitForSelector(paneButton("Change"));
    await page.click(paneButton("Remove"));
    await page.waitForSelector(`${pane} .you-picture.empty`);
    assert.equal((await call(desk.url, "/api/node")).body.me_avatar, null);

    // Invitations: one made with a note that is shown as text, and copied.
    assert.ok((await paneText(page)).includes("You can invite 3 more people. Each code works once, for 30 days."));
    await page.fill(`${pane} [aria-label="Who it is for (only you see this)"]`, HOSTILE);
    await page.click(paneButton("Create an invitation"));
    await page.waitForSelector(".toast:has-text('is ready. Send it to them with the download link.')");
    const code = (await call(desk.url, "/api/account/invites")).body.codes[0].code;
    await page.waitForSelector(`${pane} .you-invite[data-code="${code}"]`);
    assert.equal(await page.textContent(`${pane} .you-invite .muted`), `not used yet · ${HOSTILE}`);
    assert.ok((await paneText(page)).includes("You can invite 2 more people."));
    await page.click(`${pane} .you-invite button:text-is("Copy")`);
    await toast(page, "It is copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);

    // Two-step sign-in on, with its recovery codes, shown ON, then off again.
    assert.match(await page.textContent(`${pane} .you-status`), /^OFF\s+Your password alone signs you in\.$/);
    await page.click(paneButton("Turn on…"));
    await page.fill('#dlg-info [name="ts-password"]', PASSWORD);
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForSelector("#dlg-info .ts-qr svg");
    await shoot(page, "settings-you-two-step");
    await page.fill('#dlg-info [name="ts-code"]', (await fakes.service.state()).totp);
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForSelector("#dlg-info .ts-step[data-n='3']:not([hidden])");
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForFunction(() => /^ON\s+since .+ · 8 recovery codes left$/.test(document.querySelector("#dlg-settings .you-status")?.textContent ?? ""));
    await page.click(paneButton("Turn off…"));
    await page.fill('#dlg-info [name="off-password"]', PASSWORD);
    await page.fill('#dlg-info [name="off-code"]', "000000");
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForFunction(() => document.querySelector("#dlg-info .off-error")?.textContent === "The password or the code is not right.");
    await shoot(page, "settings-you-two-step-off");
    await page.fill('#dlg-info [name="off-code"]', (await fakes.service.state()).recovery[0]);
    await page.click("#dlg-info .btn.own.primary");
    await toast(page, "Two-step sign-in is off.");
    await page.waitForFunction(() => document.querySelector("#dlg-settings .you-status")?.textContent.startsWith("OFF"));

    // Privacy switches: one kept by the service, one by this computer.
    await page.check(`${pane} label:has-text("Allow my usage to help improve the app") input`);
    await toast(page, "Your changes are saved.");
    assert.deepEqual(await lastBody("update"), { share_chats: true });
    await page.check(`${pane} label:has-text("Send crash and error reports") input`);
    await page.waitForFunction(async () => (await (await fetch("/api/account")).json()).report_errors === true);

    // The data export, as a file with two-space indents.
    const download = page.waitForEvent("download");
    await page.click(paneButton("Download my data"));
    const file = await download;
    assert.equal(file.suggestedFilename(), "my-quillmere-data.json");
    const text = await readFile(await file.path(), "utf8");
    assert.equal(JSON.parse(text).account.email, "robin@example.org");
    assert.ok(text.startsWith('{\n  "account": {\n    "email"'), text.slice(0, 60));

    await page.evaluate(() => {
      const p = document.querySelector("#dlg-settings .set-pane");
      p.scrollTop = p.scrollHeight;
    });
    await shoot(page, "settings-you-lower");
    await everyControlByKeyboard(page);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });

  test("Your devices: states and reach, the approval switch, renames, signing the other out and forgetting an old one", async () => {
    // The lab is reached once from here, so its reach is known.
    assert.equal((await fetch(new URL("/api/via/e2e-lab/api/node", desk.url))).status, 200);
    await goTo(page, "Your devices");
    const rows = () => page.$$eval(`${pane} .dev-row`, (els) => els.map((e) => ({ id: e.dataset.node, line: e.querySelector(".dev-line").textContent, reach: e.querySelector(".dev-reach")?.textContent ?? "", faded: e.classList.contains("faded") })));
    const listed = await rows();
    assert.deepEqual(listed.map((r) => r.id), ["e2e-node", "e2e-lab", "e2e-old"]);
    assert.match(listed[0].line, /^Computer · This device · v\d/);
    assert.match(listed[1].line, /^Computer · On now · v\d/);
    assert.match(listed[1].reach, /^Reached directly on the network at 127\.0\.0\.1:\d+$/);
    assert.equal(listed[2].line, "Computer · Old sign-in (not seen since an update or reinstall) · it last checked in 40 days ago");
    assert.ok(listed[2].faded);
    assert.ok((await page.textContent(`${pane} .dev-row[data-node="e2e-node"]`)).includes("THIS DEVICE"));
    // The sidebar lists the same devices, this one first with the node's own dot.
    await page.waitForFunction(() => document.querySelectorAll("#switch-list .sw-row").length === 3);
    assert.ok(await page.isVisible('#switch-list .sw-row[data-node="e2e-node"] #node-dot'));
    assert.equal(await page.getAttribute('#switch-list .sw-row[data-node="e2e-lab"]', "data-tip"), "Open Lab from here (on)");
    await shoot(page, "settings-devices");

    // The approval switch: on at once; off only after its question.
    const approval = `${pane} .dev-approve input`;
    await page.check(approval);
    await toast(page, "New sign-ins need approval");
    assert.deepEqual(await lastBody("approve_setting"), { on: true });
    const asked = (await fakes.service.requests("approve_setting")).length;
    await page.click(approval);
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Turn off approval?')");
    await shoot(page, "settings-devices-approval");
    await page.click('#dlg-ask [data-role="cancel"]');
    // No puts the tick back and sends nothing.
    await page.waitForFunction((box) => document.querySelector(box).checked, approval);
    assert.equal((await fakes.service.requests("approve_setting")).length, asked);
    await page.click(approval);
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "New sign-ins no longer need approval");
    assert.deepEqual(await lastBody("approve_setting"), { on: false });
    assert.ok(!(await page.isChecked(approval)));

    // Renames: this one, which the sidebar follows, and the other.
    await page.click(`${pane} .dev-row[data-node="e2e-node"] button:text-is("Rename")`);
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Rename device')");
    await page.fill("#dlg-ask .field-input", "Desk two");
    await shoot(page, "settings-devices-rename");
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "It is renamed on every device.");
    await page.waitForSelector(`${pane} .dev-row[data-node="e2e-node"] .dev-name:text-is("Desk two")`);
    await page.waitForSelector('#switch-list .sw-row[data-node="e2e-node"] .sw-name:text-is("Desk two")');
    assert.equal((await call(desk.url, "/api/node")).body.node.name, "Desk two");
    await page.click(`${pane} .dev-row[data-node="e2e-lab"] button:text-is("Rename")`);
    await page.fill("#dlg-ask .field-input", HOSTILE);
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(`${pane} .dev-row[data-node="e2e-lab"] .dev-name:text-is(${JSON.stringify(HOSTILE)})`);
    assert.deepEqual(await lastBody("device_rename"), { name: HOSTILE, node_id: "e2e-lab" });

    // The other signed out, after its question; then it can be forgotten like the old one.
    await page.click(`${pane} .dev-row[data-node="e2e-lab"] button:text-is("Sign out")`);
    await page.waitForSelector("#dlg-ask .dlg-text:has-text('It stops reaching your things at once and returns to its sign-in screen.')");
    await shoot(page, "settings-devices-signout");
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(".toast:has-text('is signed out')");
    assert.deepEqual(await lastBody("device_signout"), { node_id: "e2e-lab" });
    await page.waitForFunction(() => /Signed out/.test(document.querySelector('#dlg-settings .dev-row[data-node="e2e-lab"] .dev-line')?.textContent ?? ""));
    await page.click(`${pane} .dev-row[data-node="e2e-old"] button:text-is("Forget")`);
    await page.waitForFunction(() => !document.querySelector('#dlg-settings .dev-row[data-node="e2e-old"]'));
    assert.deepEqual(await lastBody("node_forget"), { node_id: "e2e-old" });
    await everyControlByKeyboard(page);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });

  test("Your devices on a computer never linked: the password once, typed from the page", async () => {
    const attic = await node({ nodeId: "e2e-attic", nodeName: "Attic" });
    await itWasMe(page, "Attic");
    // As a computer that never sealed its key: the settings lose the wrapped key.
    const config = join(attic.data, "accounts", "guest", "config.toml");
    await writeFile(config, (await readFile(config, "utf8")).replace(/^wrapped_key = .*\n/m, ""));
    assert.equal((await fetch(new URL("/api/reload", attic.url), { method: "POST" })).status, 200);
    const p = await open(attic.url);
    await openSettings(p);
    await goTo(p, "Your devices");
    await p.waitForSelector(`${pane} .dev-note:has-text("This device needs your password once before your other devices can reach it.")`);
    await shoot(p, "settings-devices-link");
    await p.click(paneButton("Type it now"));
    await p.waitForSelector("#dlg-ask .dlg-title:text-is('Link this computer to your account')");
    assert.equal(await p.textContent('#dlg-ask [data-role="cancel"]'), "Cancel");
    await p.fill("#dlg-ask .field-input", PASSWORD);
    await p.click('#dlg-ask [data-role="ok"]');
    await toast(p, "Linked. Your other devices can reach this computer now.");
    await p.waitForFunction(() => document.querySelector("#dlg-settings .dev-row") && !document.querySelector("#dlg-settings .dev-note"));
    assert.equal((await call(attic.url, "/api/account")).body.linked, true);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  test("the approve dialog of a sign-in finished elsewhere with the mailed code goes at the next look, one asked for during a look too", async () => {
    await fakes.service.control("approval", { on: true });
    const shed = await node({ nodeId: "e2e-shed", nodeName: "Shed" });
    await fakes.service.control("approval", { on: false });
    await look(page);
    await page.waitForSelector("#dlg-approve .ap-number", { state: "visible" });
    assert.match(await page.textContent("#dlg-approve .ap-text"), /on “Shed”/);
    // A look under way has read the events while the sign-in still waits, and its answer is held
    // on its way to the page. The page's clock stands still, so only the test's looks ask.
    const read = await holdRoute(page, "/api/account/events", { readFirst: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await look(page);
    await read.asked;
    // Then the shed takes the mailed code instead of the number, and the page is asked to look.
    assert.equal((await call(shed.url, "/api/account/approval/email", {})).status, 200);
    const approved = await call(shed.url, "/api/account/approval/code", { code: (await fakes.service.state()).approval_code });
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    await look(page);
    read.release();
    // The look asked for during the other one reads the finished sign-in: the dialog fades out,
    // and has closed once its fade's time has passed. The clock still stands, so no later look
    // can open the next notice in its place first.
    await page.waitForFunction(() => document.getElementById("dlg-approve").classList.contains("closing"));
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => document.getElementById("dlg-approve").open), false);
    await read.done();
    await page.clock.resume();
    // Then it is told as a new device that signed in, and nothing else covers the page.
    await itWasMe(page, "Shed");
    assert.deepEqual(page.errors, []);
  });

  test("You: a password change with its three checks; another computer then unlocks with the new password", async () => {
    // A computer whose key was sealed with the old password.
    const porch = await node({ nodeId: "e2e-porch", nodeName: "Porch" });
    // The desk tells of the new sign-in at its next look, and it was us.
    await itWasMe(page, "Porch");
    await goTo(page, "You");
    await page.click(paneButton("Change password"));
    await page.waitForSelector("#dlg-password[open]");
    const fill = async (current, fresh, again) => {
      await page.fill('#dlg-password [name="pw-current"]', current);
      await page.fill('#dlg-password [name="pw-new"]', fresh);
      await page.fill('#dlg-password [name="pw-again"]', again);
      await page.click('#dlg-password [data-act="change"]');
    };
    const line = () => page.textContent("#dlg-password .si-error");
    await fill(PASSWORD, "short", "short");
    assert.equal(await line(), "The new password needs at least 8 characters.");
    await fill(PASSWORD, NEW_PASSWORD, NEW_PASSWORD + "!");
    assert.equal(await line(), "The two new passwords are not the same.");
    await fill(PASSWORD, PASSWORD, PASSWORD);
    assert.equal(await line(), "The new password is the same as the current one.");
    assert.equal((await fakes.service.requests("update")).filter((r) => JSON.parse(r.body).password).length, 0);
    await page.check('#dlg-password [name="pw-show"]');
    assert.equal(await page.getAttribute('#dlg-password [name="pw-new"]', "type"), "text");
    await page.fill('#dlg-password [name="pw-new"]', NEW_PASSWORD);
    await page.fill('#dlg-password [name="pw-again"]', NEW_PASSWORD);
    await shoot(page, "settings-you-password");
    // Enter in a field presses Change.
    await page.press('#dlg-password [name="pw-again"]', "Enter");
    await toast(page, "Your password is changed.");
    await page.waitForSelector("#dlg-password:not([open])", { state: "attached" });
    assert.deepEqual(await lastBody("update"), { current_password: PASSWORD, password: NEW_PASSWORD });
    // Its sealed key does not open with the new password: the service takes the password there.
    const unlocked = await call(porch.url, "/api/account/unlock", { password: NEW_PASSWORD });
    assert.equal(unlocked.status, 200, JSON.stringify(unlocked.body));
    assert.deepEqual(await lastBody("verify_password"), { password: NEW_PASSWORD });
    assert.equal((await call(porch.url, "/api/account/unlock", { password: "not it at all" })).status, 400);
    assert.deepEqual(page.errors, []);
  });

  test("You: deleting the account asks for the password and returns to sign-in", async () => {
    await goTo(page, "You");
    await page.click(paneButton("Delete account"));
    await page.waitForSelector("#dlg-ask .dlg-title:text-is('Delete the account for good?')");
    assert.equal(await page.getAttribute('#dlg-ask [data-role="ok"]', "class"), "btn danger");
    await page.fill("#dlg-ask .field-input", "not the password");
    await shoot(page, "settings-you-delete");
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(".toast.error:has-text('That is not the account password.')");
    assert.equal((await call(desk.url, "/api/account")).body.signed_in, true);
    await page.click(paneButton("Delete account"));
    await page.fill("#dlg-ask .field-input", NEW_PASSWORD);
    await page.click('#dlg-ask [data-role="ok"]');
    await toast(page, "Your account is deleted.");
    await page.waitForSelector('#dlg-signin .si-step[data-step="login"]:not([hidden])');
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    assert.deepEqual(await lastBody("delete"), { password: NEW_PASSWORD });
    assert.equal((await call(desk.url, "/api/account")).body.signed_in, false);
    assert.ok(await page.isHidden("#switch-list"));
    assert.deepEqual(page.errors, []);
  });
});
