// Settings › Email and Calendar against the real node: an account added with its password, which
// never comes back into a field or the page; an automation for it when an email arrives; its test against a mail server that hangs up and a
// calendar's test against a server answering markup, both shown as text; removal. Only
// 127.0.0.1 is reached.
import { describe, test, after } from "node:test";
import assert from "node:assert/strict";
import { createServer as tcpServer } from "node:net";
import { createServer as httpServer } from "node:http";
import { SUITE_MS } from "./support/browser.mjs";
import { newMailAutomation } from "./support/mail_servers.mjs";
import { goTo, node, open, openSettings, paneText, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const PASSWORD = "app-pass-4471-secret";
const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const paneField = (label) => `#dlg-settings .set-pane label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const listen = (server) => new Promise((r) => server.listen(0, "127.0.0.1", () => r(server.address().port)));
const getJson = async (base, path) => (await fetch(new URL(path, base))).json();

describe("Settings › Email and Calendar", { timeout: SUITE_MS }, () => {
  // A mail server that hangs up at once, and a calendar server that answers markup.
  const imap = tcpServer((socket) => socket.destroy());
  const dav = httpServer((_, res) => res.writeHead(500, { "content-type": "text/html" }).end(HOSTILE));
  after(() => (imap.close(), dav.close()));

  test("an account added, tested against a server that hangs up, edited without its password, removed", async () => {
    const imapPort = await listen(imap);
    const desk = await node();
    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Email");
    assert.match(await paneText(page), /No email accounts yet\./);
    assert.match(await paneText(page), /Agents with the Email ability can list, read and send from these accounts\./);

    await page.click('#dlg-settings button:text-is("Add account")');
    await page.waitForSelector(`${dialog}[open][data-kind="email"]`);
    assert.equal(await page.textContent(`${dialog} .dlg-title`), "Add email account");
    await page.fill(field("Name"), `Work ${HOSTILE}`);
    // An Outlook address fills Outlook's servers and the login user.
    await page.fill(field("Email address"), "robin@outlook.com");
    await page.click(`${dialog} summary:text-is("Advanced (mail servers)")`);
    assert.equal(await page.inputValue(field("Incoming (IMAP) server")), "outlook.office365.com");
    assert.equal(await page.inputValue(field("Login user (usually the address)")), "robin@outlook.com");
    // A domain outside the table keeps the servers; the login user follows the copy.
    await page.fill(field("Email address"), "robin@example.org");
    assert.equal(await page.inputValue(field("Incoming (IMAP) server")), "outlook.office365.com");
    assert.equal(await page.inputValue(field("Login user (usually the address)")), "robin@example.org");
    await page.fill(field("Incoming (IMAP) server"), "127.0.0.1");
    await page.fill(field("Port"), String(imapPort));
    await page.fill(field("Password or app password"), PASSWORD);
    await page.click(`${dialog} button:text-is("Test these settings")`);
    await page.waitForSelector(`${dialog} .mail-said.bad`);
    assert.notEqual(await page.textContent(`${dialog} .mail-said`), "The mail server answered and the sign-in worked.");
    await shoot(page, "settings-email-account");
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
    await page.waitForSelector('.toast:has-text("The email account is saved.")');

    const [account] = await getJson(desk.url, "/api/email");
    assert.match(account.id, /^work-img-src-x-[a-z-]*[0-9a-z]{4}$/);
    assert.deepEqual([account.address, account.user, account.imap_host, account.imap_port, account.auth], ["robin@example.org", "robin@example.org", "127.0.0.1", imapPort, "password"]);
    const row = `#dlg-settings .mail-row[data-id="${account.id}"]`;
    await page.waitForSelector(row);
    assert.match(await page.textContent(row), /PASSWORD\s*ON/);
    assert.equal(await page.textContent(`${row} .mail-name`), `Work ${HOSTILE}`);

    await page.click(`${row} button:text-is("Test")`);
    await page.waitForSelector(`${row} .mail-result.bad`);
    assert.ok((await page.textContent(`${row} .mail-result`)).length > 10);

    // The Google client: the secret field says it is kept only once saved, never shows it.
    await page.click('#dlg-settings summary:text-is("Advanced: Google sign-in (for Gmail without app passwords)")');
    assert.match(await paneText(page), /Redirect address used: http:\/\/(127\.0\.0\.1|localhost):\d+\//);
    await page.fill(paneField("Google client id"), "1234-abc.apps.googleusercontent.com");
    await page.fill(paneField("OAuth client secret"), "client-secret-9911");
    await page.click('#dlg-settings button:text-is("Save Google client")');
    await page.waitForSelector('.toast:has-text("The Google sign-in details are saved.")');
    await page.waitForSelector(`${row} button:text-is("Sign in with Google")`);
    await page.click('#dlg-settings summary:text-is("Advanced: Google sign-in (for Gmail without app passwords)")');
    assert.equal(await page.inputValue(paneField("OAuth client secret")), "");
    assert.equal(await page.getAttribute(paneField("OAuth client secret"), "placeholder"), "Saved. Type a new one to replace it.");
    await shoot(page, "settings-email");

    // Edited: the stored password is in no field and nowhere on the page; a blank one keeps it.
    await page.click(`${row} button:text-is("Edit")`);
    await page.waitForSelector(`${dialog}[open][data-kind="email"]`);
    assert.equal(await page.inputValue(field("Password or app password")), "");
    assert.equal(await page.evaluate((p) => document.documentElement.outerHTML.includes(p) || [...document.querySelectorAll("input")].some((i) => i.value.includes(p)), PASSWORD), false);
    await page.fill(field("Your name on outgoing mail"), "Robin");
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
    const edited = await waitFor(async () => (await getJson(desk.url, "/api/email")).find((a) => a.display_name === "Robin"), "the edit");
    assert.equal(edited.id, account.id);
    // An automation "An email arrives" made for the account: its accounts are read when chosen.
    await newMailAutomation(page, "Mail in");
    assert.deepEqual(await page.$$eval(`${field("Email account")} option`, (els) => els.map((e) => [e.value, e.textContent])), [[account.id, `Work ${HOSTILE}`]]);
    assert.equal(await page.getAttribute(field("What the agent should do"), "placeholder"), 'An email from {{from}} about "{{subject}}" arrived. Summarise it and say if it needs an answer.');
    await page.fill(field("What the agent should do"), "Sort {{subject}}.");
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
    const made = await waitFor(async () => (await getJson(desk.url, "/api/triggers")).find((t) => t.label === "Mail in"), "the automation");
    assert.deepEqual([made.kind, made.account, made.schedule, made.path, made.prompt], ["mail", account.id, null, null, "Sort {{subject}}."]);
    await goTo(page, "Email");

    await page.click(`${row} button:text-is("Remove")`);
    await page.waitForSelector("#dlg-ask[open]");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), `Remove the account "${account.id}" from the app?`);
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector("#dlg-settings .mail-none");
    assert.deepEqual(await getJson(desk.url, "/api/email"), []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval("img[src='x']", (els) => els.length), 0);
    assert.deepEqual(page.errors, []);
  });

  test("a CalDAV calendar added and tested against a server answering markup; removed", async () => {
    const davPort = await listen(dav);
    const desk = await node();
    const page = await open(desk.url, { look: "light" });
    await openSettings(page);
    await goTo(page, "Calendar");
    assert.match(await paneText(page), /No calendar is connected yet\./);
    await page.selectOption(paneField("Kind"), "google");
    assert.match(await paneText(page), /Google sign-in needs the Google client saved under Settings › Email › Advanced first\./);
    await page.selectOption(paneField("Kind"), "caldav");
    await page.fill(paneField("Name"), "Home");
    await page.fill(paneField("Calendar address"), `http://127.0.0.1:${davPort}/cal/`);
    await page.fill(paneField("User name"), "robin");
    await page.fill(paneField("Password"), PASSWORD);
    await page.click('#dlg-settings button:text-is("Save calendar")');
    await page.waitForSelector('.toast:has-text("The calendar is saved. Press Test to check it.")');
    const card = '#dlg-settings .cal-card[data-id="home"]';
    await page.waitForSelector(card);
    assert.match(await page.textContent(card), /Home\s*CALDAV/);
    assert.match(await page.textContent(card), /Reached at its own address\./);
    assert.equal(await page.evaluate((p) => document.documentElement.outerHTML.includes(p), PASSWORD), false);

    await page.click(`${card} button:text-is("Test")`);
    await page.waitForSelector(`${card} .cal-result.bad`);
    assert.match(await page.textContent(`${card} .cal-result`), /^Not connected\./);
    await shoot(page, "settings-calendar");

    await page.click(`${card} button:text-is("Remove")`);
    await page.waitForSelector("#dlg-ask[open]");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), 'Remove the calendar "Home" from the app?');
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector("#dlg-settings .cal-none");
    assert.deepEqual((await getJson(desk.url, "/api/calendars")).calendars, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval("img[src='x']", (els) => els.length), 0);
    assert.deepEqual(page.errors, []);
  });
});
