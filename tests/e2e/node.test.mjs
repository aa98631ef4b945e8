// The interface served by the real node: `quillmere --headless` on a temporary data folder with a
// fake OpenAI-compatible provider, worked in headless Chromium as a person would.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chromiumPath, launch, openPage } from "./support/browser.mjs";
import { startFakeOpenAI, FAKE_MODELS, FAKE_REPLY } from "./support/fake_openai.mjs";
import { hasRoute, PROGRAM, startNode } from "./support/node_process.mjs";

let node = null;
let provider = null;
let browser = null;
let skipAll = false;
const routes = {};

before(async () => {
  if (!existsSync(PROGRAM)) return (skipAll = `${PROGRAM} is not built`);
  if (!chromiumPath) return (skipAll = "Chromium is not installed (tools/setup installs it)");
  provider = await startFakeOpenAI();
  node = await startNode({ providerUrl: provider.url });
  if (node.notServing) return (skipAll = node.notServing);
  for (const path of ["/api/node", "/api/agents", "/api/models", "/api/sessions", "/api/account"]) routes[path] = await hasRoute(node.url, path);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop?.();
  await provider?.close();
});

// Skips a test (with its reason) while the routes it needs are not on the node.
function needs(t, ...paths) {
  if (skipAll) return t.skip(skipAll), true;
  const missing = paths.filter((p) => !routes[p]);
  if (missing.length) return t.skip(`the node has no ${missing.join(", ")} yet`), true;
  return false;
}

describe("the page from the node", { timeout: 60000 }, () => {
  test("loads with its fonts and styles", async (t) => {
    if (needs(t)) return;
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

  test("draws the shell, and a missing route reads as a sentence, not a crash", async (t) => {
    if (needs(t)) return;
    if (routes["/api/agents"]) return t.skip("the node has its agent routes; the home screen test covers the page");
    const page = await openPage(browser, node.url);
    await page.waitForSelector("#agent-grid .problem", { timeout: 15000 });
    const problem = await page.textContent("#agent-grid .problem");
    assert.match(problem, /^The app on this device is not answering: [A-Z].*[.!?]/);
    assert.ok(await page.isVisible("#agent-switch"));
    assert.ok(await page.isVisible(".hero-logo"));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("talking to an agent through the node", { timeout: 120000 }, () => {
  test("the home screen shows the agents, the model menu lists the provider's models", async (t) => {
    if (needs(t, "/api/node", "/api/agents", "/api/models", "/api/sessions", "/api/account")) return;
    const page = await openPage(browser, node.url);
    await page.waitForSelector(".agent-card[data-slug]");
    await page.click(".agent-card[data-slug]");
    await page.click("#head-model .mm-btn");
    const options = await page.$$eval(".mm-list .mm-opt", (els) => els.map((e) => e.textContent));
    for (const id of FAKE_MODELS) assert.ok(options.some((o) => o.toLowerCase().includes(id.split("-")[0])), id);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a new chat streams its answer, is there after a reload and is live on a second page", async (t) => {
    if (needs(t, "/api/node", "/api/agents", "/api/models", "/api/sessions")) return;
    const page = await openPage(browser, node.url);
    await page.waitForSelector(".agent-card[data-slug]");
    await page.click(".agent-card[data-slug]");
    await page.fill("#input", "How is the lake?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/"));
    const second = await openPage(browser, node.url.replace(/\/$/, "") + "/" + (await page.evaluate(() => location.hash)));
    await second.waitForSelector(".msg.live .caret", { state: "attached", timeout: 10000 });
    await page.waitForFunction((text) => document.querySelector(".msg.assistant:last-of-type .bubble")?.textContent.includes(text), FAKE_REPLY.join(""));
    await page.reload();
    await page.waitForFunction((text) => [...document.querySelectorAll(".msg.assistant .bubble")].some((b) => b.textContent.includes(text)), FAKE_REPLY.join(""));
    assert.deepEqual([...page.errors, ...second.errors], []);
    await second.context().close();
    await page.context().close();
  });
});
