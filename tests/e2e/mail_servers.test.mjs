// Settings › Email and Calendar against Debian's dovecot and radicale and fake Google services: an
// account tested with its password, signed in through Google and tested again over XOAUTH2, an
// automation "An email arrives" firing on a delivered message; a CalDAV calendar and a Google one
// added and tested; what the servers send (a subject, an entry's title) shown as text. Dovecot
// needs port 993 and a trusted certificate, so the suite runs itself inside tests/support/own_netns_tls,
// where only the namespace's loopback is reached.
import { describe, test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { SUITE_MS } from "./support/browser.mjs";
import { MAIL_PASSWORD, MAIL_USER, newMailAutomation, startDovecot, startRadicale } from "./support/mail_servers.mjs";
import { goTo, node, open, openSettings, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const OWN_NETNS_TLS = fileURLToPath(new URL("../support/own_netns_tls", import.meta.url));
const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const paneField = (label) => `#dlg-settings .set-pane label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const getJson = async (base, path) => (await fetch(new URL(path, base))).json();
const post = (base, path, body) => fetch(new URL(path, base), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });

// Google's consent page, token endpoint, token introspection (for dovecot) and Calendar API: the
// consent page agrees at once and sends the browser back with a code for the scope asked.
function fakeGoogle() {
  const asked = [];
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const piece of req) body += piece;
    const url = new URL(req.url, "http://127.0.0.1");
    asked.push({ path: url.pathname, body, authorization: req.headers.authorization ?? "" });
    const json = (status, value) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(value));
    if (url.pathname === "/auth") {
      const code = url.searchParams.get("scope") === "https://mail.google.com/" ? "mail-code" : "cal-code";
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", code);
      back.searchParams.set("state", url.searchParams.get("state"));
      return res.writeHead(302, { location: back.href }).end();
    }
    if (url.pathname === "/token") {
      const form = new URLSearchParams(body);
      if (form.get("grant_type") === "authorization_code")
        return json(200, { access_token: "at-0", expires_in: 3600, refresh_token: form.get("code") === "mail-code" ? "rt-mail" : "rt-cal" });
      const token = { "rt-mail": "imap-token", "rt-cal": "calendar-token" }[form.get("refresh_token")];
      return token ? json(200, { access_token: token, expires_in: 3600 }) : json(400, { error: "invalid_grant" });
    }
    if (url.pathname === "/introspect") return json(200, body.includes("imap-token") ? { active: true, username: MAIL_USER } : { active: false });
    if (url.pathname.startsWith("/calendar/v3/calendars/")) {
      if (req.headers.authorization !== "Bearer calendar-token") return json(401, { error: { message: "no" } });
      const start = new Date(Date.now() + 86400000);
      const end = new Date(start.getTime() + 3600000);
      return json(200, { items: [{ summary: `Dentist ${HOSTILE}`, start: { dateTime: start.toISOString() }, end: { dateTime: end.toISOString() } }] });
    }
    json(404, { error: "no such page" });
  });
  return {
    asked,
    listen: () => new Promise((r) => server.listen(0, "127.0.0.1", () => r(`http://127.0.0.1:${server.address().port}`))),
    close: () => new Promise((r) => server.close(r)),
  };
}

// The consent page opened by a sign-in button, followed to the node's callback page.
async function signInThroughGoogle(page, click) {
  const popup = page.context().waitForEvent("page");
  await click();
  const consent = await popup;
  await consent.waitForSelector('h2:text-is("Signed in")');
  const said = await consent.textContent("p");
  await consent.close();
  return said;
}

// A test's result box once its server has answered: the text it then shows.
async function answered(page, box, busy) {
  await page.waitForFunction(({ b, w }) => { const t = document.querySelector(b)?.textContent; return t && t !== w; }, { b: box, w: busy });
  return page.textContent(box);
}

const pwned = async (page) => [await page.evaluate(() => window.__pwned), await page.$$eval("img[src='x']", (els) => els.length)];

if (!process.env.QLM_TEST_TLS_DIR) {
  // Outside: the same file again, inside a network and mount namespace of its own.
  test("the mail server pages in a namespace of their own", { timeout: SUITE_MS }, async () => {
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(OWN_NETNS_TLS, [process.execPath, "--test", fileURLToPath(import.meta.url)], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const code = await new Promise((r) => child.on("exit", (c, signal) => r(c ?? signal)));
    assert.equal(code, 0, out);
  });
} else {
  useSettingsHarness();
  describe("Settings › Email and Calendar against real mail and calendar servers", { timeout: SUITE_MS }, () => {
    const google = fakeGoogle();
    let googleUrl;
    let dovecot;
    before(async () => {
      googleUrl = await google.listen();
      const oauth = `${process.env.QLM_TEST_TLS_DIR}/oauth2.conf`;
      const { writeFile } = await import("node:fs/promises");
      await writeFile(oauth, `introspection_mode = post\nintrospection_url = ${googleUrl}/introspect\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n`);
      dovecot = await startDovecot({ extra: `passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = ${oauth}\n}\n` });
    });
    after(async () => (await dovecot?.stop(), await google.close()));
    const googleEnv = () => ({ QLM_BASE_GOOGLE_AUTH: `${googleUrl}/auth`, QLM_BASE_GOOGLE_TOKEN: `${googleUrl}/token`, QLM_BASE_GOOGLE_API: googleUrl });

    test("an account tested with its password, signed in through Google and tested over XOAUTH2; an automation fires on a delivered message", async () => {
      dovecot.deliver(`From: Bea <bea@example.org>\r\nSubject: Tax papers ${HOSTILE}\r\n\r\nPlease file them.\r\n`);
      const desk = await node({ env: googleEnv() });
      const page = await open(desk.url);
      await openSettings(page);
      await goTo(page, "Email");
      await page.click('#dlg-settings button:text-is("Add account")');
      await page.waitForSelector(`${dialog}[open][data-kind="email"]`);
      await page.fill(field("Name"), "Work");
      await page.fill(field("Email address"), "maya@example.org");
      await page.click(`${dialog} summary:text-is("Advanced (mail servers)")`);
      await page.fill(field("Incoming (IMAP) server"), "localhost");
      await page.fill(field("Port"), String(dovecot.port));
      await page.fill(field("Login user (usually the address)"), MAIL_USER);
      await page.fill(field("Password or app password"), "not the password");
      await page.click(`${dialog} button:text-is("Test these settings")`);
      await page.waitForSelector(`${dialog} .mail-said.bad`);
      await page.fill(field("Password or app password"), MAIL_PASSWORD);
      await page.click(`${dialog} button:text-is("Test these settings")`);
      await page.waitForSelector(`${dialog} .mail-said:not(.bad):text-is("The mail server answered and the sign-in worked.")`);
      await page.click(`${dialog} .dlg-buttons .own`);
      await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
      const [account] = await waitFor(async () => {
        const listed = await getJson(desk.url, "/api/email");
        return listed.length ? listed : null;
      }, "the saved account");
      const row = `#dlg-settings .mail-row[data-id="${account.id}"]`;
      await page.waitForSelector(row);

      // The server's answer, a subject holding markup, is shown as text.
      await page.click(`${row} button:text-is("Test")`);
      const latest = await answered(page, `${row} .mail-result`, "Connecting…");
      assert.match(latest, /^Connected\./);
      assert.ok(latest.includes(`Tax papers ${HOSTILE}`), latest);
      assert.deepEqual(await pwned(page), [undefined, 0]);
      await shoot(page, "settings-email-dovecot");

      // Signed in through Google: the mailbox is then reached with an access token over XOAUTH2.
      await page.click('#dlg-settings summary:text-is("Advanced: Google sign-in (for Gmail without app passwords)")');
      await page.fill(paneField("Google client id"), "1234-abc.apps.googleusercontent.com");
      await page.fill(paneField("OAuth client secret"), "client-secret-9911");
      await page.click('#dlg-settings button:text-is("Save Google client")');
      await page.waitForSelector('.toast:has-text("The Google sign-in details are saved.")');
      const said = await signInThroughGoogle(page, () => page.click(`${row} button:text-is("Sign in with Google")`));
      assert.equal(said, `Mailbox ${account.id} is connected through Google. You can close this tab and go back to Quillmere.`);
      await goTo(page, "Calendar");
      await goTo(page, "Email");
      await page.waitForSelector(`${row}:has-text("GOOGLE SIGN-IN")`);
      await page.evaluate((b) => (document.querySelector(b).textContent = ""), `${row} .mail-result`);
      await page.click(`${row} button:text-is("Test")`);
      assert.match(await answered(page, `${row} .mail-result`, "Connecting…"), /^Connected\./);
      assert.ok(google.asked.some((r) => r.path === "/introspect" && r.body.includes("imap-token")), "dovecot checked the node's access token");

      // "An email arrives" for the account: the message in the inbox starts the agent's chat.
      await newMailAutomation(page, "Mail in");
      assert.equal(await page.inputValue(field("Email account")), account.id);
      await page.fill(field("What the agent should do"), "Sort {{subject}}.");
      await page.click(`${dialog} .dlg-buttons .own`);
      await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
      const fired = await waitFor(async () => {
        for (const chat of await getJson(desk.url, "/api/sessions")) {
          const messages = JSON.stringify(await getJson(desk.url, `/api/sessions/${chat.id}/messages`));
          if (messages.includes("Sort Tax papers")) return chat;
        }
        return null;
      }, "the automation's chat");
      assert.ok(fired.id);
      assert.deepEqual(await pwned(page), [undefined, 0]);
      assert.deepEqual(page.errors, []);
    });

    test("a CalDAV calendar on radicale and a Google calendar added and tested; an entry's title shown as text", async () => {
      const radicale = await startRadicale();
      try {
        await radicale.add("piano", "Piano lesson", new Date(Date.now() + 86400000));
        const desk = await node({ env: googleEnv() });
        assert.equal((await post(desk.url, "/api/oauth/google/config", { client_id: "cid", client_secret: "cs" })).status, 200);
        const page = await open(desk.url);
        await openSettings(page);
        await goTo(page, "Calendar");
        await page.selectOption(paneField("Kind"), "caldav");
        await page.fill(paneField("Name"), "Home");
        await page.fill(paneField("Calendar address"), radicale.url);
        await page.fill(paneField("User name"), "maya");
        await page.fill(paneField("Password"), "right");
        await page.click('#dlg-settings button:text-is("Save calendar")');
        await page.waitForSelector('.toast:has-text("The calendar is saved. Press Test to check it.")');
        const home = '#dlg-settings .cal-card[data-id="home"]';
        await page.click(`${home} button:text-is("Test")`);
        const read = await answered(page, `${home} .cal-result`, "Reading the next seven days…");
        assert.match(read, /^Connected\.1 entry in the next seven days\./);
        assert.match(read, /Piano lesson/);

        // A Google calendar: saving it starts the sign-in; then it reads the Calendar API.
        await page.selectOption(paneField("Kind"), "google");
        await page.fill(paneField("Name"), "Family");
        const said = await signInThroughGoogle(page, () => page.click('#dlg-settings button:text-is("Save calendar")'));
        assert.equal(said, "Your Google Calendar is connected. You can close this tab and go back to Quillmere.");
        await goTo(page, "Email");
        await goTo(page, "Calendar");
        const family = '#dlg-settings .cal-card[data-id="family"]';
        await page.waitForSelector(`${family}:has-text("GOOGLE · SIGNED IN")`);
        await page.click(`${family} button:text-is("Test")`);
        const entries = await answered(page, `${family} .cal-result`, "Reading the next seven days…");
        assert.match(entries, /^Connected\.1 entry in the next seven days\./);
        assert.ok(entries.includes(`Dentist ${HOSTILE}`), entries);
        assert.ok(google.asked.some((r) => r.path.startsWith("/calendar/v3/") && r.authorization === "Bearer calendar-token"));
        await shoot(page, "settings-calendar-servers");
        assert.deepEqual(await pwned(page), [undefined, 0]);
        assert.deepEqual(page.errors, []);
      } finally {
        await radicale.stop();
      }
    });
  });
}
