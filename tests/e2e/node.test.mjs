// The interface served by the real node: `quillmere --headless` on a temporary data folder with a
// fake OpenAI-compatible provider, worked in headless Chromium as a person would.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { footDrawn, holdRoute, launch, openPage, settle, SUITE_MS } from "./support/browser.mjs";
import { startFakeOpenAI, FAKE_INTRO, FAKE_MODELS, FAKE_REPLY } from "./support/fake_openai.mjs";
import { hasRoute, PROGRAM, startNode } from "./support/node_process.mjs";

let node = null;
let provider = null;
let browser = null;
const SHOTS = process.env.QLM_SCREENSHOTS || fileURLToPath(new URL("../../build/debug/e2e-screenshots/", import.meta.url));

// The agents of the test computer, made as the page's editor makes them.
const AGENTS = [
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:files", "builtin:time"], summary: "Finds, reads and sums up what you need." }, prompt: "Be kind and brief." },
  { slug: "bram", spec: { name: "Bram", role: "Developer who writes and reviews code", tools: ["builtin:files"] } },
];

// A node that does not start, or a route that is not on it, fails every test.
before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  node = await startNode({ providerUrl: provider.url, agents: AGENTS });
  assert.equal(node.notServing, undefined);
  for (const path of ["/api/node", "/api/agents", "/api/models", "/api/sessions", "/api/account"]) assert.ok(await hasRoute(node.url, path), `the node answers ${path} with JSON`);
  provider.toolInput = { path: join(node.shared, "lakes.md") };
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop?.();
  await provider?.close();
});

describe("the page from the node", { timeout: SUITE_MS }, () => {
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

describe("talking to an agent through the node", { timeout: SUITE_MS }, () => {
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
    // The reply stops after its first piece until the second page has seen it being written.
    const release = provider.hold();
    t.after(release);
    await page.fill("#input", "How is the lake?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/"));
    const second = await openPage(browser, node.url.replace(/\/$/, "") + "/" + (await page.evaluate(() => location.hash)));
    await second.waitForSelector(".msg.live .caret", { state: "attached" });
    await page.waitForFunction((piece) => [...document.querySelectorAll(".msg.assistant .bubble")].some((b) => b.textContent.includes(piece)), FAKE_REPLY[0].trim());
    await second.waitForFunction((piece) => document.querySelector(".msg.live .bubble")?.textContent.includes(piece), FAKE_REPLY[0].trim());
    // Both pages draw the caret at the end of the last line of the text, not on a line of its own.
    assert.deepEqual(await Promise.all([page, second].map((p) => p.$eval(".msg.assistant .caret", (c) => c.parentElement.tagName))), ["P", "P"]);
    release();
    await replied(page);
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.caret, "a caret shows while the reply is written");
    assert.ok(seen.texts.some((t) => t.includes(FAKE_REPLY[0].trim()) && !t.includes(FAKE_REPLY[1].trim())), `the first piece showed alone: ${seen.texts}`);
    assert.equal(await page.textContent(".tool-card.done .tc-name"), "Read a file");
    assert.deepEqual(await bubbles(page), [FAKE_INTRO, FAKE_REPLY.join("")]);
    assert.equal(await page.textContent("#chat-list .sb-row.active .row-title"), "How is the lake?");
    await second.waitForFunction(() => !document.querySelector(".msg.live") && document.querySelectorAll(".tool-card.done").length === 1);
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
        await page.waitForSelector(".agent-card.new");
        await settle(page);
        await page.screenshot({ path: join(SHOTS, `node-home-${width}x${height}-${look}.png`) });
        await page.goto(node.url + "#/a/ada");
        await page.waitForSelector(".chat-empty");
        await page.fill("#input", "How is the lake?");
        await page.keyboard.press("Enter");
        await replied(page);
        await settle(page);
        await page.screenshot({ path: join(SHOTS, `node-chat-${width}x${height}-${look}.png`) });
        if (width === 1280) {
          await page.click("#head-model .mm-btn");
          await settle(page);
          await page.screenshot({ path: join(SHOTS, `node-model-menu-${width}x${height}-${look}.png`) });
          await page.keyboard.press("Escape");
        }
        assert.deepEqual(page.errors, [], `${width} ${look}`);
        await page.context().close();
      }
    }
  });
});

// Whether the focused element shows where the focus is: an outline, a ring or one on the field
// it belongs to.
function focusShows() {
  const el = document.activeElement;
  if (!el || el === document.body) return { name: "(nothing)", shows: false };
  const ring = (x) => {
    const cs = getComputedStyle(x);
    return (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== "none";
  };
  const holder = el.closest(".composer") ?? el;
  return { name: `${el.tagName.toLowerCase()}#${el.id}.${[...el.classList].join(".")} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 30)}`, shows: ring(el) || (holder !== el && ring(holder)) };
}

const toastText = (page) => page.waitForSelector(".toast.error").then((t) => t.textContent()).then((t) => t.replace(/×$/, "").trim());

describe("what a new user meets first", { timeout: SUITE_MS }, () => {
  test("a missing API route answers 404 JSON; web files never come from a shared folder; a rating is stored and sent without the texts of a cloud model", async (t) => {
    for (const path of ["/api/no-such-thing", "/api/account/no-such-thing", "/vendor/missing.js"]) {
      const r = await fetch(new URL(path, node.url), { method: path.includes("account") ? "POST" : "GET", body: path.includes("account") ? "{}" : undefined });
      assert.equal(r.status, 404, path);
      assert.match(r.headers.get("content-type"), /^application\/json/, path);
      assert.deepEqual(await r.json(), { error: "no such route" }, path);
    }
    assert.match(await (await fetch(new URL("/some/page/address", node.url))).text(), /<title>Quillmere<\/title>/);
    // A page an agent writes into a folder it may write to is never the node's page.
    await mkdir(join(node.shared, "web-live"), { recursive: true });
    await writeFile(join(node.shared, "web-live", "index.html"), "<p>planted by an agent</p>");
    await writeFile(join(node.shared, "web-live", "planted.js"), "alert(1)");
    for (const path of ["/", "/index.html"]) assert.doesNotMatch(await (await fetch(new URL(path, node.url))).text(), /planted/, path);
    assert.equal((await fetch(new URL("/planted.js", node.url))).status, 404);
    // The data folder's own override folder still serves.
    await mkdir(join(node.data, "web-live"), { recursive: true });
    await writeFile(join(node.data, "web-live", "probe.txt"), "from the data folder");
    assert.equal(await (await fetch(new URL("/probe.txt", node.url))).text(), "from the data folder");

    const page = await openPage(browser, node.url + "#/a/ada");
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "How is the lake?");
    await page.keyboard.press("Enter");
    await replied(page);
    await page.click(".msg.assistant:last-of-type .thumb.up");
    await page.waitForSelector(".toast:has-text('Thank you for the rating.')");
    const session = await page.evaluate(() => location.hash.split("/").at(-1));
    const ratings = await (await fetch(new URL(`/api/sessions/${session}/ratings`, node.url))).json();
    assert.deepEqual(Object.values(ratings), [1]);
    const [sent] = (await node.account.requests("feedback")).map((r) => JSON.parse(r.body));
    assert.equal(sent.rating, 1);
    assert.equal(sent.session, session);
    assert.equal(sent.own_hardware, false);
    assert.equal(sent.prompt, undefined, "a cloud model's texts stay here");
    assert.equal(sent.reply, undefined);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a failed upload says so by name, and a failed first message leaves its text and no empty chat", async (t) => {
    const chats = async () => (await (await fetch(new URL("/api/sessions", node.url))).json()).filter((s) => s.agent === "bram").length;
    const before = await chats();
    const page = await openPage(browser, node.url + "#/a/bram");
    await page.waitForSelector(".chat-empty");
    // The node takes uploads, so this one is refused on its way as the node refuses a file too large.
    await page.route("**/api/sessions/*/files", (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: "file larger than 50 MB" }) }),
    );
    await page.setInputFiles("#file-input", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("lakes") });
    await page.fill("#input", "Read my notes");
    await page.keyboard.press("Enter");
    assert.equal(await toastText(page), "Upload failed: notes.txt.");
    await page.waitForFunction(() => !document.querySelector("#send-btn").disabled);
    assert.equal(await page.inputValue("#input"), "Read my notes");
    assert.equal(await page.evaluate(() => location.hash), "#/a/bram");
    assert.equal(await chats(), before);

    // The reply never opens: the node is not reached for the send.
    await page.route("**/api/sessions/*/send", (route) => route.abort());
    assert.equal(await page.textContent("#attach-chips .att-chip"), "notes.txt×");
    await page.click('#attach-chips button[aria-label="Remove"]');
    await page.fill("#input", "Are you there?");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.error");
    await page.waitForFunction(() => !document.querySelector("#send-btn").disabled);
    assert.equal(await page.inputValue("#input"), "Are you there?");
    assert.equal(await page.$(".msg.user"), null);
    await page.waitForFunction(() => location.hash === "#/a/bram");
    assert.equal(await chats(), before);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("at 390 px a failed tool card keeps its name and state on one line, the reason whole below", async (t) => {
    const saved = provider.toolInput;
    provider.toolInput = { path: join(node.shared, "no-such-notes-anywhere.md") };
    t.after(() => (provider.toolInput = saved));
    const page = await openPage(browser, node.url + "#/a/ada", { width: 390, height: 844 });
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "Read my notes please");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".tool-card.failed .tc-reason:not(:empty)");
    const box = await page.$eval(".tool-card.failed > summary", (s) => {
      const rect = (sel) => s.querySelector(sel).getBoundingClientRect();
      const lines = (sel) => s.querySelector(sel).getClientRects().length;
      const reason = s.querySelector(".tc-reason");
      return { name: rect(".tc-name"), state: rect(".tc-state"), reason: rect(".tc-reason"), nameLines: lines(".tc-name"), stateLines: lines(".tc-state"), cut: reason.scrollWidth > reason.clientWidth, lineHeight: parseFloat(getComputedStyle(s.querySelector(".tc-name")).lineHeight) || 20 };
    });
    assert.equal(await page.textContent(".tool-card.failed .tc-state"), "not done");
    assert.ok(box.name.height < box.lineHeight * 1.5 && box.state.height < box.lineHeight * 1.5, JSON.stringify(box));
    assert.ok(Math.abs(box.name.top + box.name.height / 2 - (box.state.top + box.state.height / 2)) < 4, "name and state share a line");
    assert.ok(box.reason.top >= box.name.bottom - 1, "the reason is below");
    assert.equal(box.cut, false);
    await settle(page);
    await page.screenshot({ path: join(SHOTS, "node-tool-failed-390x844-dark.png") });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a keyboard-only walk opens an existing chat, with the focus showing at every stop", async (t) => {
    const made = await (await fetch(new URL("/api/sessions", node.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ agent: "bram", title: "Keyboard walk" }) })).json();
    const page = await openPage(browser, node.url);
    await page.waitForSelector(".agent-card[data-slug]");
    const stops = [];
    // Tab on until the focus is on what `selector` finds, noting every stop on the way.
    const tabTo = async (selector) => {
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press("Tab");
        stops.push(await page.evaluate(focusShows));
        if (await page.evaluate((sel) => !!document.activeElement?.matches(sel), selector)) return;
      }
      assert.fail(`${selector} is not reached by Tab: ${stops.map((s) => s.name).join(" | ")}`);
    };
    await tabTo('.agent-card[data-slug="bram"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#chat-list .sb-row[data-id]");
    await tabTo(`#chat-list .sb-row[data-id="${made.id}"]`);
    await page.keyboard.press("Enter");
    await page.waitForFunction((id) => location.hash === "#/c/" + encodeURIComponent(id), made.id);
    // On round the chat screen to the composer and its Send button.
    await tabTo("#input");
    await tabTo("#send-btn");
    // "(nothing)" is the browser's own stop past the end of the page.
    const bare = stops.filter((s) => !s.shows && s.name !== "(nothing)").map((s) => s.name);
    assert.deepEqual([...new Set(bare)], [], `every stop shows the focus: ${stops.map((s) => s.name).join(" | ")}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// Names the control that has the focus, or one given, as the home walk reads it.
function controlName(el = document.activeElement) {
  if (!el || el === document.body) return "(nothing)";
  const words = el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent.trim().replace(/\s+/g, " ").slice(0, 40);
  return `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} ${words}`;
}

describe("the home screen by keyboard", { timeout: SUITE_MS }, () => {
  test("Tab walks every control of the home screen to the last one, and Shift+Tab walks back", async () => {
    const page = await openPage(browser, node.url);
    // The cards, the People section and the sidebar's devices are all drawn.
    await page.waitForSelector('.agent-card[data-slug="bram"]');
    await page.waitForSelector("#people-box .invite-form button");
    await footDrawn(page);
    await page.evaluate(`window.controlName = ${controlName}`);
    // Every control shown that takes the focus, in the page's order: none sets an order of its own.
    const controls = await page.evaluate(() =>
      [...document.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex]")]
        .filter((el) => el.tabIndex >= 0 && !el.disabled && !el.closest("dialog:not([open]), [inert]") && el.checkVisibility({ visibilityProperty: true }))
        .map((el) => window.controlName(el)));
    assert.ok(controls.includes("button#help-fab Help and feedback") && controls.includes("input Username or email"), controls.join(" | "));
    const walk = async (key, count) => {
      const stops = [];
      for (let i = 0; i < count; i++) {
        await page.keyboard.press(key);
        stops.push(await page.evaluate(() => window.controlName()));
      }
      return stops;
    };
    assert.deepEqual(await walk("Tab", controls.length), controls);
    assert.deepEqual(await walk("Shift+Tab", controls.length - 1), controls.slice(0, -1).reverse());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("the page follows the node's changes", { timeout: SUITE_MS }, () => {
  test("a change that comes while the lists are being read is drawn too", async () => {
    const page = await openPage(browser, node.url + "#/a/bram", { prepare: (context) => context.clock.install() });
    await page.waitForFunction(() => document.getElementById("as-name")?.textContent === "Bram");
    await page.evaluate(async () => (window.__S = (await import("/js/core/state.js")).S));
    // The page's clock stands still from here, so only the test's looks read the node's changes.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    const stamp = async () => (await (await fetch(new URL("/api/changes", node.url))).json()).stamp;
    const make = async (title) => (await fetch(new URL("/api/sessions", node.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ agent: "bram", title }) })).json();
    // The page looks at the node's changes now, as it does every 2 s and when it becomes visible.
    const look = () => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    // The lists read for the first chat are held once the node has answered them.
    const held = await holdRoute(page, "/api/sessions", { readFirst: true });
    const first = await make("Read while held");
    await look();
    await held.asked;
    // The second chat comes while that read is held, and the page has seen the change.
    const second = await make("Made meanwhile");
    const now = await stamp();
    await look();
    await page.waitForFunction((s) => window.__S.changeStamp >= s, now);
    held.release();
    await page.waitForSelector(`#chat-list .sb-row[data-id="${second.id}"]`);
    await page.waitForSelector(`#chat-list .sb-row[data-id="${first.id}"]`);
    await held.done();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("a new computer with no model service yet", { timeout: SUITE_MS }, () => {
  let bare = null;
  before(async () => {
    // Signed in to an account whose service offers no models, so nothing is chosen for Bram.
    bare = await startNode({ serviceModels: [] });
    assert.equal(bare.notServing, undefined);
    const r = await fetch(new URL("/api/agents", bare.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(AGENTS[1]) });
    assert.equal(r.status, 200, await r.text());
  });
  after(async () => bare?.stop?.());

  test("Send without a model shows the needs-a-model state; a service added meanwhile shows by its label; the dot goes off with the node", async (t) => {
    const chats = async () => (await (await fetch(new URL("/api/sessions", bare.url))).json()).length;
    const page = await openPage(browser, bare.url + "#/a/bram");
    await page.waitForSelector(".chat-empty");
    assert.match(await page.textContent(".chat-empty"), /Bram needs a model to think with/);
    await page.fill("#input", "Hello?");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".chat-empty.needs-model");
    assert.equal(await chats(), 0);
    assert.equal(await page.inputValue("#input"), "Hello?");

    // A service added while the page is open: its label in the menu and a chat ready to talk.
    const added = await fetch(new URL("/api/providers", bare.url), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id: "fake", config: { kind: "openai_compat", base_url: provider.url, locality: "cloud", label: "Fake Cloud" }, key: "sk-test" }),
    });
    assert.equal(added.status, 200, await added.text());
    await page.waitForFunction(() => !document.querySelector("#head-model").hidden);
    // Models now, but none chosen: Send still asks for one, and the menu is one click away.
    await page.keyboard.press("Enter");
    await page.waitForSelector(".chat-empty.needs-model button:has-text('Choose a model')");
    assert.equal(await chats(), 0);
    await page.click(".chat-empty.needs-model button");
    await page.waitForSelector(".mm-list");
    const sections = await page.$$eval(".mm-list .mm-sec > .mm-head", (els) => els.map((e) => e.textContent));
    assert.ok(sections.some((s) => s.startsWith("Fake Cloud")), `the service shows by its label: ${sections}`);
    await page.click(".mm-opt:has-text('Fake Chat 1')");
    await page.waitForFunction(() => /Say something to Bram/.test(document.querySelector(".chat-empty")?.textContent ?? ""));

    assert.equal(await page.getAttribute("#node-dot", "class"), "dot");
    await bare.stop();
    await page.waitForSelector("#node-dot.off");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// Projects, tool groups and folders come from the node itself; each test has a node of its own,
// so what it adds does not reach the tests above.
describe("projects, tool groups and folders from the node", { timeout: SUITE_MS }, () => {
  const own = async (t) => {
    const started = await startNode({ providerUrl: provider.url, agents: AGENTS });
    assert.equal(started.notServing, undefined);
    t.after(() => started.stop());
    return started;
  };
  const post = (base, path, body) => fetch(new URL(path, base), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const projectsOf = (page, slug) => page.evaluate((s) => document.querySelector(`.agent-card[data-slug="${s}"] .ac-projects`)?.textContent ?? "", slug);

  test("each agent's projects show on its card and in its list, are read again only after a change, and one added later shows", async (t) => {
    const desk = await own(t);
    for (const name of ["Thesis", "Garden plans"]) assert.equal((await post(desk.url, "/api/agents/ada/projects", { name })).status, 200);
    const page = await openPage(browser, desk.url);
    t.after(() => page.context().close());
    await page.waitForFunction(() => /Thesis/.test(document.querySelector('.agent-card[data-slug="ada"] .ac-projects')?.textContent ?? ""));
    const shown = await projectsOf(page, "ada");
    assert.deepEqual(shown.split(", ").sort(), ["Garden plans", "Thesis"]);
    // The page reads an agent's projects once until the node's change stamp moves or the page
    // itself writes something: a walk to the agent and home again reads them only for one of those.
    // A change the node made while the page loaded (its agents placed on it, say) reaches the page
    // with a poll, which reads the cards' projects again: two polls that bring the same stamp say
    // the page holds the node's stamp and has read for it.
    const polledStamp = async () => (await (await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/changes")).json()).stamp;
    await page.bringToFront();
    let before = await polledStamp();
    for (let next; (next = await polledStamp()) !== before; ) before = next;
    const reads = [];
    const writes = [];
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (/\/api\/agents\/[^/]+\/projects$/.test(path)) reads.push(path);
      else if (r.method() !== "GET" && path.startsWith("/api/")) writes.push(`${r.method()} ${path}`);
    });
    const stamp = async () => (await (await fetch(new URL("/api/changes", desk.url))).json()).stamp;
    await page.click('.agent-card[data-slug="ada"]');
    await page.waitForSelector("#project-list .sb-row");
    assert.deepEqual((await page.$$eval("#project-list .sb-row .row-title", (els) => els.map((e) => e.textContent))).sort(), ["All chats", "Garden plans", "Thesis"]);
    await page.evaluate(() => (location.hash = "#/"));
    await page.waitForFunction((was) => document.querySelector('.agent-card[data-slug="ada"] .ac-projects')?.textContent === was, shown);
    if (reads.length) assert.ok(writes.length > 0 || (await stamp()) !== before, `read again without a change: ${reads}`);
    assert.equal((await post(desk.url, "/api/agents/ada/projects", { name: "Trip" })).status, 200);
    await page.waitForFunction(() => /Trip/.test(document.querySelector('.agent-card[data-slug="ada"] .ac-projects')?.textContent ?? ""));
    assert.deepEqual(page.errors, []);
  });

  test("a new agent is made in the editor, which lists the node's tool groups and shared folder", async (t) => {
    const desk = await own(t);
    const page = await openPage(browser, desk.url);
    t.after(() => page.context().close());
    await page.waitForSelector(".agent-card.new");
    await page.click(".agent-card.new");
    await page.waitForSelector("#dlg-agent[open] #agent-grants .check");
    const groups = (await (await fetch(new URL("/api/tools/groups", desk.url))).json()).builtin.map((g) => g.group);
    assert.ok(groups.length > 0);
    assert.ok((await page.textContent("#dlg-agent")).includes("shared"), "the shared folder is offered");
    await page.click("#agent-save");
    assert.equal((await page.textContent("#dlg-agent .field-note")).trim(), "Fill in name first.");
    await page.fill('#agent-form input[name="name"]', "Dora");
    await page.fill('#agent-form input[name="role"]', "Keeps the garden diary");
    await page.fill('#agent-form textarea[name="prompt"]', "Write short notes.");
    await settle(page);
    await mkdir(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, "agent-editor-1280x800-dark.png") });
    await page.click("#agent-save");
    await page.waitForSelector(".toast:has-text('Dora is ready.')");
    const made = (await (await fetch(new URL("/api/agents", desk.url))).json()).find((a) => a.slug === "dora");
    assert.equal(made.spec.role, "Keeps the garden diary");
    assert.ok(made.spec.tools.length > 0 && made.spec.tools.every((tool) => tool === "*" || groups.includes(tool.replace(/^builtin:/, ""))), made.spec.tools.join());
    assert.equal(await (await fetch(new URL("/api/agents/dora/prompt", desk.url))).text(), "Write short notes.");
    assert.equal(await page.textContent("#as-name"), "Dora");
    assert.equal(await page.evaluate(() => location.hash), "#/a/dora");
    assert.deepEqual(page.errors, []);
  });
});
