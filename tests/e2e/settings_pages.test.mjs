// The settings pages against the real node and the fakes of 127.0.0.1: a new user's first model
// through the page alone, Your models (cloud services, default models, the comparison), Tools with
// npm's reference MCP servers over stdio and streamable HTTP, Skills, and This computer.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { createServer, request as httpRequest } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { SUITE_MS } from "./support/browser.mjs";
import { FAKE_REPLY } from "./support/fake_openai.mjs";
import { reportedPort } from "./support/node_process.mjs";
import { fakes, goTo, node, open, openSettings, paneText, pickFolder, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const EVERYTHING = fileURLToPath(new URL("../../node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url));
const REPORT_PORT = fileURLToPath(new URL("./support/report_port.cjs", import.meta.url));
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const call = (base, path, body, method) =>
  fetch(new URL(path, base), body === undefined && !method ? {} : { method: method ?? "POST", headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) }).then((r) => r.json());

const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const saveDialog = async (page) => {
  await page.click(`${dialog} .dlg-buttons .own`);
  await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
};

describe("a new user's first model, through the page alone", { timeout: SUITE_MS }, () => {
  test("needs a model, opens Your models, adds the fake service with its key, picks it first, and the first message streams", async (t) => {
    const fresh = await node({ providerUrl: undefined, agents: [], serviceModels: [] });
    const page = await open(fresh.url);
    await page.waitForSelector(".agent-card[data-slug]");
    await page.click(".agent-card[data-slug]");
    await page.waitForSelector(".chat-empty.needs-model");
    assert.deepEqual(await page.$$eval(".chat-empty.needs-model button", (els) => els.map((e) => e.textContent)), ["A model on this computer", "A cloud service I have a key for"]);
    await shoot(page, "settings-needs-model");
    await page.click('.chat-empty button:text-is("A cloud service I have a key for")');
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title")?.textContent === "Your models");
    await page.click('#dlg-settings button:text-is("Add a cloud service")');
    await page.selectOption(field("Service"), "custom");
    await page.fill(field("Name"), "My fake service");
    await page.fill(field("API key"), "sk-first");
    await page.fill(field("Address"), fakes.provider.url);
    await page.click(`${dialog} button:text-is("Test")`);
    await page.waitForSelector(`${dialog} .test-line:has-text("WORKS")`);
    await saveDialog(page);
    await page.waitForSelector('#dlg-settings .provider-row:has-text("My fake service") :text("2 models")');
    const first = '#dlg-settings select[aria-label="First choice"]';
    await page.waitForSelector(`${first} option:text-is("Fake Chat 1")`, { state: "attached" });
    await page.selectOption(first, { label: "Fake Chat 1" });
    await page.click('#dlg-settings button:text-is("Save default models")');
    await page.waitForSelector('.toast:has-text("Default models saved.")');
    await page.click('#dlg-settings [data-act="close"]');
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    await page.click("#new-chat");
    // The starter agent may read files: the fake then first answers with a tool call. A plain reply here.
    const tool = fakes.provider.tool;
    fakes.provider.tool = "no_such_tool";
    t.after(() => (fakes.provider.tool = tool));
    const release = fakes.provider.hold();
    await page.fill("#input", "How is the lake?");
    await page.click("#send-btn");
    await page.waitForFunction((t) => document.querySelector(".msg.assistant .bubble")?.textContent.includes(t), FAKE_REPLY[0].trim());
    // Written while it streams: the rest arrives only after the fake lets go.
    assert.ok(!(await page.textContent(".msg.assistant .bubble")).includes("today"));
    release();
    await page.waitForFunction((t) => document.querySelector(".msg.assistant .bubble")?.textContent.includes(t), FAKE_REPLY.join(""));
    assert.deepEqual(page.errors, []);
  });
});

describe("Your models", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;
  const moreConfig = () => [
    // Saved before services were recorded: a preset's address with a trailing slash. Off, so the
    // node never calls it.
    "[providers.oldgroq]", 'kind = "openai_compat"', 'base_url = "https://api.groq.com/openai/v1/"', 'locality = "cloud"', 'secret = "oldgroq_key"', 'label = "Old Groq key"', "enabled = false", "",
  ];

  test("cloud services: an old entry under its preset, added, tested, switched, edited with a blank key and removed", async () => {
    desk = await node({ moreConfig, moreSecrets: ['oldgroq_key = "gsk-old"'] });
    await fakes.service.control("answer", { op: "devices", body: JSON.stringify({ devices: [
      { node_id: "e2e-node", name: "Test desk", signed_in: true, this: true },
      { node_id: "laptop-7", name: "Robin's laptop", signed_in: true, this: false },
    ] }) });
    page = await open(desk.url);
    await openSettings(page);
    await page.waitForSelector("#dlg-settings .service-card");
    const groq = '#dlg-settings .service-card[data-service="groq"]';
    assert.match(await page.textContent(groq), /Old Groq key\s*switched off/);
    const fake = '#dlg-settings .provider-row[data-id="fake"]';
    await page.waitForSelector(`${fake} :text("2 models")`);
    await page.click(`${fake} button:text-is("Test")`);
    await page.waitForSelector(`${fake} .test-line:has-text("WORKS")`);
    assert.match(await page.textContent(`${fake} .test-line`), /2 models: fake-chat-1, fake-chat-2-mini/);

    // A service that does not answer.
    await page.click('#dlg-settings button:text-is("Add a cloud service")');
    await page.selectOption(field("Service"), "custom");
    await page.fill(field("API key"), "sk-x");
    await page.fill(field("Address"), "http://127.0.0.1:9/v1");
    await page.click(`${dialog} button:text-is("Test")`);
    await page.waitForSelector(`${dialog} .test-line:has-text("NOT WORKING")`);
    await page.click(`${dialog} [data-role="cancel"]`);

    await page.click('#dlg-settings button:text-is("Add a cloud service")');
    await page.selectOption(field("Service"), "custom");
    await page.fill(field("Name"), "Second fake");
    await page.fill(field("API key"), "sk-second");
    await page.fill(field("Address"), fakes.provider.url);
    await saveDialog(page);
    const second = '#dlg-settings .provider-row:has(.set-row-title:text-is("Second fake"))';
    await page.waitForSelector(`${second} :text("2 models")`);
    const id = await page.getAttribute(second, "data-id");
    const secrets = await call(desk.url, "/api/secrets");
    const secretName = (await call(desk.url, "/api/node")).providers.find((p) => p.id === id).needs_secret;
    assert.ok(JSON.stringify(secrets).includes(secretName));
    await shoot(page, "settings-models");

    await page.uncheck(`${second} input[type="checkbox"]`);
    await page.waitForSelector('.toast:has-text("It is switched off.")');
    await page.waitForSelector(`${second} :text("switched off")`);
    await page.check(`${second} input[type="checkbox"]`);
    await page.waitForSelector(`${second} :text("2 models")`);

    // Edited with the key left blank: the stored one is kept and still answers.
    await page.click(`${second} button:text-is("Edit")`);
    assert.equal(await page.getAttribute(field("API key"), "placeholder"), "stored (leave blank to keep it)");
    await page.fill(field("Name"), "Second fake, renamed");
    await saveDialog(page);
    const renamed = `#dlg-settings .provider-row[data-id="${id}"]`;
    await page.waitForSelector(`${renamed} .set-row-title:text-is("Second fake, renamed")`);
    await page.click(`${renamed} button:text-is("Test")`);
    await page.waitForSelector(`${renamed} .test-line:has-text("WORKS")`);
    const auth = fakes.provider.requests.filter((r) => r.url.endsWith("/models")).length;
    assert.ok(auth > 0);

    await page.click(`${renamed} button:text-is("Remove")`);
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(renamed, { state: "detached" });
    assert.ok(!(await call(desk.url, "/api/node")).providers.some((p) => p.id === id));
    assert.deepEqual(page.errors, []);
  });

  test("default models for all devices and for one device; a second choice alone is refused", async () => {
    const first = '#dlg-settings select[aria-label="First choice"]';
    const secondChoice = '#dlg-settings select[aria-label="Second choice"]';
    await page.selectOption(first, "");
    await page.selectOption(secondChoice, { label: "Fake Chat 2 Mini" });
    await page.click('#dlg-settings button:text-is("Save default models")');
    await page.waitForSelector('.toast:has-text("Pick a first choice.")');
    await page.selectOption(first, { label: "Fake Chat 1" });
    await page.click('#dlg-settings button:text-is("Save default models")');
    await page.waitForSelector('.toast:has-text("Default models saved. Every device without its own now uses them.")');
    assert.deepEqual((await call(desk.url, "/api/defaults")).all.slice(0, 2), ["fake/fake-chat-1", "fake/fake-chat-2-mini"]);
    await page.waitForSelector('#dlg-settings .provider-row[data-id="fake"] .chip:has-text("first choice")');

    const laptop = '#dlg-settings .set-row[data-device="laptop-7"]';
    await page.waitForSelector(laptop);
    assert.match(await page.textContent(laptop), /Uses the default models of all my devices/);
    await page.click(`${laptop} button:text-is("Choose for this device")`);
    await page.selectOption(`${dialog} select[aria-label="First choice"]`, { label: "Fake Chat 2 Mini" });
    await saveDialog(page);
    await page.waitForSelector('.toast:has-text("Robin\'s laptop now uses its own default models.")');
    assert.deepEqual((await call(desk.url, "/api/defaults")).devices["laptop-7"][0], "fake/fake-chat-2-mini");
    await page.waitForSelector(`${laptop}:has-text("Default models of its own")`);
  });

  test("two models compared, both streaming, with no chat left behind", async () => {
    const before = (await call(desk.url, "/api/sessions")).length;
    await page.click('#dlg-settings button:text-is("Compare two models")');
    await page.waitForSelector("#dlg-compare[open]");
    const a = await page.inputValue('#dlg-compare select[aria-label="Model A"]');
    const b = await page.inputValue('#dlg-compare select[aria-label="Model B"]');
    assert.notEqual(a, b);
    await page.selectOption('#dlg-compare select[aria-label="Model A"]', "fake/fake-chat-1");
    await page.selectOption('#dlg-compare select[aria-label="Model B"]', "fake/fake-chat-2-mini");
    await page.click('#dlg-compare button:text-is("Ask both")');
    assert.equal(await page.inputValue('#dlg-compare textarea[aria-label="Ask both"]'), "Who are you, and who made you?");
    await page.waitForFunction((t) => [...document.querySelectorAll("#dlg-compare .compare-out")].filter((o) => o.textContent.includes(t)).length === 2, FAKE_REPLY.join(""));
    await shoot(page, "settings-compare");
    await waitFor(async () => (await call(desk.url, "/api/sessions")).length === before, "the comparison's chats to go");
    await page.click('#dlg-compare [data-role="close"]');
  });
});

describe("Tools and Skills", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;
  let everything = null;
  let proxy = null;
  const seenAuth = [];
  // Ended here too: a server left running when a test fails keeps the whole file from ending.
  after(() => {
    everything?.kill();
    proxy?.closeAllConnections();
    proxy?.close();
  });

  const moreConfig = () => [
    "[mcp.oldfiles]", 'kind = "stdio"', 'command = "npx"', 'args = ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"]', `description = ${JSON.stringify(HOSTILE)}`, "enabled = false", "",
  ];
  const agents = [
    { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:time"] } },
    { slug: "cleo", spec: { name: "Cleo", role: "Does everything", default_model: "fake/fake-chat-1", tools: ["*"] } },
  ];

  test("the abilities with their state; a tool that repeats one carries its note; a hostile description is only text", async () => {
    desk = await node({ moreConfig, agents });
    // npm's reference server over streamable HTTP, behind a recorder of the token it is sent.
    // It takes the port the system gives it, which a loaded helper reports.
    everything = spawn(process.execPath, ["--require", REPORT_PORT, EVERYTHING, "streamableHttp"], { env: { ...process.env, PORT: "0" }, stdio: ["ignore", "ignore", "pipe"] });
    const port = await reportedPort(everything, /report-port: listening on (\d+)/, "server-everything").port;
    proxy = createServer((req, res) => {
      seenAuth.push(req.headers.authorization ?? null);
      const out = httpRequest({ host: "127.0.0.1", port, path: req.url, method: req.method, headers: req.headers }, (up) => (res.writeHead(up.statusCode, up.headers), up.pipe(res)));
      req.pipe(out);
    });
    await new Promise((r) => proxy.listen(0, "127.0.0.1", r));
    // The page's clock runs as the real one; a test moves it on past the page's timers.
    page = await open(desk.url, { clock: true });
    await openSettings(page);
    await goTo(page, "Tools");
    const files = '#dlg-settings .set-card[data-group="files"]';
    assert.match(await page.textContent(files), /^Files\s*READY/);
    assert.match(await page.textContent(files), /Built into the app\./);
    const email = '#dlg-settings .set-card[data-group="email"]';
    assert.match(await page.textContent(email), /Add an account under Email\./);
    const old = '#dlg-settings .set-card[data-server="oldfiles"]';
    assert.match(await page.textContent(old), /The built-in Files ability does the same job/);
    assert.ok((await page.textContent(`${old} .muted`)).includes(HOSTILE));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval("#dlg-settings img[src='x']", (els) => els.length), 0);
    assert.match(await page.textContent('#dlg-settings .set-card[data-preset="git"]'), /NOT ADDED/);
    await shoot(page, "settings-tools");
  });

  test("\"Use a copy I have\" opens the loader at the home folder with files to pick, and Cancel changes nothing", async () => {
    const before = await call(desk.url, "/api/mcp");
    const row = '#dlg-settings .set-row:has(.set-row-title:text-is("Node.js"))';
    await page.click(`${row} button:text-is("Use a copy I have")`);
    await page.waitForSelector("#dlg-load[open] .picker-path");
    assert.equal(await page.textContent("#dlg-load .dlg-title"), "Use a copy you have: Node.js");
    assert.equal(await page.textContent("#dlg-load .load-hint"), 'Pick the file, or open the folder that holds its files and press "Use this folder".');
    assert.ok(await page.isVisible('#dlg-load button:text-is("Use this folder")'));
    await page.click('#dlg-load [data-role="cancel"]');
    await page.waitForSelector("#dlg-load:not([open])", { state: "attached" });
    assert.deepEqual(await call(desk.url, "/api/mcp"), before);
  });

  test("npm's reference server added over stdio and over streamable HTTP with a token, tested, edited without the token, removed", async () => {
    // What is typed stays where it is typed: the window gives its first field the focus as it
    // opens, never later from under a field the person moved to (every timer it set as it opened
    // has run once the clock is a second on).
    const first = await page.evaluate(() => {
      [...document.querySelectorAll("#dlg-settings button")].find((b) => b.textContent === "Add a tool…").click();
      const form = document.querySelector("#dlg-set-form");
      const given = document.activeElement === form.querySelector("input");
      form.querySelectorAll("input")[1].focus();
      return given;
    });
    await page.clock.runFor(1000);
    const kept = await page.evaluate(() => document.activeElement === document.querySelectorAll("#dlg-set-form input")[1]);
    assert.deepEqual({ first, kept }, { first: true, kept: true });
    await page.fill(field("Name"), "Everything here");
    await page.selectOption(field("Where it runs"), "stdio");
    await page.fill(field("Command"), process.execPath);
    await page.fill(field("Arguments (one per line)"), `${EVERYTHING}\nstdio`);
    await saveDialog(page);
    const local = '#dlg-settings .set-card:has(.set-row-title:text-is("Everything here"))';
    await page.waitForSelector(local);
    await page.click(`${local} button:text-is("Test")`);
    await page.waitForSelector(`${local} .tool-list li`);
    assert.match(await page.textContent(`${local} .test-out p`), /: \d+ tools$/);
    assert.ok((await page.$$eval(`${local} .tool-list li b`, (els) => els.map((e) => e.textContent))).includes("echo"));

    await page.click('#dlg-settings button:text-is("Add a tool…")');
    await page.fill(field("Name"), "Everything online");
    await page.selectOption(field("Where it runs"), "http");
    await page.fill(field("Web address"), `http://127.0.0.1:${proxy.address().port}/mcp`);
    await page.fill(field("Access token, if it needs one"), "tok-123");
    await saveDialog(page);
    const web = '#dlg-settings .set-card:has(.set-row-title:text-is("Everything online"))';
    await page.waitForSelector(web);
    const id = await page.getAttribute(web, "data-server");
    const stored = async () => (await call(desk.url, "/api/mcp")).find((s) => s.id === id).config.auth;
    assert.equal(await stored(), `secret:mcp_${id}_token`);
    await page.click(`${web} button:text-is("Test")`);
    await page.waitForSelector(`${web} .tool-list li`);
    assert.ok(seenAuth.includes("Bearer tok-123"));

    await page.click(`${web} button:text-is("Edit")`);
    assert.equal(await page.inputValue(field("Access token, if it needs one")), "");
    await page.fill(field("What it gives the agent"), "Every kind of test tool.");
    await saveDialog(page);
    await page.waitForSelector(`${web} .muted:text-is("Every kind of test tool.")`);
    assert.equal(await stored(), `secret:mcp_${id}_token`);

    for (const card of [web, local]) {
      await page.click(`${card} button:text-is("Remove")`);
      await page.click('#dlg-ask [data-role="ok"]');
      await page.waitForSelector(card, { state: "detached" });
    }
    assert.deepEqual((await call(desk.url, "/api/mcp")).map((s) => s.id), ["oldfiles"]);
  });

  test("skills made, edited, imported from a folder and deleted; an agent that may use everything is ticked and fixed", async () => {
    await goTo(page, "Skills");
    assert.match(await paneText(page), /No skills yet\./);
    await page.click('#dlg-settings button:text-is("New skill")');
    await page.fill(field("Name"), "Weekly report");
    await page.fill(field("What it is for, in one line"), "When asked for the weekly report.");
    await page.fill(field("The steps to follow"), "1. Read the notes.\n2. Write the report.");
    const cleo = `${dialog} .checks label:has-text("Cleo") input`;
    assert.ok(await page.isChecked(cleo));
    assert.ok(await page.isDisabled(cleo));
    assert.match(await page.textContent(`${dialog} .checks label:has-text("Cleo")`), /\(may use everything\)/);
    assert.ok(await page.isChecked(`${dialog} .checks label:has-text("Ada") input`));
    await saveDialog(page);
    await page.waitForSelector('.toast:has-text("The skill is made.")');
    const card = '#dlg-settings .skill-card[data-skill="Weekly report"]';
    await page.waitForSelector(card);
    // Only Ada was posted; the node lists Cleo too, who may use everything.
    assert.deepEqual((await call(desk.url, "/api/skills")).find((x) => x.name === "Weekly report").agents.sort(), ["ada", "cleo"]);
    assert.match(await page.textContent(card), /Used by Ada, Cleo\./);
    await page.press(card, "Enter");
    await page.waitForSelector(`${dialog}[open]`);
    await page.fill(field("What it is for, in one line"), "Every Friday.");
    await saveDialog(page);
    await page.waitForSelector(`${card} .muted:text-is("Every Friday.")`);

    const folder = join(desk.shared, "skill-box", "tidy-notes");
    await mkdir(folder, { recursive: true });
    await writeFile(join(folder, "SKILL.md"), "---\nname: tidy-notes\ndescription: Tidies the notes folder.\n---\n1. Sort the notes.\n");
    await page.click('#dlg-settings button:text-is("Import a skill folder")');
    await pickFolder(page, "#dlg-settings .set-picker", join(desk.shared, "skill-box"));
    await page.click('#dlg-settings .set-picker button:text-is("Share this folder")');
    await page.waitForSelector('.toast:has-text("The skill \\"tidy-notes\\" is here now.")');
    await page.waitForSelector('#dlg-settings .skill-card[data-skill="tidy-notes"]');
    await shoot(page, "settings-skills");

    await page.click(`${card} button:text-is("Edit")`);
    await page.click(`${dialog} button:text-is("Delete")`);
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector('.toast:has-text("Recently deleted brings it back for 30 days.")');
    await page.waitForSelector(card, { state: "detached" });
    assert.deepEqual((await call(desk.url, "/api/skills")).map((s) => s.name), ["tidy-notes"]);
    assert.deepEqual(page.errors, []);
  });
});

describe("This computer", { timeout: SUITE_MS }, () => {
  test("folders shared and unshared; text size and look kept across a reload", async () => {
    const desk = await node();
    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Folders");
    const row = '#dlg-settings .set-row:has(button:text-is("Stop sharing"))';
    await page.waitForSelector(row);
    await shoot(page, "settings-folders");
    await page.click(`${row} button`);
    await page.waitForSelector('#dlg-settings p.muted:text-is("No folders shared yet.")');
    assert.deepEqual((await call(desk.url, "/api/folders")).folders, []);
    await page.click('#dlg-settings button:text-is("Add a folder")');
    await pickFolder(page, "#dlg-settings .set-picker", desk.shared);
    await page.click('#dlg-settings .set-picker button:text-is("Share this folder")');
    await page.waitForSelector('.toast:has-text("Your changes are saved.")');
    await page.waitForSelector(row);
    assert.deepEqual((await call(desk.url, "/api/folders")).folders, [desk.shared]);

    await goTo(page, "Display & install");
    assert.match(await paneText(page), /Computer name\s*Test desk/);
    assert.match(await paneText(page), /Robin's folder/);
    await page.selectOption('#dlg-settings select[aria-label="Text size"]', "18");
    await page.click('#dlg-settings button:text-is("Switch to light")');
    await shoot(page, "settings-display");
    // Opened again without the look in the address: the kept one applies.
    await page.goto(desk.url);
    await page.waitForSelector("#settings-btn");
    assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), "18px");
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("light")));
    assert.deepEqual(page.errors, []);
  });
});
