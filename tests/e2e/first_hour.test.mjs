// What a new person meets in the first hour, worked in headless Chromium against the real
// `quillmere --headless` with a fake model service on 127.0.0.1 and the reference filesystem
// tool server, which the node starts over stdio: pasting a tool's start command, the names given
// to tools, replies that begin with a tool, the agent editor's fields at both sizes, access keys,
// automation runs in the sidebar, unsent text across reloads, the reply footer, drops from the
// desktop window, notices, the help button, the More menu and the manual's version.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { FAKE_INTRO, FAKE_REPLY, FAKE_TOOL } from "./support/fake_openai.mjs";
import { fakes, goTo, node as startNode, open, openSettings, pickFolder, shoot, shown, useSettingsHarness } from "./support/settings_page.mjs";
import { writeGguf } from "./support/gguf_fixture.mjs";

const FILESYSTEM_SERVER = fileURLToPath(new URL("../../node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", import.meta.url));
const NOTES = "Remember: the boat leaves at nine.";
const SUITE_MS = 20 * 60 * 1000;

// Ada has no model of her own and the node no default, so a new chat needs a chosen one; Reader
// may use the tool server the person named "Desk files".
const AGENTS = [
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", tools: ["builtin:time"] } },
  { slug: "reader", spec: { name: "Reader", role: "Reads the notes", default_model: "fake/fake-chat-1", tools: ["mcp:desk-files"] } },
];

useSettingsHarness();
let node = null;
let provider = null;
// One node for every suite, started once the harness's fakes are up.
let started = null;
const setUp = () => (started ??= (async () => {
  assert.ok(existsSync(FILESYSTEM_SERVER), `${FILESYSTEM_SERVER} is installed (tools/setup)`);
  provider = fakes.provider;
  node = await startNode({
    defaultModel: null,
    serviceModels: [],
    agents: AGENTS,
    moreConfig: ({ shared }) => ["[mcp.desk-files]", 'kind = "stdio"', 'label = "Desk files"', 'command = "node"', `args = [${JSON.stringify(FILESYSTEM_SERVER)}, ${JSON.stringify(shared)}]`, ""],
  });
  await writeFile(join(node.shared, "notes.txt"), NOTES);
})());

// The page opened at a hash route, once it has loaded (the look's query comes after the address).
async function openAt(hash, options) {
  const page = await open(node.url, options);
  await page.waitForSelector(".agent-card[data-slug]");
  await page.evaluate((h) => (location.hash = h), hash);
  return page;
}

const nodeApi = async (path, init = {}) => {
  const r = await fetch(new URL(path, node.url), { ...init, headers: { "content-type": "application/json", ...(init.headers ?? {}) } });
  const text = await r.text();
  assert.ok(r.ok, `${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
};

describe("tools a person adds", { timeout: SUITE_MS }, () => {
  before(setUp);
  // Each pasted line, the program and arguments it must be saved as, or the refusal it gets.
  const PASTED = [
    { line: "npx -y @modelcontextprotocol/server-filesystem /home/me/notes", command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem", "/home/me/notes"], env: {} },
    { line: `GITHUB_TOKEN=secret:gh node "/opt/My Tools/server.js" --root 'a b' c\\ d`, command: "node", args: ["/opt/My Tools/server.js", "--root", "a b", "c d"], env: { GITHUB_TOKEN: "secret:gh" }, shown: "Starts: node '/opt/My Tools/server.js' --root 'a b' 'c d'" },
    // A program whose own name holds a blank stays one program, also when the window saves it.
    { line: `'/opt/My Tools/run' --x`, command: "/opt/My Tools/run", args: ["--x"], env: {}, shown: "Starts: '/opt/My Tools/run' --x" },
    { line: "npx -y 'unclosed", refused: "A single quote is not closed." },
  ];
  for (const c of PASTED) {
    test(`a pasted start command: ${c.line}`, async (t) => {
      const page = await open(node.url);
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      t.after(() => page.context().close());
      const before = await nodeApi("/api/mcp");
      // Whatever the test saved is removed again.
      t.after(async () => {
        for (const s of await nodeApi("/api/mcp")) if (!before.some((b) => b.id === s.id)) await fetch(new URL(`/api/mcp/${encodeURIComponent(s.id)}`, node.url), { method: "DELETE" });
      });
      await openSettings(page);
      await goTo(page, "Tools");
      await page.click("button:has-text('Add a tool…')");
      await page.waitForSelector('#dlg-set-form[open][data-kind="mcp"]');
      const form = page.locator("#dlg-set-form");
      await form.locator('.field:has(.field-label:text-is("Name")) input').fill("Pasted tool");
      const command = form.locator('.field:has(.field-label:text-is("Command")) input');
      await command.focus();
      await page.evaluate((line) => navigator.clipboard.writeText(line), c.line);
      await page.keyboard.press("Control+V");
      const runs = form.locator(".runs-line");
      if (c.refused) {
        await page.waitForFunction((text) => document.querySelector("#dlg-set-form .runs-line")?.textContent === text, c.refused);
        await page.click("#dlg-set-form .dlg-buttons .own");
        assert.ok(await page.isVisible("#dlg-set-form[open]"), "the window stays open");
        assert.deepEqual(await nodeApi("/api/mcp"), before, "nothing is saved");
        return;
      }
      // The line is split before anything is saved, and the window shows the result.
      await page.waitForFunction((program) => [...document.querySelectorAll("#dlg-set-form .field")].find((f) => f.querySelector(".field-label")?.textContent === "Command")?.querySelector("input").value === program, c.command);
      assert.ok((await runs.textContent()).startsWith("Starts: "));
      assert.deepEqual((await form.locator("textarea").first().inputValue()).split("\n"), c.args);
      if (c.shown) assert.equal(await runs.textContent(), c.shown);
      await page.click("#dlg-set-form .dlg-buttons .own");
      await page.waitForSelector("#dlg-set-form", { state: "hidden" });
      const saved = (await nodeApi("/api/mcp")).find((s) => s.config?.label === "Pasted tool");
      assert.ok(saved, "the tool is saved");
      assert.deepEqual([saved.config.command, saved.config.args, saved.config.env], [c.command, c.args, c.env]);
      assert.deepEqual(page.errors, []);
    });
  }

  test("a tool is shown by the name it was given, in the editor and on the cards; a reply that starts with a tool has no empty bubble", async (t) => {
    Object.assign(provider, { tool: "mcp__desk-files__read_text_file", toolInput: { path: join(node.shared, "notes.txt") }, intro: null });
    t.after(() => Object.assign(provider, { tool: FAKE_TOOL, toolInput: {}, intro: FAKE_INTRO }));
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    await page.click("#agent-switch");
    await page.click('#agent-menu [aria-label="Edit Reader"]');
    await page.waitForSelector("#agent-grants input[value='mcp:desk-files']");
    assert.equal((await page.textContent("#agent-grants label:has(input[value='mcp:desk-files'])")).trim(), "Desk files");
    await page.click("#dlg-agent [data-role='cancel']");
    await page.waitForSelector("#dlg-agent:not([open])", { state: "attached" });
    await page.fill("#input", "What do my notes say?");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".tool-card.done");
    await page.waitForFunction((text) => [...document.querySelectorAll(".msg.assistant .bubble")].some((b) => b.textContent.includes(text)) && !document.querySelector(".msg .caret"), FAKE_REPLY.join(""));
    const drawn = async () => ({
      card: await page.textContent(".tool-card .tc-name"),
      // Every bubble on screen has something in it.
      empty: await page.$$eval(".msg .bubble", (els) => els.filter((b) => b.checkVisibility() && !b.textContent.trim()).length),
    });
    assert.deepEqual(await drawn(), { card: "Desk files › read_text_file", empty: 0 });
    await page.reload();
    await page.waitForSelector(".tool-card.done");
    assert.deepEqual(await drawn(), { card: "Desk files › read_text_file", empty: 0 });
    await shoot(page, "first-hour-tool-cards");
    assert.deepEqual(page.errors, []);
  });
});

// The boxes of the window's fields that stick out of the window's own box, or have no room
// inside it on the left.
const overflowing = (page, dialog) =>
  page.$eval(dialog, (dlg) => {
    const body = dlg.getBoundingClientRect();
    const inner = dlg.querySelector("form") ?? dlg;
    const pad = parseFloat(getComputedStyle(inner).paddingLeft) + parseFloat(getComputedStyle(dlg).paddingLeft);
    return [...dlg.querySelectorAll("input:not([type=checkbox]):not([type=radio]):not([hidden]), select, textarea, .mm-btn")]
      .filter((el) => el.checkVisibility())
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.right > body.right - 1 || r.left < body.left + Math.min(pad, 8) || r.width > body.width)
      .map(({ el, r }) => `${el.name || el.id || el.className} ${Math.round(r.left - body.left)}..${Math.round(r.right - body.left)} of ${Math.round(body.width)}`);
  });

describe("the agent editor", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("every field fits inside the window at both sizes and in both looks", async (t) => {
    const page = await openAt("#/a/ada");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    await page.click("#agent-switch");
    await page.click('#agent-menu [aria-label="Edit Ada"]');
    await page.waitForSelector("#agent-grants input[name='grant']");
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      for (const look of ["light", "dark"]) {
        await page.setViewportSize({ width, height });
        await page.evaluate((l) => document.documentElement.classList.toggle("light", l === "light"), look);
        assert.deepEqual(await overflowing(page, "#dlg-agent"), [], `${width}x${height} ${look}`);
        assert.equal(await page.$eval("#dlg-agent", (d) => d.scrollWidth <= d.clientWidth), true, `no sideways scrolling at ${width}x${height}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, "first-hour-agent-editor");
    // Every control of the editor is reached with Tab alone.
    const reached = new Set();
    await page.focus("#dlg-agent input[name='name']");
    for (let i = 0; i < 80; i++) {
      reached.add(await page.evaluate(() => document.activeElement?.name || document.activeElement?.id || document.activeElement?.textContent?.trim()));
      await page.keyboard.press("Tab");
    }
    for (const name of ["name", "role", "summary", "prompt", "locality", "grant", "agent-save"]) assert.ok(reached.has(name), `${name} is reached with Tab: ${[...reached]}`);
    assert.deepEqual(page.errors, []);
  });
});

describe("connecting another program", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("the node's refusal text leads to Connect an app, and a made key is listed by the app's name at once", async (t) => {
    // The words the node answers a program that has no key.
    const refused = await fetch(new URL("/mcp", node.url), { method: "POST", body: '{"id":1,"method":"ping"}' });
    const where = /under (Settings › .*)\.$/.exec((await refused.json()).error.message)[1];
    assert.equal(where, "Settings › Tools and servers › Connect an app");
    const page = await open(node.url);
    t.after(() => page.context().close());
    await openSettings(page);
    // Each step of the path, typed into "Find a setting", leads to the page that has it.
    for (const words of where.split(" › ").slice(1)) {
      await page.fill("#dlg-settings .set-find input", words);
      await page.waitForSelector("#dlg-settings .set-result");
      assert.deepEqual(await page.$$eval("#dlg-settings .set-result", (els) => els.map((e) => e.textContent)), ["Tools"], words);
    }
    await page.keyboard.press("Enter");
    await shown(page, "Tools");
    await page.waitForSelector("#connect-app", { state: "visible" });
    const name = page.locator("#connect-app input");
    await page.click("#connect-app button:has-text('Make a key')");
    await page.waitForSelector("#connect-app .set-error:has-text('Name the app first.')");
    await name.fill("Code editor");
    assert.equal(await page.isVisible("#connect-app .set-error"), false, "the request to name the app goes once it is named");
    await page.click("#connect-app button:has-text('Make a key')");
    await page.waitForSelector("#connect-app .snippet");
    const key = JSON.parse(await page.textContent("#connect-app .snippet")).mcpServers.quillmere.headers.Authorization;
    // Listed at once, by the name given, and the key works.
    assert.deepEqual(await page.$$eval("#connect-app .set-row .set-row-title", (els) => els.map((e) => e.textContent)), ["Code editor"]);
    const ping = await fetch(new URL("/mcp", node.url), { method: "POST", headers: { authorization: key }, body: '{"jsonrpc":"2.0","id":1,"method":"ping"}' });
    assert.equal(ping.status, 200);
    await shoot(page, "first-hour-connect-app", { scrollTo: "#connect-app" });
    await page.reload();
    await openSettings(page);
    await goTo(page, "Tools");
    await page.click("#tools-advanced > summary");
    assert.deepEqual(await page.$$eval("#connect-app .set-row .set-row-title", (els) => els.map((e) => e.textContent)), ["Code editor"]);
    assert.deepEqual(page.errors, []);
  });
});

// The visible part of an element's text: the characters that lie inside every box around them
// that clips what overflows it, up to the sidebar's row.
const visibleText = (page, selector) =>
  page.$$eval(selector, (els) =>
    els.map((el) => {
      let seen = "";
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const clips = [];
        for (let at = n.parentElement; at && !at.classList.contains("sb-row"); at = at.parentElement)
          if (getComputedStyle(at).overflowX !== "visible") clips.push(at.getBoundingClientRect());
        clips.push(el.closest(".sb-row").getBoundingClientRect());
        for (let i = 0; i < n.length; i++) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const r = range.getBoundingClientRect();
          if (r.width > 0 && clips.every((c) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5)) seen += n.data[i];
        }
      }
      return seen;
    }),
  );

describe("automation runs in the sidebar", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("runs that differ only in their time show their times", async (t) => {
    const titles = ["[minute-check-bkbf] 2026-12-18 04:16", "[minute-check-bkbf] 2026-12-18 04:17", "[minute-check-bkbf] 2026-12-18 04:18"];
    for (const title of titles) {
      const chat = await nodeApi("/api/sessions", { method: "POST", body: JSON.stringify({ agent: "reader", project: null }) });
      await nodeApi(`/api/sessions/${encodeURIComponent(chat.id)}/title`, { method: "POST", body: JSON.stringify({ title }) });
      t.after(() => fetch(new URL(`/api/sessions/${encodeURIComponent(chat.id)}`, node.url), { method: "DELETE" }));
    }
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForFunction((n) => document.querySelectorAll("#chat-list .sb-row").length >= n, titles.length);
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width, height });
      if (width <= 820) {
        await page.click("#menu-btn");
        await page.waitForSelector("body.sidebar-open");
      }
      // The stored titles stay as they are.
      assert.deepEqual((await page.$$eval("#chat-list .sb-row .row-title", (els) => els.map((e) => e.textContent))).filter((x) => x.startsWith("[")).sort(), titles);
      const seen = (await visibleText(page, "#chat-list .sb-row .row-title")).filter((x) => x.startsWith("["));
      for (const title of titles) assert.ok(seen.some((s) => s.endsWith(title.slice(-5))), `${title.slice(-5)} is visible at ${width}: ${seen}`);
    }
    // The phone's sidebar stays open for its picture, with no tip showing.
    await page.mouse.move(385, 600);
    await shoot(page, "first-hour-sidebar-runs");
    assert.deepEqual(page.errors, []);
  });
});

// Chooses a model in the header's menu by its name.
async function chooseModel(page, name) {
  await page.click("#head-model .mm-btn");
  const option = page.locator(".mm-list .mm-opt", { hasText: name }).first();
  if (!(await option.isVisible())) await page.click(".mm-list .mm-sec > .mm-head:has-text('Fake Cloud')");
  await option.click();
  await page.waitForFunction((n) => document.querySelector("#head-model .mm-name")?.textContent === n, name);
}

const chatRequests = () => provider.requests.filter((r) => r.url.endsWith("/chat/completions")).length;

describe("sending", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("a refused first message keeps the chosen model and its text, and the retry sends with them", async (t) => {
    const page = await openAt("#/a/ada");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    assert.equal(await page.textContent("#head-model .mm-name"), "Choose a model");
    await chooseModel(page, "Fake Chat 2 Mini");
    provider.refuse = 1;
    t.after(() => (provider.refuse = 0));
    const asked = chatRequests();
    await page.fill("#input", "Plan my week");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.error");
    assert.equal(await page.inputValue("#input"), "Plan my week");
    assert.equal(await page.textContent("#head-model .mm-name"), "Fake Chat 2 Mini", "the chosen model stays chosen");
    assert.equal(chatRequests(), asked + 1);
    await page.click("#send-btn");
    await page.waitForFunction((text) => [...document.querySelectorAll(".msg.assistant .bubble")].some((b) => b.textContent.includes(text)) && !document.querySelector(".msg .caret"), FAKE_REPLY.join(""));
    const sent = JSON.parse(provider.requests.filter((r) => r.url.endsWith("/chat/completions")).at(-1).body);
    assert.equal(sent.model, "fake-chat-2-mini");
    const chat = (await nodeApi("/api/sessions")).find((x) => x.title === "Plan my week");
    assert.deepEqual(chat?.model, { provider: "fake", model: "fake-chat-2-mini" });
    // The footer names the model and the reply's length.
    assert.equal(await page.textContent(".msg.assistant .msg-foot span"), "Fake Chat 2 Mini · about 5 words");
    assert.deepEqual(page.errors, []);
  });

  test("unsent text and a failed message's text are there after a reload, and gone once sent", async (t) => {
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "Half a thought");
    await page.reload();
    await page.waitForSelector(".chat-empty");
    assert.equal(await page.inputValue("#input"), "Half a thought");
    // Another agent's new chat has its own text.
    await page.evaluate(() => (location.hash = "#/a/ada"));
    await page.waitForFunction(() => document.querySelector("#as-name")?.textContent === "Ada");
    assert.equal(await page.inputValue("#input"), "");
    await page.evaluate(() => (location.hash = "#/a/reader"));
    await page.waitForFunction(() => document.querySelector("#input").value === "Half a thought");
    // A message whose reply failed.
    await page.fill("#input", "Please fail now");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".msg.error");
    assert.equal(await page.inputValue("#input"), "Please fail now");
    await page.reload();
    await page.waitForSelector("#input");
    await page.waitForFunction(() => document.querySelector("#input").value === "Please fail now");
    // Sent: nothing is kept.
    await page.fill("#input", "How is the lake?");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash.startsWith("#/c/") && document.querySelector(".msg.assistant .msg-foot"));
    assert.equal(await page.inputValue("#input"), "");
    await page.reload();
    await page.waitForSelector(".msg.assistant .msg-foot");
    assert.equal(await page.inputValue("#input"), "");
    await page.evaluate(() => (location.hash = "#/a/reader"));
    await page.waitForSelector(".chat-empty");
    assert.equal(await page.inputValue("#input"), "");
    assert.deepEqual(page.errors, []);
  });

  test("a desktop-window drop of a path this node cannot read attaches nothing and says why", async (t) => {
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    const missing = join(node.shared, "no-such", "hostname");
    // The node's own memory gives no bytes to a read; a pipe would never end.
    await page.evaluate((paths) => window.__qlmDrag("drop", paths), [missing, join(node.shared, "lakes.md"), "/proc/self/mem", node.shared]);
    await page.waitForSelector(".toast.error");
    assert.equal(await page.textContent(".toast.error span"), `Not attached: hostname (${missing} was not found); mem (Cannot read /proc/self/mem: Input/output error); shared (Drop files, not folders).`);
    assert.deepEqual(await page.$$eval("#attach-chips .att-chip", (els) => els.map((e) => e.textContent.replace("×", ""))), ["lakes.md"]);
    assert.deepEqual(page.errors, []);
  });
});

describe("the frame", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("a notice never covers the composer, and one under a resting pointer still goes in its time", async (t) => {
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    // A message of a few lines makes the composer taller.
    await page.fill("#input", "First line\nsecond line\nthird line\nfourth line");
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.click("#interview-btn");
      await page.waitForSelector(".toast:not(.leaving)");
      const [toast, composer] = await Promise.all([".toasts", "#composer"].map((s) => page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
      assert.ok(toast.bottom <= composer.top, `at ${width}: the notice ends at ${toast.bottom}, the composer starts at ${composer.top}`);
      await page.click(".toast .x");
      await page.waitForSelector(".toast", { state: "detached" });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    // The pointer rests where the next notice will show, and stays still.
    await page.click("#interview-btn");
    const spot = await page.$eval(".toast", (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.click(".toast .x");
    await page.waitForSelector(".toast", { state: "detached" });
    await page.mouse.move(spot.x, spot.y);
    await page.keyboard.press("Tab");
    await page.evaluate(() => document.querySelector("#interview-btn").click());
    await page.waitForSelector(".toast");
    await page.waitForSelector(".toast", { state: "detached" });
    assert.deepEqual(page.errors, []);
  });

  test("on a phone the help button sits above the composer, and the open sidebar's backdrop covers it", async (t) => {
    const page = await openAt("#/a/reader", { width: 390, height: 844 });
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    await page.fill("#input", "First line\nsecond line\nthird line\nfourth line");
    const [fab, composer] = await Promise.all(["#help-fab", "#composer"].map((s) => page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
    assert.ok(fab.bottom <= composer.top, `the help button ends at ${fab.bottom}, the composer starts at ${composer.top}`);
    const onTop = () => page.$eval("#help-fab", (fab) => {
      const r = fab.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === fab;
    });
    assert.equal(await onTop(), true);
    await page.click("#menu-btn");
    await page.waitForSelector("body.sidebar-open");
    assert.equal(await onTop(), false);
    await page.keyboard.press("Tab");
    assert.notEqual(await page.evaluate(() => document.activeElement?.id), "help-fab");
    assert.deepEqual(page.errors, []);
  });

  test("the More menu is worked with the arrow keys", async (t) => {
    const page = await openAt("#/a/reader");
    t.after(() => page.context().close());
    await page.waitForSelector(".chat-empty");
    const focused = () => page.evaluate(() => document.activeElement?.textContent.trim() || document.activeElement?.id);
    await page.focus("#more-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#more-menu:not([hidden])");
    assert.equal(await focused(), "Save this chat as a skill…");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "Rename chat");
    await page.keyboard.press("End");
    assert.equal(await focused(), "Delete chat");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "Save this chat as a skill…");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "Delete chat");
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#more-menu"), false);
    assert.equal(await focused(), "more-btn");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "Save this chat as a skill…");
    assert.equal(await page.getAttribute("#more-btn", "aria-expanded"), "true");
    assert.deepEqual(page.errors, []);
  });

  test("the manual names the version the program reports", async (t) => {
    const page = await open(node.url);
    t.after(() => page.context().close());
    const { version } = await nodeApi("/api/node");
    assert.match(version, /^\d+\.\d+\.\d+/);
    await openSettings(page);
    await goTo(page, "Manual");
    assert.equal(await page.textContent("#dlg-settings .manual p"), `This manual covers Quillmere ${version}.`);
    assert.deepEqual(page.errors, []);
  });
});

describe("notices about files", { timeout: SUITE_MS }, () => {
  before(setUp);
  test("a model file loaded from this computer is ready under its own name, as written", async (t) => {
    await writeGguf(join(node.shared, "tiny.gguf"), { size: 8192 });
    const page = await open(node.url);
    t.after(() => page.context().close());
    await openSettings(page);
    await goTo(page, "Local models");
    await page.click('#dlg-settings button:text-is("Use a model file I have (.gguf)")');
    await pickFolder(page, "#dlg-load .load-pick", node.shared);
    await page.click('#dlg-load .picker-row.file:has-text("tiny.gguf")');
    await page.waitForSelector('#dlg-load [data-role="cancel"]:text-is("Done")');
    assert.equal(await page.textContent(".toast span"), "tiny.gguf is ready.");
    assert.deepEqual(page.errors, []);
  });
});
