// The settings window in headless Chromium against the real node signed in through the fake
// account service: the rail and its search, the guard against leaving typed changes, back and
// forward, late and slow pages, Recently deleted, the help note, the manual, About, the legal pages
// and the maker's text overrides. Requests off 127.0.0.1 are refused.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { SUITE_MS } from "./support/browser.mjs";
import { fakes, goTo, holdRoute, node, open, openSettings, paneText, shoot, shown, title, useSettingsHarness } from "./support/settings_page.mjs";

useSettingsHarness();

describe("the settings window", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;

  test("opens on Your models when wide; the rail marks the page; Find a setting finds and says when nothing matches", async () => {
    desk = await node();
    // The page's clock runs as the real one; a test moves it on where the page waits on time.
    page = await open(desk.url, { clock: true });
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent === "Your models");
    assert.equal(await page.textContent("#dlg-settings .set-rail-item.current"), "Your models");
    const rail = await page.$$eval("#dlg-settings .set-group-head", (els) => els.map((e) => e.textContent));
    assert.deepEqual(rail, ["Account", "Models", "Capabilities", "Team", "This computer", "Help"]);
    await page.fill("#dlg-settings .set-find input", "disk");
    assert.deepEqual(await page.$$eval("#dlg-settings .set-result", (els) => els.map((e) => e.textContent)), ["Storage"]);
    await page.fill("#dlg-settings .set-find input", "zebra");
    assert.equal(await page.textContent("#dlg-settings .set-results"), "Nothing matches. Try another word.");
    await page.fill("#dlg-settings .set-find input", "connection");
    assert.deepEqual(await page.$$eval("#dlg-settings .set-result", (els) => els.map((e) => e.textContent)), ["Advanced", "Connection details"]);
    await page.press("#dlg-settings .set-find input", "Enter");
    await shown(page, "Advanced");
    assert.equal(await page.textContent("#dlg-settings .set-rail-item.current"), "Advanced");
    assert.ok(await page.isHidden("#dlg-settings .set-results"));
    await page.click('#dlg-settings .set-link-card:has-text("Connection details")');
    await shown(page, "Connection details");
    // The sub-page keeps Advanced lit in the rail.
    assert.equal(await page.textContent("#dlg-settings .set-rail-item.current"), "Advanced");
    assert.match(await paneText(page), /No address was found yet\. Is this computer on a network\?/);
    assert.deepEqual(page.errors, []);
  });

  test("typed changes ask before leaving; No keeps the page and its text; back and forward walk the visit", async () => {
    await goTo(page, "Advanced");
    await page.fill('#dlg-settings input[aria-label="Summarise at"]', "45");
    await page.click('#dlg-settings .set-rail-item:text-is("Folders")');
    await page.waitForSelector("#dlg-ask[open]");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), "You typed changes in Advanced that are not saved. Leave without saving them?");
    await page.click('#dlg-ask [data-role="cancel"]');
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
    assert.equal(await title(page), "Advanced");
    assert.equal(await page.inputValue('#dlg-settings input[aria-label="Summarise at"]'), "45");
    await page.click('#dlg-settings .set-rail-item:text-is("Folders")');
    await page.waitForSelector("#dlg-ask[open]");
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent === "Folders");
    // The visit: Your models, Advanced, Connection details, Advanced, Folders.
    const back = '#dlg-settings [data-act="back"]';
    const forward = '#dlg-settings [data-act="forward"]';
    assert.ok(await page.isDisabled(forward));
    const walk = [];
    for (let i = 0; i < 4; i++) {
      await page.click(back);
      walk.push(await title(page));
    }
    assert.deepEqual(walk, ["Advanced", "Connection details", "Advanced", "Your models"]);
    assert.ok(await page.isDisabled(back));
    await page.click(forward);
    assert.equal(await title(page), "Advanced");
    // A page opened after going back drops what lay ahead.
    await goTo(page, "Manual");
    assert.ok(await page.isDisabled(forward));
    await page.click(back);
    assert.equal(await title(page), "Advanced");
    // Closed and opened again, it shows the last page.
    await page.click('#dlg-settings [data-act="close"]');
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    await openSettings(page);
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent === "Advanced");
  });

  test("Advanced shows its cards and the long-chat share as the node has it", async () => {
    await goTo(page, "Advanced");
    const node = await (await fetch(new URL("/api/node", desk.url))).json();
    assert.equal(await page.inputValue('#dlg-settings input[aria-label="Summarise at"]'), String(node.compact_at));
    assert.deepEqual(await page.$$eval("#dlg-settings .set-link-card .set-row-title", (els) => els.map((e) => e.textContent)), ["Connection details", "Background programs"]);
    await shoot(page, "settings-advanced");
  });

  test("a page that answers after the person moved on never replaces the new page, and a slow page writes its log line", async () => {
    await goTo(page, "Folders");
    const held = await holdRoute(page, "/api/trash");
    await page.click('#dlg-settings .set-rail-item:text-is("Recently deleted")');
    await held.asked;
    await page.waitForSelector('#dlg-settings .set-loading:text-is("Loading…")');
    // Past the slow mark by the page's own clock, then the person moves on, then the answer comes.
    await page.clock.runFor(2700);
    await goTo(page, "Folders");
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/trash");
    const noted = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/log");
    held.release();
    await answered;
    await held.done();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await title(page), "Folders");
    assert.equal(await page.getAttribute("#dlg-settings .set-inner", "data-page"), "folders");
    assert.doesNotMatch(await paneText(page), /deleted|Loading/);
    const logged = JSON.parse((await noted).postData());
    const seconds = /^Settings › Recently deleted took (\d+\.\d) s to show$/.exec(logged.line);
    assert.ok(seconds && Number(seconds[1]) >= 2.5, logged.line);
    assert.equal((await (await noted).response()).status(), 200);
  });

  test("Recently deleted restores an agent with its two chats", async () => {
    const api = (path, body) => fetch(new URL(path, desk.url), body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }).then((r) => r.json());
    for (const n of [1, 2]) {
      const chat = await api("/api/sessions", { agent: "bram", project: null });
      await api(`/api/sessions/${chat.id}/title`, { title: `Bram's plan ${n}` });
    }
    const bramChats = async () => (await api("/api/sessions")).filter((s) => s.agent === "bram").length;
    assert.equal(await bramChats(), 2);
    await api("/api/agents/bram/delete", {});
    assert.equal(await bramChats(), 0);
    await goTo(page, "Recently deleted");
    const row = '#dlg-settings .set-row:has(.set-row-title:text-is("Bram"))';
    await page.waitForSelector(row);
    assert.equal(await page.textContent(`${row} .badge`), "Agent");
    assert.match(await page.textContent(`${row} .muted`), /^Agent · deleted today · 30 days left/);
    await shoot(page, "settings-trash");
    await page.click(`${row} button:text-is("Restore")`);
    await page.waitForSelector('#dlg-settings .set-inner p.muted:text-is("Nothing deleted in the last 30 days.")');
    assert.ok((await api("/api/agents")).some((a) => a.slug === "bram"));
    assert.equal(await bramChats(), 2);
  });

  test("a help note recorded from the microphone reaches the account service with its recording and picture", async () => {
    await goTo(page, "Manual");
    await page.click('#dlg-settings [data-act="help"]');
    await page.waitForSelector("#dlg-help[open]");
    await page.waitForSelector("#dlg-help .help-shot");
    // Neither recording nor text is refused.
    await page.click('#dlg-help [data-act="send"]');
    assert.equal(await page.textContent("#dlg-help .si-error"), "Record or type what is wrong first.");
    await page.click("#dlg-help .help-record");
    await page.waitForFunction(() => /^Recording… 0:0[1-9]/.test(document.querySelector("#dlg-help .help-state").textContent));
    await page.click("#dlg-help .help-record");
    await page.waitForSelector("#dlg-help .help-result audio");
    assert.match(await page.textContent("#dlg-help .help-result p"), /^Recorded \d+ seconds\. Listen to it if you like, then press Send\.$/);
    await shoot(page, "settings-help");
    const before = (await fakes.service.requests("support")).length;
    await page.click('#dlg-help [data-act="send"]');
    await page.waitForSelector('.toast:has-text("Thank you. Your note is on its way")');
    const notes = await fakes.service.requests("support");
    assert.equal(notes.length, before + 1);
    const note = JSON.parse(notes.at(-1).body);
    assert.equal(note.page, "Settings › Manual");
    assert.match(note.audio, /^data:audio\/wav;base64,UklGR/);
    assert.match(note.picture, /^data:image\/jpeg;base64,/);
    assert.equal(note.text, "");
  });

  test("the manual in its section order, About, the legal pages and the maker's overrides", async () => {
    await goTo(page, "Manual");
    const toc = await page.$$eval("#dlg-settings .manual-toc a", (els) => els.map((e) => e.textContent));
    assert.equal(toc.length, 17);
    assert.deepEqual(toc.map((t) => Number(t.split(".")[0])), [...Array(17).keys()].map((i) => i + 1));
    assert.equal(toc[0], "1. What Quillmere is");
    assert.equal(toc[16], "17. When something does not work");
    assert.match(await page.textContent("#dlg-settings .manual p"), /^This manual covers Quillmere /);
    await page.click('#dlg-settings .manual-toc a:text-is("16. Updates")');
    await page.waitForFunction(() => {
      const h = document.querySelector("#manual-16").getBoundingClientRect();
      const pane = document.querySelector("#dlg-settings .set-pane");
      const box = pane.getBoundingClientRect();
      return pane.scrollTop > 0 && h.top >= box.top - 1 && h.bottom <= box.bottom;
    });
    await shoot(page, "settings-manual");
    await goTo(page, "About");
    const node = await (await fetch(new URL("/api/node", desk.url))).json();
    assert.equal(await page.textContent("#dlg-settings .about-version"), "v" + node.version);
    // The fake account service serves no version file, so the page's own check got no answer.
    await page.waitForSelector('#about-update:has-text("No update check could be made")');
    assert.equal(await page.textContent("#about-update"), `This is version ${node.version}. No update check could be made, so a newer one may be out.`);
    await shoot(page, "settings-about");
    await page.click('#dlg-settings [data-act="close"]');
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    for (const [hash, heading, version] of [["terms", "Terms of Use", "2026-11-15-2"], ["privacy", "Privacy Policy", "2026-11-22"], ["contact", "Contact", null]]) {
      await page.evaluate((x) => (location.hash = "#" + x), hash);
      await page.waitForSelector("#dlg-page[open] article.legal");
      assert.equal(await page.textContent("#dlg-page .dlg-title"), heading);
      assert.equal(await page.getAttribute("#dlg-page article.legal", "data-version"), version);
      if (hash === "terms") await shoot(page, "settings-legal");
      await page.click('#dlg-page [data-role="close"]');
      await page.waitForSelector("#dlg-page:not([open])", { state: "attached" });
    }
    // A link inside a fragment opens the other page in the same window.
    await page.evaluate(() => (location.hash = "#terms"));
    await page.waitForSelector('#dlg-page[open] article.legal[data-version="2026-11-15-2"]');
    await page.click('#dlg-page a:text-is("Contact")');
    await page.waitForSelector("#dlg-page[open] article.contact");
    await page.click('#dlg-page a:text-is("Privacy Policy")');
    await page.waitForSelector('#dlg-page[open] article.legal[data-version="2026-11-22"]');
    await page.click('#dlg-page [data-role="close"]');
    assert.deepEqual(page.errors, []);
  });

  test("the maker's overrides show as plain text, and a hostile one runs nothing", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await fakes.service.control("answer", { op: "content", body: JSON.stringify({ version: 3, items: { "app.home.hero": hostile, "app.about.tagline": "Agents that stay home.", "app.composer.placeholder": "Ask your team…", "app.about.blurb": "" } }) });
    const fresh = await open(desk.url);
    await fresh.waitForFunction((t) => document.querySelector(".hero-line").textContent === t, hostile);
    assert.equal(await fresh.getAttribute("#input", "placeholder"), "Ask your team…");
    await openSettings(fresh);
    await goTo(fresh, "About");
    assert.equal(await fresh.textContent("#dlg-settings .about-tagline"), "Agents that stay home.");
    // An empty override keeps the built-in words.
    assert.match(await fresh.textContent("#dlg-settings .about-blurb"), /^Quillmere runs agents/);
    assert.equal(await fresh.evaluate(() => window.__pwned), undefined);
    assert.equal(await fresh.$$eval("img[src='x']", (els) => els.length), 0);
    await fakes.service.control("answer", { op: "content", body: "" });
    await fresh.context().close();
  });

  test("no page reads null or undefined, at 1280x800 nor at 390x844", async () => {
    const said = [];
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      const p = await open(desk.url, { width, height });
      await openSettings(p);
      const keys = await p.$$eval("#dlg-settings .set-rail-item", (els) => els.map((e) => e.dataset.key));
      if (width > 820) keys.push("access", "engines");
      for (const key of keys) {
        // Each page is opened as the rail opens it, and read once its drawing has ended.
        const text = await p.evaluate(async (k) => {
          const { openSettings: show } = await import("/js/settings/window.js");
          await show(k);
          return document.querySelector("#dlg-settings .set-pane").textContent;
        }, key);
        assert.equal(await p.getAttribute("#dlg-settings .set-inner", "data-page"), key);
        // Text runs on from one element into the next, so a stray word has no word edges.
        const stray = text.match(/.{0,40}(null|undefined).{0,40}/);
        if (stray) said.push(`${key} at ${width}x${height}: ${stray[0]}`);
      }
      assert.deepEqual(p.errors, []);
      await p.context().close();
    }
    assert.deepEqual(said, []);
  });

  test("on a phone the rail shows alone and never offers Advanced or its sub-pages", async () => {
    const phone = await open(desk.url, { width: 390, height: 844 });
    await openSettings(phone);
    assert.ok(await phone.isVisible("#dlg-settings .set-rail"));
    assert.ok(await phone.isHidden("#dlg-settings .set-main"));
    const items = await phone.$$eval("#dlg-settings .set-rail-item", (els) => els.map((e) => e.textContent));
    assert.ok(items.includes("Folders") && !items.includes("Advanced"));
    for (const word of ["advanced", "connection", "background"]) {
      await phone.fill("#dlg-settings .set-find input", word);
      assert.equal(await phone.textContent("#dlg-settings .set-results"), "Nothing matches. Try another word.");
    }
    await phone.keyboard.press("Escape");
    assert.equal(await phone.inputValue("#dlg-settings .set-find input"), "");
    await shoot(phone, "settings-rail");
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.click('#dlg-settings .set-rail-item:text-is("Folders")');
    await phone.waitForSelector("#dlg-settings .set-main:visible");
    assert.ok(await phone.isHidden("#dlg-settings .set-rail"));
    await phone.click('#dlg-settings [data-act="rail"]');
    await phone.waitForSelector("#dlg-settings .set-rail:visible");
    // Every rail entry is reached by keyboard.
    await phone.focus("#dlg-settings .set-find input");
    await phone.keyboard.press("Tab");
    assert.equal(await phone.evaluate(() => document.activeElement.textContent), items[0]);
    await phone.context().close();
  });
});

