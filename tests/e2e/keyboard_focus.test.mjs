// The keyboard's place, worked by keyboard in headless Chromium against one real node signed up
// through the fake account service: the composer after signing up, Email on a sign-in that lists
// accounts used here, the rail button after choosing a settings page, lists drawn again under the
// focus, the phone's closed sidebar out of reach, windows that hold Tab and give the focus back,
// and Escape that asks before typed changes are lost. Requests off 127.0.0.1 are refused.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { footDrawn, launch, openPage, settle, shoot, SUITE_MS } from "./support/browser.mjs";
import { startFakeOpenAI } from "./support/fake_openai.mjs";
import { PASSWORD, PROGRAM, startNode } from "./support/node_process.mjs";

const step = (name) => `#dlg-signin .si-step[data-step="${name}"]`;

let browser = null;
let provider = null;
let desk = null;

before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  desk = await startNode({ providerUrl: provider.url, signedIn: false });
  assert.equal(desk.notServing, undefined);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await desk?.stop();
  await provider?.close();
});

async function open({ width = 1280, height = 800, look } = {}) {
  const page = await openPage(browser, desk.url, {
    width, height, look,
    async prepare(context) {
      await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()).catch(() => {}));
      await context.addInitScript(() => sessionStorage.setItem("qlm.link-later", "1"));
    },
  });
  await page.waitForSelector("#settings-btn");
  return page;
}

// A page of its own on the signed-in node, on the home screen once it has loaded.
async function home(options) {
  const page = await open(options);
  await page.waitForSelector('.agent-card[data-slug="assistant"]');
  await footDrawn(page);
  return page;
}

// What has the focus, in words a failure can show.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page's body";
    const words = (el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent || el.name || "").trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${words}"`;
  });

// Waits until the focus is on an element matching `selector`; a wait that ends first says where it is.
async function focusOn(page, selector) {
  try {
    await page.waitForFunction((s) => document.activeElement?.matches(s), selector);
  } catch (e) {
    assert.fail(`the focus is on ${await focused(page)}, not ${selector} (${e.message.split("\n")[0]})`);
  }
}

const isFocused = (page, selector) => page.evaluate((s) => !!document.activeElement?.matches(s), selector);

// Presses Tab (or Shift+Tab) until the focus is on `selector`, as a person walks to a control.
async function tabTo(page, selector, { back = false, most = 80 } = {}) {
  for (let i = 0; i < most; i++) {
    if (await isFocused(page, selector)) return;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  assert.fail(`${most} presses of Tab never reached ${selector}; the focus is on ${await focused(page)}`);
}

// Walks Tab from the focused control until it comes back to it, then Shift+Tab the same way.
// Every stop is marked; the result holds the stops both ways, every control the person can see
// in `scope` (else the open window, or the page when none is open) that the walk missed, and any
// stop outside it or off screen.
async function walkAround(page, scope, most = 120) {
  await page.evaluate(() => {
    for (const el of document.querySelectorAll("[data-walked]")) delete el.dataset.walked;
    window.__walk = [];
    window.__mark = () => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      el.dataset.walked ??= String(window.__walk.length);
      window.__walk.push(el);
      return `${el.dataset.walked} ${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 30)}"`;
    };
  });
  const start = await page.evaluate(() => window.__mark());
  assert.ok(start !== null, "the walk starts on a control");
  // A press that leaves the focus where it was is no stop: when Tab leaves the page for the
  // browser's own controls, the browser moves the focus out of the document in its own time, so the
  // last control may still hold it when it is asked.
  const walkOnce = async (key) => {
    const stops = [start];
    for (let i = 0; i < most; i++) {
      await page.keyboard.press(key);
      const at = await page.evaluate(() => window.__mark());
      if (at?.split(" ")[0] === start.split(" ")[0]) break;
      if (at !== null && at !== stops.at(-1)) stops.push(at);
    }
    return stops;
  };
  const forth = await walkOnce("Tab");
  const back = await walkOnce("Shift+Tab");
  const found = await page.evaluate((within) => {
    const scope = (within && document.querySelector(within)) || [...document.querySelectorAll("dialog[open]")].at(-1) || document;
    const seen = (el) => el.getClientRects().length && el.checkVisibility({ visibilityProperty: true }) && !el.closest("[inert]");
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent || el.name || "").trim().slice(0, 40)}"`;
    const radioTaken = (el) => el.type === "radio" && [...document.querySelectorAll(`input[type=radio][name="${CSS.escape(el.name)}"]`)].some((r) => r.dataset.walked);
    const missed = [...scope.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex]")]
      .filter((el) => el.tabIndex >= 0 && !el.disabled && el.type !== "hidden" && seen(el) && !el.dataset.walked && !radioTaken(el))
      .map(name);
    const width = innerWidth;
    const astray = window.__walk
      .filter((el) => (scope !== document && !scope.contains(el)) || el.closest("[inert]") || el.getBoundingClientRect().right <= 0 || el.getBoundingClientRect().left >= width)
      .map(name);
    return { missed, astray: [...new Set(astray)] };
  }, scope);
  return { forth, back, ...found };
}

// Settings, opened from the sidebar's button by keyboard; `titled` waits for a page's title.
async function openSettings(page) {
  await tabTo(page, "#settings-btn");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#dlg-settings[open]");
}

const titled = (page, title) => page.waitForFunction((t) => document.querySelector("#dlg-settings .set-title").textContent === t, title);

// A full walk: every control reached, nothing astray, and Shift+Tab the same stops the other way.
async function assertWalk(page, what, scope) {
  const walk = await walkAround(page, scope);
  assert.deepEqual(walk.missed, [], `${what}: controls Tab never reaches`);
  assert.deepEqual(walk.astray, [], `${what}: stops outside what is open or off screen`);
  assert.deepEqual(walk.back.slice(1).reverse(), walk.forth.slice(1), `${what}: Shift+Tab walks back the same way`);
  return walk;
}

describe("the keyboard's place", { timeout: SUITE_MS }, () => {
  let page = null;

  test("after signing up by keyboard the chat's composer has the focus, and what is typed lands there", async () => {
    page = await open();
    await page.waitForSelector(`${step("login")}:not([hidden])`);
    await focusOn(page, `${step("login")} [name="email"]`);
    await assertWalk(page, "the sign-in");
    await tabTo(page, `${step("login")} [data-go="create"]`);
    await page.keyboard.press("Enter");
    await focusOn(page, `${step("create")} [name="name"]`);
    await page.keyboard.type("Robin");
    await page.keyboard.press("Tab");
    await page.keyboard.type("robin@example.org");
    await page.keyboard.press("Tab");
    await page.keyboard.type(PASSWORD);
    await tabTo(page, `${step("create")} [name="terms"]`);
    await page.keyboard.press("Space");
    await tabTo(page, `${step("create")} [data-act="create"]`);
    await page.keyboard.press("Enter");
    await focusOn(page, `${step("code")} [name="code"]`);
    await page.keyboard.type((await desk.account.state()).mailed);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Turn on two-step sign-in?')");
    await focusOn(page, "#dlg-ask button");
    // "Later".
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask", { state: "hidden" });
    await page.waitForFunction(() => location.hash === "#/a/assistant");
    await focusOn(page, "#input");
    await page.keyboard.type("Hello there");
    assert.equal(await page.inputValue("#input"), "Hello there");
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    assert.deepEqual(page.errors, []);
  });

  test("a sign-in that lists an account used here before starts on Email", async () => {
    await tabTo(page, "#signout-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Sign out')");
    await tabTo(page, '#dlg-ask [data-role="ok"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector(`${step("login")} .si-here:not([hidden]) button`);
    await focusOn(page, `${step("login")} [name="email"]`);
    await page.keyboard.type("robin@example.org");
    assert.equal(await page.inputValue(`${step("login")} [name="email"]`), "robin@example.org");
    // The account's own button is still a stop on the way.
    await tabTo(page, `${step("login")} .si-here button`, { back: true });
    await page.keyboard.press("Enter");
    await focusOn(page, `${step("login")} [name="password"]`);
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-signin", { state: "hidden" });
    await focusOn(page, "#input");
    assert.deepEqual(page.errors, []);
  });

  test("choosing a settings page by keyboard keeps the focus on its rail button, and a page drawn again keeps its control", async () => {
    await page.context().close();
    page = await home();
    await openSettings(page);
    await tabTo(page, '#dlg-settings .set-rail-item[data-key="computers"]');
    await page.keyboard.press("Enter");
    await titled(page, "Your devices");
    await focusOn(page, '#dlg-settings .set-rail-item[data-key="computers"][aria-current="page"]');
    // The next stops go on down the rail, not from its top.
    await page.keyboard.press("Tab");
    await focusOn(page, '#dlg-settings .set-rail-item[data-key="backup"]');
    await page.keyboard.press("Enter");
    await titled(page, "Backup");
    await focusOn(page, '#dlg-settings .set-rail-item[data-key="backup"]');
    // Back, at the start of the visit, turns off: the keyboard goes to Forward.
    await tabTo(page, '#dlg-settings [data-act="back"]');
    await page.keyboard.press("Enter");
    await titled(page, "Your devices");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#dlg-settings .set-title").textContent !== "Your devices");
    await focusOn(page, '#dlg-settings [data-act="forward"]');

    // A page drawn again after its own save keeps the control the person was on.
    await tabTo(page, '#dlg-settings .set-rail-item[data-key="advanced"]', { back: true });
    await page.keyboard.press("Enter");
    await page.waitForSelector('#dlg-settings .set-inner[data-page="advanced"] .set-number');
    await tabTo(page, "#dlg-settings .set-number");
    await page.evaluate(async () => (await import("/js/settings/window.js")).redrawSettings());
    await focusOn(page, "#dlg-settings .set-number");
    // A card that opens a sub-page hands the focus to that page.
    await tabTo(page, '#dlg-settings .set-link-card:first-child', { back: true });
    await page.keyboard.press("Enter");
    await titled(page, "Connection details");
    await focusOn(page, '#dlg-settings .set-pane :is(button, input, a, select, textarea, summary, [tabindex])');
    await assertWalk(page, "Settings › Connection details");
    // A page with closed folds: what they hold is no stop until they open.
    await tabTo(page, '#dlg-settings .set-rail-item[data-key="local"]', { back: true });
    await page.keyboard.press("Enter");
    await titled(page, "Local models");
    await page.waitForSelector('#dlg-settings .set-inner[data-page="local"] details:not([open]) button', { state: "attached" });
    await settle(page);
    await assertWalk(page, "Settings › Local models");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-settings", { state: "hidden" });
    // The window gives the focus back to what opened it.
    await focusOn(page, "#settings-btn");
    assert.deepEqual(page.errors, []);
  });

  test("the home screen's cards and the sidebar's rows keep the focus when drawn again", async () => {
    await page.context().close();
    page = await home();
    await tabTo(page, '.agent-card[data-slug="assistant"] .ac-actions button');
    await page.evaluate(async () => (await import("/js/screens/home.js")).renderAgentGrid());
    await focusOn(page, '.agent-card[data-slug="assistant"] .ac-actions button');
    await assertWalk(page, "home");
    // The larger card, opened by its button, holds the keyboard and gives it back.
    await tabTo(page, '.agent-card[data-slug="assistant"] .ac-more', { back: true });
    await page.keyboard.press("Enter");
    await focusOn(page, ".bigcard button");
    await assertWalk(page, "the larger card", ".bigcard");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".bigcard", { state: "detached" });
    await focusOn(page, '.agent-card[data-slug="assistant"] .ac-more');
    // The chat list, with a chat in it.
    await tabTo(page, '.agent-card[data-slug="assistant"]', { back: true });
    await page.keyboard.press("Enter");
    await focusOn(page, "#input");
    await page.keyboard.type("What lakes are there?");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#chat-list .sb-row[data-id]");
    await page.waitForSelector(".msg.assistant .msg-foot");
    await settle(page);
    await tabTo(page, "#chat-list .sb-row[data-id] .row-act", { back: true });
    await page.evaluate(async () => (await import("/js/screens/sidebar.js")).renderChatList());
    await focusOn(page, "#chat-list .sb-row[data-id] .row-act");
    await assertWalk(page, "a chat");
    assert.deepEqual(page.errors, []);
  });

  test("on a phone the closed sidebar takes no focus; the sidebar and Settings hold Tab while open and give the focus back", async () => {
    const phone = await home({ width: 390, height: 844 });
    await phone.keyboard.press("Tab");
    await focusOn(phone, "#menu-btn");
    await assertWalk(phone, "home on a phone");
    await phone.keyboard.press("Enter");
    await phone.waitForSelector("body.sidebar-open");
    await settle(phone);
    await focusOn(phone, "#sidebar button");
    await assertWalk(phone, "the open sidebar", "#sidebar");
    await phone.keyboard.press("Escape");
    await phone.waitForSelector("body:not(.sidebar-open)");
    await focusOn(phone, "#menu-btn");
    await phone.keyboard.press("Enter");
    await phone.waitForSelector("body.sidebar-open");
    await openSettings(phone);
    await focusOn(phone, "#dlg-settings *");
    await assertWalk(phone, "Settings on a phone");
    await tabTo(phone, '#dlg-settings .set-rail-item[data-key="folders"]');
    await phone.keyboard.press("Enter");
    await titled(phone, "Folders");
    // The rail gives way to the page; the keyboard is on the way back to it.
    await focusOn(phone, '#dlg-settings [data-act="rail"]');
    await phone.keyboard.press("Enter");
    await focusOn(phone, '#dlg-settings .set-rail-item[data-key="folders"]');
    await phone.keyboard.press("Escape");
    await phone.waitForSelector("#dlg-settings", { state: "hidden" });
    await focusOn(phone, "#settings-btn");
    await shoot(phone, "keyboard-phone-sidebar");
    assert.deepEqual(phone.errors, []);
    await phone.context().close();
  });

  test("Escape asks before typed changes are lost, in Settings › You and in the agent editor", async () => {
    await page.context().close();
    page = await home();
    await openSettings(page);
    await tabTo(page, '#dlg-settings .set-rail-item[data-key="account"]', { back: true });
    await page.keyboard.press("Enter");
    await page.waitForSelector('#dlg-settings .set-inner[data-page="account"] input[type="text"]');
    await tabTo(page, '#dlg-settings .set-inner input[type="text"]');
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Robin Hood");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Typed changes')");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), "You typed changes in You that are not saved. Leave without saving them?");
    await shoot(page, "keyboard-escape-typed");
    // No: the page and its text stay, and the focus is back in the field.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask", { state: "hidden" });
    assert.ok(await page.isVisible("#dlg-settings"));
    await focusOn(page, '#dlg-settings .set-inner input[type="text"]');
    assert.equal(await page.inputValue('#dlg-settings .set-inner input[type="text"]'), "Robin Hood");
    // Leave: Settings closes.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Typed changes')");
    await tabTo(page, '#dlg-ask [data-role="ok"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-settings", { state: "hidden" });
    await focusOn(page, "#settings-btn");

    // The agent editor: untouched, Escape closes it at once and the focus goes back to its button.
    await tabTo(page, '.agent-card[data-slug="assistant"] .ac-actions button');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-agent[open] #agent-grants input");
    await focusOn(page, "#dlg-agent *");
    await assertWalk(page, "the agent editor");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-agent", { state: "hidden" });
    await focusOn(page, '.agent-card[data-slug="assistant"] .ac-actions button');
    // Typed in, Escape asks; No keeps the text.
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-agent[open] #agent-grants input");
    await tabTo(page, '#agent-form [name="role"]');
    await page.keyboard.type("Guide");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Typed changes')");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), "You typed changes in the agent editor that are not saved. Leave without saving them?");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask", { state: "hidden" });
    assert.ok(await page.isVisible("#dlg-agent"));
    assert.match(await page.inputValue('#agent-form [name="role"]'), /Guide$/);
    await focusOn(page, '#agent-form [name="role"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Typed changes')");
    await tabTo(page, '#dlg-ask [data-role="ok"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-agent", { state: "hidden" });
    assert.deepEqual(page.errors, []);
  });
});
