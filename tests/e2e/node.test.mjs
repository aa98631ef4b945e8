// The interface served by the real node: `quillmere --headless` on a temporary data folder with a
// fake OpenAI-compatible provider, worked in headless Chromium as a person would.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromiumPath, launch, openPage } from "./support/browser.mjs";
import { startFakeOpenAI, FAKE_INTRO, FAKE_MODELS, FAKE_REPLY } from "./support/fake_openai.mjs";
import { hasRoute, PROGRAM, startNode } from "./support/node_process.mjs";

let node = null;
let provider = null;
let browser = null;
const skip = chromiumPath ? false : "Chromium is not installed (tools/setup installs it)";
const SHOTS = process.env.QLM_SCREENSHOTS || fileURLToPath(new URL("../../build/debug/e2e-screenshots/", import.meta.url));

// The agents of the test computer, made as the page's editor makes them.
const AGENTS = [
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:files", "builtin:time"], summary: "Finds, reads and sums up what you need." }, prompt: "Be kind and brief." },
  { slug: "bram", spec: { name: "Bram", role: "Developer who writes and reviews code", tools: ["builtin:files"] } },
];

async function makeAgents() {
  for (const agent of AGENTS) {
    const r = await fetch(new URL("/api/agents", node.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(agent) });
    assert.equal(r.status, 200, await r.text());
  }
}

// A node that does not start, or a route that is not on it, fails every test.
before(async () => {
  if (skip) return;
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  node = await startNode({ providerUrl: provider.url });
  assert.equal(node.notServing, undefined);
  for (const path of ["/api/node", "/api/agents", "/api/models", "/api/sessions", "/api/account"]) assert.ok(await hasRoute(node.url, path), `the node answers ${path} with JSON`);
  provider.toolInput = { path: join(node.shared, "lakes.md") };
  await makeAgents();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop?.();
  await provider?.close();
});

describe("the page from the node", { skip, timeout: 60000 }, () => {
  test("loads with its fonts and styles", async () => {
    const page = await openPage(browser, node.url);
    await page.waitForSelector("#sidebar");
    const look = await page.evaluate(async () => {
      await document.fonts.ready;
      const families = ["Inter", "Orbitron", "JetBrains Mono"];
      await Promise.all(families.map((f) => document.fonts.load(`16px "${f}"`)));
      return {
        fonts: families.map((f) => document.fonts.check(`16px "${f}"`)),
        loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")),
        background: getComputedStyle(document.body).backgroundColor,
        accent: getComputedStyle(document.documentElement).getPropertyValue("--primary").trim(),
        body: getComputedStyle(document.body).fontFamily,
      };
    });
    for (const family of ["Inter", "Orbitron", "JetBrains Mono"]) assert.ok(look.loaded.includes(family), `${family} loaded from /fonts/`);
    assert.match(look.body, /^Inter/);
    assert.match(look.accent, /^(var\(--h-sky\)|203) 82% 56%$/);
    assert.notEqual(look.background, "rgba(0, 0, 0, 0)");
    for (const path of ["vendor/marked.js", "vendor/purify.js", "brand/qlm-logo-full.png", "manifest.json"]) {
      const r = await fetch(new URL(path, node.url));
      assert.equal(r.status, 200, path);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// The reply is whole once its last piece shows and the caret is gone.
const replied = (page) =>
  page.waitForFunction((text) => {
    const texts = [...document.querySelectorAll(".msg.assistant .bubble")].map((b) => b.textContent);
    return texts.at(-1)?.includes(text) && !document.querySelector(".msg .caret");
  }, FAKE_REPLY.join(""));
const bubbles = (page) => page.$$eval(".msg.assistant .bubble:not([hidden])", (els) => els.map((e) => e.textContent.trim()));

describe("talking to an agent through the node", { skip, timeout: 120000 }, () => {
  test("the home screen shows the agents, choosing one opens its chats, the model menu lists the provider's models", async () => {
    const page = await openPage(browser, node.url);
    await page.waitForSelector(".agent-card[data-slug]");
    assert.ok(await page.isVisible("#agent-switch"));
    assert.ok(await page.isVisible(".hero-logo"));
    assert.deepEqual(await page.$$eval(".agent-card[data-slug] .ac-name", (els) => els.map((e) => e.textContent)), ["Ada", "Bram"]);
    assert.equal(await page.textContent("#node-name"), "Test desk");
    await page.click('.agent-card[data-slug="ada"]');
    await page.waitForSelector(".chat-empty");
    assert.equal(await page.evaluate(() => location.hash), "#/a/ada");
    assert.equal(await page.textContent("#as-name"), "Ada");
    assert.equal(await page.textContent("#head-sub"), "Research assistant");
    assert.equal(await page.textContent("#head-model .mm-name"), "Fake Chat 1");
    await page.click("#head-model .mm-btn");
    const options = await page.$$eval(".mm-list .mm-opt .mm-opt-name, .mm-list .mm-opt", (els) => els.map((e) => e.textContent));
    for (const name of ["Fake Chat 1", "Fake Chat 2 Mini"]) assert.ok(options.some((o) => o.startsWith(name)), `${name} in ${options}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a new chat streams its answer with its tool card, is there after a reload and is live on a second page", async (t) => {
    const page = await openPage(browser, node.url + "#/a/ada");
    await page.waitForSelector(".chat-empty");
    await page.evaluate(() => {
      window.seen = { texts: [], caret: false };
      new MutationObserver(() => {
        const texts = [...document.querySelectorAll(".msg.assistant .bubble")].map((b) => b.textContent).join("|");
        if (texts !== window.seen.texts.at(-1)) window.seen.texts.push(texts);
        window.seen.caret ||= !!document.querySelector(".msg.assistant .caret");
      }).observe(document.querySelector("#messages"), { childList: true, subtree: true, characterData: true });
    });
    // Slow enough for a second page to open while the reply is written.
    provider.pieceMs = 900;
    t.after(() => (provider.pieceMs = 150));
    await page.fill("#input", "How is the lake?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/"));
    const second = await openPage(browser, node.url.replace(/\/$/, "") + "/" + (await page.evaluate(() => location.hash)));
    await second.waitForSelector(".msg.live .caret", { state: "attached", timeout: 10000 });
    await replied(page);
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.caret, "a caret shows while the reply is written");
    assert.ok(seen.texts.some((t) => t.includes(FAKE_REPLY[0].trim()) && !t.includes(FAKE_REPLY[1].trim())), `the first piece showed alone: ${seen.texts}`);
    assert.equal(await page.textContent(".tool-card.done .tc-name"), "Read a file");
    assert.deepEqual(await bubbles(page), [FAKE_INTRO, FAKE_REPLY.join("")]);
    assert.equal(await page.textContent("#chat-list .sb-row.active .row-title"), "How is the lake?");
    await second.waitForFunction(() => !document.querySelector(".msg.live") && document.querySelectorAll(".tool-card.done").length === 1, null, { timeout: 10000 });
    assert.deepEqual(await bubbles(second), [FAKE_INTRO, FAKE_REPLY.join("")]);
    await page.reload();
    await page.waitForSelector(".tool-card.done");
    assert.deepEqual(await bubbles(page), [FAKE_INTRO, FAKE_REPLY.join("")]);
    assert.equal(await page.textContent("#head-title-text"), "How is the lake?");
    assert.deepEqual([...page.errors, ...second.errors], []);
    await second.context().close();
    await page.context().close();
  });

  test("a failure shows the friendly sentence", async () => {
    const page = await openPage(browser, node.url + "#/a/bram");
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "Please fail now");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.error");
    assert.equal((await page.textContent(".msg.error .bubble")).trim(), "Error: The key or sign-in was refused. Check it and try again.");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("screenshots at 1280x800 and 390x844, light and dark", async () => {
    await mkdir(SHOTS, { recursive: true });
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      for (const look of ["dark", "light"]) {
        const page = await openPage(browser, node.url, { width, height, look });
        await page.waitForSelector(".agent-card[data-slug]");
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(SHOTS, `node-home-${width}x${height}-${look}.png`) });
        await page.goto(node.url + "#/a/ada");
        await page.waitForSelector(".chat-empty");
        await page.fill("#input", "How is the lake?");
        await page.keyboard.press("Enter");
        await replied(page);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(SHOTS, `node-chat-${width}x${height}-${look}.png`) });
        if (width === 1280) {
          await page.click("#head-model .mm-btn");
          await page.screenshot({ path: join(SHOTS, `node-model-menu-${width}x${height}-${look}.png`) });
          await page.keyboard.press("Escape");
        }
        assert.deepEqual(page.errors, [], `${width} ${look}`);
        await page.context().close();
      }
    }
  });
});
