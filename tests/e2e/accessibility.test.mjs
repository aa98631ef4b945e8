// Every screen (home, an agent's chats, a chat with a reply, the help window), the popups over them
// (the model menu with its folds and families open, the More menu, the agent switch, the phone's sidebar drawer,
// the agent editor and its model menu) and every settings page, with its folded parts open and the
// windows its main buttons open, checked by an
// accessibility engine (axe-core) in headless Chromium against the real node, wide and as a phone,
// dark and light: a rule broken at the "critical" or "serious" level fails the test, naming the
// screen, the rule and the elements that break it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { broken } from "./support/axe.mjs";
import { SUITE_MS } from "./support/browser.mjs";
import { node, open, openSettings, shown, useSettingsHarness } from "./support/settings_page.mjs";
import { COMPUTER_ONLY, SETTINGS_PAGES } from "../../web/js/lib/settings_words.js";

useSettingsHarness();

const PHONE = 820;

// The windows a page's buttons open, each checked over the page.
const WINDOWS = {
  models: ["Add a cloud service"],
  media: ["Set up", "Add a model from this computer"],
  mcp: ["Add a tool…"],
  skills: ["New skill"],
  email: ["Add account"],
  triggers: ["New automation"],
  team: ["Edit"],
  engines: ["Add a program"],
};

// The windows whose own model menu is checked open too.
const WITH_MODEL_MENU = new Set(["dlg-agent"]);

// More models of one service than the menu lists flat, so that it splits them into families.
const MANY = ["mistral-large-2407", "mistral-large-2411", "mistral-small-2409", "mistral-small-2501", "codestral-2405", "codestral-2501", "pixtral-large-2411", "ministral-8b-2410"];
const MANY_MODELS = () => ["[providers.mistral]", 'kind = "openai_compat"', 'base_url = "http://127.0.0.1:9/v1"', 'locality = "cloud"', `models = [${MANY.map((m) => JSON.stringify(m)).join(", ")}]`, ""];

// Opens the model menu of `button` with every fold open, checks it, and closes it by Escape, which
// gives the focus back to its button. With `families`, the menu must show the family heads.
async function checkModelMenu(page, check, screen, button, families = false) {
  await page.click(button);
  await page.waitForSelector(".mm-list");
  // Opened in place: a click by Playwright would first scroll the window under the list, which
  // closes it as any scroll that moves its button does.
  await page.$$eval('.mm-list .mm-head[aria-expanded="false"]', (heads) => heads.forEach((head) => head.click()));
  if (families) assert.ok(await page.$(".mm-list .mm-fam"), `${screen}: the model menu shows its families`);
  await check(`${screen} › the model menu`, ".mm-list");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".mm-list", { state: "detached" });
  assert.ok(await page.$eval(button, (b) => b === document.activeElement), `${screen}: Escape gives the focus back to the model button`);
}

// Opens a menu by its button, checks it and closes it by Escape.
async function checkMenu(page, check, screen, button, menu) {
  await page.click(button);
  await page.waitForSelector(`${menu}:not([hidden])`);
  await check(screen, menu);
  await page.keyboard.press("Escape");
  await page.waitForSelector(`${menu}[hidden]`, { state: "attached" });
}

// The parts a page's buttons add to it in place.
const ADDED = { phone: ["Add a rule"] };

async function sweep(url, width, height) {
  const page = await open(url, { width, height });
  const problems = [];
  const check = async (screen, within, levels) => {
    for (const p of await broken(page, within, levels)) problems.push(`${width}x${height} ${screen}: ${p}`);
  };
  await page.waitForSelector(".agent-card[data-slug]");
  await check("home");
  // Home with the tooltip box shown: nothing at all is found, at any level (the box is no content
  // of its own outside a landmark, only what it describes).
  await page.hover("#help-fab");
  await page.waitForSelector("#tipbox:popover-open");
  await check("home with the tooltip box", null, ["critical", "serious", "moderate", "minor"]);
  await page.mouse.move(0, 0);
  await page.goto(new URL("#/a/ada", url).href);
  await page.waitForSelector("#new-chat");
  await check("an agent's chats");
  await page.keyboard.press("Control+n");
  await page.fill("#input", "How is the lake?");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".msg.assistant .msg-foot button");
  await check("a chat with a reply");
  await checkModelMenu(page, check, "a chat", "#head-model .mm-btn", true);
  await checkMenu(page, check, "a chat › More", "#more-btn", "#more-menu");
  if (width <= PHONE) {
    await page.click("#menu-btn");
    await page.waitForSelector("body.sidebar-open");
    await check("the sidebar drawer", "#sidebar");
  }
  await checkMenu(page, check, "the agent switch", "#agent-switch", "#agent-menu");
  if (width <= PHONE) {
    await page.keyboard.press("Escape");
    await page.waitForSelector("body:not(.sidebar-open)");
  }
  await page.click("#help-fab");
  const help = await page.waitForSelector("#dlg-help[open]");
  // The picture of the screen is taken first; the check reads the window as it then stays.
  await page.waitForFunction(() => !document.querySelector("#dlg-help").textContent.includes("Taking a picture of the screen"));
  await check("Help and feedback", "#dlg-help");
  await help.$eval('[data-role="cancel"], [data-role="close"]', (b) => b.click());
  await page.waitForSelector("#dlg-help:not([open])", { state: "attached" });
  await openSettings(page);
  for (const { key, title } of SETTINGS_PAGES) {
    if (width <= PHONE && COMPUTER_ONLY.has(key)) continue;
    if (width <= PHONE && !(await page.$("#dlg-settings.rail-only"))) {
      await page.click('#dlg-settings [data-act="rail"]');
      await page.waitForSelector("#dlg-settings.rail-only");
    }
    // The pages under Advanced open from its cards.
    const sub = !(await page.$(`#dlg-settings .set-rail-item[data-key="${key}"]`));
    await page.click(`#dlg-settings .set-rail-item[data-key="${sub ? "advanced" : key}"]`);
    if (sub) {
      await shown(page, "Advanced");
      await page.click(`#dlg-settings .set-link-card:has-text("${title}")`);
    }
    await shown(page, title);
    await page.$$eval("#dlg-settings .set-pane details", (folds) => folds.forEach((d) => (d.open = true)));
    for (const label of ADDED[key] ?? []) await page.click(`#dlg-settings .set-pane button:text-is("${label}")`);
    await check(`Settings › ${title}`, "#dlg-settings");
    for (const label of WINDOWS[key] ?? []) {
      // A phone is not offered some of them.
      const opener = await page.$(`#dlg-settings .set-pane button:text-is("${label}")`);
      if (!opener) continue;
      await opener.click();
      const win = await page.waitForSelector("dialog[open]:not(#dlg-settings)");
      const id = await win.getAttribute("id");
      await check(`Settings › ${title} › ${label}`, `#${id}`);
      if (WITH_MODEL_MENU.has(id)) await checkModelMenu(page, check, `Settings › ${title} › ${label}`, `#${id} .mm-btn`);
      await win.$eval('[data-role="cancel"], [data-role="close"]', (b) => b.click());
      await page.waitForFunction(() => !document.querySelector("dialog[open]:not(#dlg-settings)"));
    }
  }
  await page.context().close();
  return problems;
}

describe("accessibility of every screen", { timeout: SUITE_MS }, () => {
  test("no critical or serious violation on any screen, settings page or window, wide and as a phone, dark and light", async () => {
    const desk = await node({ moreConfig: MANY_MODELS });
    const found = await Promise.all([sweep(desk.url, 1280, 800), sweep(desk.url, 390, 844)]);
    assert.deepEqual(found.flat(), []);
  });
});
