// The chat screens worked in headless Chromium against a stand-in for the chat, agent and model
// routes that speaks the node's answers, for the states the real node reaches only slowly, and the
// screenshots of the finished screens.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { holdRoute, launch, openPage, settle, SUITE_MS } from "./support/browser.mjs";
import { holdReplies, startStandIn, standInState } from "./support/stand_in_node.mjs";

const SHOTS = process.env.QLM_SCREENSHOTS || fileURLToPath(new URL("../../build/debug/e2e-screenshots/", import.meta.url));

let browser;
before(async () => {
  browser = await launch();
});
after(async () => browser?.close());

async function standIn(t, change) {
  const state = standInState();
  change?.(state);
  const s = await startStandIn({ state });
  t.after(() => s.close());
  return s;
}

const lastReplyText = (page) => page.evaluate(() => [...document.querySelectorAll(".msg.assistant .bubble")].map((b) => b.textContent).join(" | "));

describe("chat screens", { timeout: SUITE_MS }, () => {
  test("home shows the agents; choosing one opens its chats and the header", async (t) => {
    const s = await standIn(t);
    const page = await openPage(browser, s.url);
    await page.waitForSelector(".agent-card[data-slug]");
    assert.deepEqual(await page.$$eval(".agent-card[data-slug] .ac-name", (els) => els.map((e) => e.textContent)), ["Ada", "Bram", "Cleo"]);
    await page.click('.agent-card[data-slug="ada"]');
    await page.waitForSelector("#chat-list .sb-row");
    assert.equal(await page.textContent("#chat-list .sb-row .row-title"), "Reading list for spring");
    assert.equal(await page.textContent("#as-name"), "Ada");
    assert.equal(await page.textContent("#head-sub"), "Research assistant");
    assert.match(await page.textContent(".chat-empty"), /Say something to Ada\.Ada can use files, clock and calendar, web browsing\./);
    assert.equal(await page.evaluate(() => location.hash), "#/a/ada");
    await page.click("#chat-list .sb-row");
    await page.waitForSelector(".msg.assistant");
    await page.goBack();
    await page.waitForSelector(".chat-empty");
    await page.goBack();
    await page.waitForSelector("#view-home:not([hidden])");
    await page.goForward();
    await page.waitForSelector(".chat-empty");
    assert.deepEqual(page.errors, []);
  });

  test("the model menu lists the models by service, and a choice before the first message makes the chat", async (t) => {
    const s = await standIn(t);
    const page = await openPage(browser, s.url + "#/a/bram");
    await page.waitForSelector("#head-model .mm-btn");
    assert.equal(await page.textContent("#head-model .mm-name"), "Fake Chat 1");
    assert.equal(await page.textContent("#loc-badge .long"), "CLOUD");
    await page.click("#head-model .mm-btn");
    const sections = await page.$$eval(".mm-list .mm-sec > .mm-head", (els) => els.map((e) => e.textContent));
    assert.deepEqual(sections, ["On this computer · private1", "Cloud models2", "Fake Cloud2"]);
    // Only the section with the chosen model starts open.
    assert.deepEqual(await page.$$eval(".mm-list .mm-head", (els) => els.map((e) => e.getAttribute("aria-expanded") === "true")), [false, true, true]);
    await page.click(".mm-sec > .mm-head:has-text('On this computer')");
    await page.click(".mm-opt:has-text('Qwen 2.5 7b Instruct')");
    assert.equal(await page.textContent("#loc-badge .long"), "LOCAL");
    await page.fill("#input", "Hello");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/"));
    assert.deepEqual(s.state.sessions[0].model, { provider: "local", model: "qwen-2-5-7b-instruct" });
    assert.deepEqual(page.errors, []);
  });

  test("a message gets its answer piece by piece with a tool card between two bubbles", async (t) => {
    const s = await standIn(t);
    // The reply stops after its first piece, and again once its tool is called.
    const releaseText = holdReplies(s.state, 0);
    const releaseTool = holdReplies(s.state, 2);
    t.after(() => (releaseText(), releaseTool()));
    const page = await openPage(browser, s.url + "#/a/ada");
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "What lakes are in my notes?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".msg.assistant .bubble")?.textContent.trim() === "Let me look");
    assert.ok(await page.$(".msg.assistant .caret"), "a caret shows while the reply is written");
    releaseText();
    await page.waitForSelector(".tool-card.running");
    assert.match(await page.textContent(".msg.assistant .bubble"), /^Let me look at your notes first\.\s*$/);
    releaseTool();
    await page.waitForSelector(".tool-card.done");
    await page.waitForSelector(".msg.assistant .msg-foot:has-text('about 18 words')");
    assert.equal(await page.$(".msg .caret"), null);
    assert.equal(await page.textContent(".tool-card .tc-name"), "Read a file");
    const bubbles = await page.$$eval(".msg.assistant .bubble:not([hidden])", (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(bubbles, ["Let me look at your notes first.", "Your notes name Windermere and Coniston. Both are in the Lake District."]);
    assert.equal(await page.textContent("#chat-list .sb-row.active .row-title"), "What lakes are in my notes?");
    assert.deepEqual(page.errors, []);
  });

  test("the chat is there after a reload, and a second page sees the live text", async (t) => {
    const s = await standIn(t);
    const release = holdReplies(s.state);
    t.after(release);
    const page = await openPage(browser, s.url + "#/a/ada");
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "Tell me about lakes");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/"));
    const hash = await page.evaluate(() => location.hash);
    const second = await openPage(browser, s.url + hash);
    await second.waitForSelector(".msg.live .caret", { state: "attached" });
    assert.match(await second.textContent(".msg.live .bubble"), /Let me look/);
    release();
    await page.waitForSelector(".msg.assistant .msg-foot:has-text('about 18 words')");
    await second.waitForFunction(() => !document.querySelector(".msg.live") && document.querySelectorAll(".tool-card.done").length === 1);
    await page.reload();
    await page.waitForSelector(".tool-card.done");
    assert.match(await lastReplyText(page), /Lake District/);
    assert.equal(await page.textContent("#head-title-text"), "Tell me about lakes");
    assert.deepEqual([...page.errors, ...second.errors], []);
  });

  test("a chat is renamed with Enter, another agent is invited to it, and it is deleted", async (t) => {
    const s = await standIn(t);
    const page = await openPage(browser, s.url + "#/c/s-old");
    await page.waitForSelector(".msg.assistant");
    await page.click("#head-title");
    await page.fill("#dlg-ask .field-input", "Lakes to read about");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#head-title-text").textContent === "Lakes to read about");
    assert.equal(s.state.sessions[0].title, "Lakes to read about");
    await page.click("#people-row .chip-btn");
    await page.check('#dlg-info input[value="bram"]');
    await page.click('#dlg-info button:has-text("Save")');
    await page.waitForSelector(".toast:has-text('2 agents are in this chat.')");
    assert.deepEqual(s.state.participants["s-old"], ["bram"]);
    assert.ok(await page.isVisible("#addr-wrap"), "the addressing picker shows with two agents");
    assert.deepEqual(await page.$$eval("#addr-select option", (els) => els.map((e) => e.textContent)), ["Ada", "Bram"]);
    await page.click("#more-btn");
    await page.click('#more-menu .menu-item:has-text("Delete chat")');
    await page.click('#dlg-ask button[data-role="ok"]');
    await page.waitForSelector(".toast:has-text('Chat deleted.')");
    assert.equal(await page.evaluate(() => location.hash), "#/a/ada");
    assert.deepEqual(s.state.sessions, []);
    assert.deepEqual(page.errors, []);
  });

  test("each question gets its own answer, also when the next is asked while its window fades", async (t) => {
    const s = await standIn(t);
    const page = await openPage(browser, s.url, { prepare: (context) => context.clock.install() });
    t.after(() => page.context().close());
    await page.waitForSelector(".agent-card[data-slug]");
    // The page's clock stands still, so a window that fades stays open until the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await page.evaluate(async () => {
      const { ask } = await import("/js/ui/windows.js");
      window.__answers = [];
      window.__ask = (name, options) => void ask(options).then((answer) => window.__answers.push([name, answer]));
    });
    // The answers given so far, once there are `count` of them.
    const answers = async (count) => {
      await page.waitForFunction((n) => window.__answers.length >= n, count);
      return page.evaluate(() => window.__answers);
    };
    const ask = (name, options) => page.evaluate(([n, o]) => window.__ask(n, o), [name, options]);
    const fading = "#dlg-ask[open].closing";
    const showing = (title) => page.waitForSelector(`#dlg-ask[open]:not(.closing) .dlg-title:text-is("${title}")`);

    await ask("named", { title: "Name it", label: "Name" });
    await showing("Name it");
    await page.fill("#dlg-ask .field-input", "Lakes");
    await page.click('#dlg-ask button[data-role="ok"]');
    await page.waitForSelector(fading);
    await ask("sure", { title: "Sure?" });
    await showing("Sure?");
    assert.deepEqual(await answers(1), [["named", "Lakes"]], "the faded question kept its own answer");

    // Cancelled, the window takes no OK while it fades.
    await page.click('#dlg-ask button[data-role="cancel"]');
    await page.waitForSelector(fading);
    await page.click('#dlg-ask button[data-role="ok"]');
    await page.clock.runFor(1000);
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
    assert.deepEqual(await answers(2), [["named", "Lakes"], ["sure", null]]);

    // A question still waiting when the next comes ends unanswered.
    await ask("first", { title: "First" });
    await showing("First");
    await ask("second", { title: "Second" });
    await showing("Second");
    await page.click('#dlg-ask button[data-role="ok"]');
    await page.clock.runFor(1000);
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
    assert.deepEqual((await answers(4)).slice(2), [["first", null], ["second", true]]);
    assert.deepEqual(page.errors, []);
  });

  test("the Agents page chosen while the page still loads stays, and the last agent does not open over it", async (t) => {
    const s = await standIn(t);
    // The last agent chosen on this page, and the account's answer held: the page is still loading.
    let account;
    const page = await openPage(browser, s.url, {
      prepare: async (context) => {
        await context.addInitScript(() => localStorage.setItem("qlm.agent", "ada"));
        account = await holdRoute(context, "/api/account");
      },
    });
    t.after(() => page.context().close());
    await account.asked;
    await page.waitForSelector(".agent-card[data-slug]");
    await page.click("#agent-switch");
    await page.click('.menu-item:has-text("Agents page")');
    await page.$eval(".agent-card[data-slug]", (card) => (card.__old = true));
    account.release();
    // With the account read, the page draws the cards again and, in the same step, opens the
    // last agent if it is to open at all: that would first show in the address.
    await page.waitForFunction(() => !document.querySelector(".agent-card[data-slug]")?.__old);
    await account.done();
    assert.doesNotMatch(await page.evaluate(() => location.hash), /^#\/a\//);
    assert.ok(await page.isVisible("#view-home"), "the Agents page stays");
    assert.equal(await page.textContent("#as-name"), "Choose an agent");
    assert.deepEqual(page.errors, []);
  });

  test("a chat whose computer is away says so, with the ways on", async (t) => {
    const s = await standIn(t);
    s.state.away = { error: "This chat lives on **Attic**, which is off.", away: true, home: "n-attic", home_name: "Attic", local_only: false, here_name: "Studio desk" };
    const page = await openPage(browser, s.url + "#/c/s-old");
    await page.waitForSelector(".msg.assistant");
    await page.fill("#input", "Still there?");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".notice-card");
    assert.equal((await page.textContent(".notice-card .md")).trim(), "This chat lives on Attic, which is off.");
    assert.deepEqual(await page.$$eval(".notice-card button", (els) => els.map((e) => e.textContent)), ["Carry on here with Studio desk's folders", "Pick a model on this device"]);
    s.state.away.local_only = true;
    await page.fill("#input", "And now?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".notice-card").length === 2);
    assert.equal(await page.$$eval(".notice-card", (els) => els[1].querySelectorAll("button").length), 0);
    assert.deepEqual(page.errors, []);
  });

  test("a node without the routes gets the shell and a sentence, not a crash", async (t) => {
    const s = await startStandIn({ withoutRoutes: true });
    t.after(() => s.close());
    const page = await openPage(browser, s.url);
    await page.waitForSelector("#agent-grid .problem");
    assert.equal((await page.textContent("#agent-grid .problem > div")).trim(), "The app on this device is not answering: Its answer to /api/node is not what this page reads.");
    assert.equal(await page.getAttribute("#node-dot", "class"), "dot bad");
    assert.ok(await page.isVisible("#agent-switch"));
    assert.deepEqual(page.errors, []);
  });

  test("a failed send reads as a friendly sentence in the reply", async (t) => {
    const s = await standIn(t);
    const page = await openPage(browser, s.url + "#/c/s-old");
    await page.waitForSelector(".msg.assistant");
    s.state.messages["s-old"] = null;
    await page.fill("#input", "Are you there?");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.error");
    assert.equal((await page.textContent(".msg.error .bubble")).trim(), "Error: No such session.");
    await s.close();
    await page.evaluate(() => document.querySelector("#input").focus());
    await page.fill("#input", "And now?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".msg.error").length === 2);
    assert.equal((await page.textContent(".msg.error:last-of-type .bubble")).trim(), "Error: The app on this computer is not answering. If it was just started, wait a moment and try again.");
    assert.deepEqual(page.errors, []);
  });

  test("screenshots at 1280x800 and 390x844, light and dark", async (t) => {
    const s = await standIn(t, (state) => (state.replyDelayMs = 20));
    await mkdir(SHOTS, { recursive: true });
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      for (const look of ["dark", "light"]) {
        const page = await openPage(browser, s.url, { width, height, look });
        await page.waitForSelector(".agent-card.new");
        await settle(page);
        await page.screenshot({ path: join(SHOTS, `home-${width}x${height}-${look}.png`) });
        await page.goto(s.url + "#/c/s-old");
        await page.waitForSelector(".msg.assistant");
        await page.fill("#input", "What lakes are in my notes?");
        await page.keyboard.press("Enter");
        await page.waitForSelector(".msg.assistant .msg-foot:has-text('about 18 words')");
        await settle(page);
        await page.screenshot({ path: join(SHOTS, `chat-${width}x${height}-${look}.png`) });
        if (width === 1280) {
          await page.click("#head-model .mm-btn");
          await settle(page);
          await page.screenshot({ path: join(SHOTS, `model-menu-${width}x${height}-${look}.png`) });
          await page.keyboard.press("Escape");
        }
        assert.deepEqual(page.errors, [], `${width} ${look}`);
        await page.context().close();
      }
    }
  });
});
