// What the settings say is true, and nothing covers what a person reads or presses, driven by the
// keyboard in headless Chromium against the real node: desktop control on a node without a
// screen, the version line with and without an answer from the download service, and, as a
// phone, the help button beside a chat's end and the agent editor's lists; a cloud service's test
// result cleared by a changed key; and, wide and as a phone, the chat header's model menu by
// keyboard, the meter's words and the notices clear of the help button.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { SUITE_MS } from "./support/browser.mjs";
import { startDownloadService } from "./support/download_service.mjs";
import { keyToSettings, tabTo } from "./support/keyboard.mjs";
import { join } from "node:path";
import { settle } from "./support/browser.mjs";
import { SHOTS, fakes, node, open, shoot, useSettingsHarness } from "./support/settings_page.mjs";

useSettingsHarness();

const pane = "#dlg-settings .set-pane";
// The page's own update check, forced a few seconds after it opens, has had its answer or none.
const checked = (page) => page.waitForFunction(() => localStorage.getItem("qlm.updatelooked") || localStorage.getItem("qlm.updatefailed"));
// About's update line, once drawn.
const aboutLine = async (page) => (await page.waitForSelector("#about-update:not(:empty)")).textContent();
const form = "#dlg-set-form";
const field = (label) => `${form} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;

// Waits until the focus is on what `selector` matches; a wait that ends first says where it is.
async function focusOn(page, selector) {
  try {
    await page.waitForFunction((s) => document.activeElement?.matches(s), selector);
  } catch (e) {
    const where = await page.evaluate(() => (document.activeElement === document.body ? "the page's body" : document.activeElement?.outerHTML.slice(0, 80)));
    assert.fail(`the focus is on ${where}, not ${selector} (${e.message.split("\n")[0]})`);
  }
}

// The notices that overlap the round help button, by their words.
const overHelp = (page) =>
  page.evaluate(() => {
    const help = document.getElementById("help-fab").getBoundingClientRect();
    return [...document.querySelectorAll("#toasts .toast")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return help.left < r.right && r.left < help.right && help.top < r.bottom && r.top < help.bottom;
      })
      .map((el) => el.textContent);
  });

// Three notices at once, as the page's own notice function shows them.
const threeNotices = (page) =>
  page.evaluate(async () => {
    const { toast } = await import(new URL("js/ui/notices.js", location.href).href);
    for (const n of [1, 2, 3]) toast(`Notice ${n} of three, long enough to take the width a notice takes.`);
  });

const versionFact = (page) => page.$eval(pane, (p) => [...p.querySelectorAll(".set-fact")].find((f) => f.querySelector("dt")?.textContent === "Version")?.querySelector("dd")?.textContent);

describe("true lines in the settings", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;
  let version = "";

  test("a node without a screen says desktop control has none, never READY", async () => {
    desk ??= await node();
    version = (await (await fetch(new URL("/api/node", desk.url))).json()).version;
    page = await open(desk.url);
    await keyToSettings(page, "desktop", "Tools");
    const card = `${pane} .set-card[data-group="desktop"]`;
    assert.equal(await page.textContent(`${card} .badge`), "NO SCREEN HERE");
    assert.match(await page.textContent(`${card} .faint`), /^This computer runs without a screen, so there is nothing here for an agent to see or control\./);
    assert.deepEqual(page.errors, []);
  });

  test("when the update check got no answer, neither Display & install nor About says up to date", async () => {
    await checked(page);
    assert.ok(await page.evaluate(() => localStorage.getItem("qlm.updatefailed")), "the fake account service serves no version file");
    await keyToSettings(page, "install", "Display & install");
    assert.equal(await versionFact(page), `${version} · no update check could be made`);
    await shoot(page, "settings-display-no-check");
    await keyToSettings(page, "about", "About");
    assert.equal(await aboutLine(page), `This is version ${version}. No update check could be made, so a newer one may be out.`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("when the download service answered, the version line says up to date and when it looked", async () => {
    const service = await startDownloadService(fakes.service);
    const served = await node({ service, nodeId: "e2e-served" });
    try {
      const seen = await open(served.url);
      await checked(seen);
      await keyToSettings(seen, "install", "Display & install");
      assert.equal(await versionFact(seen), `${version} · up to date (checked just now)`);
      await keyToSettings(seen, "about", "About");
      assert.equal(await aboutLine(seen), `You have the latest version (${version}).`);
      assert.deepEqual(seen.errors, []);
      await seen.context().close();
    } finally {
      await served.stop();
      await service.stop();
    }
  });

  test("as a phone, a chat's last reply and its buttons scroll clear of the help button", async () => {
    desk ??= await node();
    const phone = await open(desk.url, { width: 390, height: 844 });
    await phone.goto(new URL("#/a/ada", desk.url).href);
    await phone.waitForSelector("#new-chat");
    await tabTo(phone, "#input");
    // Enough of a chat to fill the screen, so that its end meets the bottom.
    for (let n = 1; n <= 4; n++) {
      await phone.keyboard.type(`How is the lake, take ${n}?`);
      await phone.keyboard.press("Enter");
      await phone.waitForFunction((count) => document.querySelectorAll(".msg.assistant .msg-foot button").length && document.querySelectorAll(".msg.assistant .msg-foot").length >= count && !document.querySelector("#send-btn")?.disabled, n);
    }
    assert.ok(await phone.$eval("#messages", (m) => m.scrollHeight > m.clientHeight), "the chat fills the screen");
    await phone.$eval("#messages", (m) => (m.scrollTop = m.scrollHeight));
    const covered = await phone.evaluate(() => {
      const help = document.getElementById("help-fab").getBoundingClientRect();
      return [...document.querySelectorAll("#messages .msg button, #messages .msg .bubble, #messages .msg-foot")]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width && help.left < r.right && r.left < help.right && help.top < r.bottom && r.top < help.bottom;
        })
        .map((el) => el.getAttribute("aria-label") || el.textContent.trim().slice(0, 40));
    });
    assert.deepEqual(covered, []);
    await shoot(phone, "chat-end-help");
    assert.deepEqual(phone.errors, []);
    await phone.context().close();
  });

  test("a changed key clears a failed test's words", async () => {
    desk ??= await node();
    const wide = await open(desk.url);
    await keyToSettings(wide, "models", "Your models");
    await wide.click('#dlg-settings button:text-is("Add a cloud service")');
    await wide.selectOption(field("Service"), "custom");
    await wide.fill(field("API key"), "sk-refused");
    await wide.fill(field("Address"), "http://127.0.0.1:9/v1");
    await wide.click(`${form} button:text-is("Test")`);
    await wide.waitForSelector(`${form} .test-line:has-text("NOT WORKING")`);
    await wide.focus(field("API key"));
    await wide.keyboard.press("End");
    await wide.keyboard.type("2");
    assert.equal(await wide.textContent(`${form} .test-line`), "", "the refused key's result is gone once another key is typed");
    await wide.click(`${form} [data-role="cancel"]`);
    assert.deepEqual(wide.errors, []);
    await wide.context().close();
  });

  for (const [width, height] of [[1280, 800], [390, 844]]) {
    test(`at ${width}x${height}: the model menu by keyboard, the meter's words and the notices clear of the help button`, async () => {
      desk ??= await node();
      const page = await open(desk.url, { width, height });
      await page.waitForSelector(".agent-card[data-slug]");
      await threeNotices(page);
      await page.waitForFunction(() => document.querySelectorAll("#toasts .toast").length === 3);
      assert.deepEqual(await overHelp(page), [], "a notice covers the help button on the home screen");

      await page.goto(new URL("#/a/ada", desk.url).href);
      await page.waitForSelector("#new-chat");
      await tabTo(page, "#input");
      await page.keyboard.type("How is the lake?");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".msg.assistant .msg-foot button");
      // The meter names what is full, on screen when there is room and always in its name.
      const meter = await page.waitForSelector("#ctx-meter:not([hidden])");
      assert.match(await meter.getAttribute("aria-label"), /^Context \d+% full\. /);
      if (width > 820) assert.match(await page.textContent("#ctx-meter .ctx-text"), /^Context \d+% full$/);
      await threeNotices(page);
      await page.waitForFunction(() => [...document.querySelectorAll("#toasts .toast")].every((t) => !t.classList.contains("leaving")) && document.querySelectorAll("#toasts .toast").length === 3);
      assert.deepEqual(await overHelp(page), [], "a notice covers the help button in a chat");
      for (const x of await page.$$("#toasts .toast .x")) await x.click().catch(() => {});

      // The header's model menu: a named menu of radio items, moved through by the arrows; Escape
      // closes it onto its button, Enter on an item chooses it and leaves the focus on the button.
      const button = "#head-model .mm-btn";
      await tabTo(page, button);
      await page.keyboard.press("Enter");
      // Named by its button, which says what it chooses.
      const menuName = await (await page.waitForSelector('.mm-list [role="menu"][aria-labelledby]')).evaluate((m) => document.getElementById(m.getAttribute("aria-labelledby"))?.getAttribute("aria-label"));
      assert.match(menuName ?? "", /^Model for this chat: /);
      assert.equal(await page.getAttribute(button, "aria-expanded"), "true");
      await focusOn(page, '.mm-list [role="menuitemradio"][aria-checked="true"]');
      await page.keyboard.press("Escape");
      await page.waitForSelector(".mm-list", { state: "detached" });
      await focusOn(page, button);
      assert.equal(await page.getAttribute(button, "aria-expanded"), "false");
      await page.keyboard.press("Enter");
      await focusOn(page, '.mm-list [role="menuitemradio"]');
      // The open menu in both looks, at this size (a change of size would close it).
      for (const look of ["light", "dark"]) {
        await page.evaluate((l) => document.documentElement.classList.toggle("light", l === "light"), look);
        await settle(page);
        await page.screenshot({ path: join(SHOTS, `chat-model-menu-${width}x${height}-${look}.png`) });
      }
      const moved = [];
      for (let i = 0; i < 12 && !(await page.evaluate(() => document.activeElement.textContent.startsWith("Fake Chat 2 Mini"))); i++) {
        await page.keyboard.press("ArrowDown");
        moved.push(await page.evaluate(() => `${document.activeElement.getAttribute("role")} ${document.activeElement.textContent}`));
      }
      assert.ok(moved.every((m) => /^menuitem/.test(m)), `the arrows stay on the menu's items: ${moved}`);
      assert.ok(await page.evaluate(() => document.activeElement.textContent.startsWith("Fake Chat 2 Mini")), `the arrows reach Fake Chat 2 Mini: ${moved}`);
      await page.keyboard.press("Enter");
      await page.waitForSelector(".mm-list", { state: "detached" });
      await page.waitForFunction(() => document.querySelector("#head-model .mm-name")?.textContent === "Fake Chat 2 Mini");
      await focusOn(page, button);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test("as a phone, the agent editor's lists show their whole choice", async () => {
    desk ??= await node();
    const phone = await open(desk.url, { width: 390, height: 844 });
    await phone.waitForSelector(".agent-card[data-slug]");
    await tabTo(phone, '.agent-card[data-slug="ada"] .ac-actions .btn');
    await phone.keyboard.press("Enter");
    await phone.waitForSelector("#dlg-agent[open]");
    await phone.waitForSelector("#agent-voice");
    // Each list is as wide as its row, and its choice takes as many lines in the list's own box
    // as it needs at that width, none of it cut off.
    for (const id of ["agent-locality", "agent-voice"]) {
      const box = await phone.$eval(`#${id}`, (s) => {
        const r = s.getBoundingClientRect();
        const style = getComputedStyle(s);
        const line = parseFloat(style.lineHeight) || 20;
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = style.font;
        const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const lines = Math.ceil(ctx.measureText(s.selectedOptions[0].textContent).width / room);
        const row = s.closest(".field").getBoundingClientRect();
        return { height: r.height, line, lines, right: r.right, width: document.documentElement.clientWidth, share: r.width / row.width };
      });
      assert.ok(box.share > 0.95, `#${id} takes ${Math.round(box.share * 100)}% of its row`);
      assert.ok(box.height >= box.lines * box.line, `#${id} is ${box.height} px high for ${box.lines} lines of ${box.line} px`);
      assert.ok(box.right <= box.width, `#${id} stays inside the screen`);
    }
    await shoot(phone, "agent-editor-phone-lists");
    assert.deepEqual(phone.errors, []);
    await phone.context().close();
  });
});
