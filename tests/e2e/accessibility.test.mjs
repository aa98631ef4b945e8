// Every screen (home, an agent's chats, a chat with a reply, the help window) and every settings
// page, with its folded parts open and the windows its main buttons open, checked by an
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
  engines: ["Add a program"],
};

// The parts a page's buttons add to it in place.
const ADDED = { phone: ["Add a rule"] };

async function sweep(url, width, height) {
  const page = await open(url, { width, height });
  const problems = [];
  const check = async (screen, within) => {
    for (const p of await broken(page, within)) problems.push(`${width}x${height} ${screen}: ${p}`);
  };
  await page.waitForSelector(".agent-card[data-slug]");
  await check("home");
  await page.goto(new URL("#/a/ada", url).href);
  await page.waitForSelector("#new-chat");
  await check("an agent's chats");
  await page.keyboard.press("Control+n");
  await page.fill("#input", "How is the lake?");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".msg.assistant .msg-foot button");
  await check("a chat with a reply");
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
      await check(`Settings › ${title} › ${label}`, `#${await win.getAttribute("id")}`);
      await win.$eval('[data-role="cancel"], [data-role="close"]', (b) => b.click());
      await page.waitForFunction(() => !document.querySelector("dialog[open]:not(#dlg-settings)"));
    }
  }
  await page.context().close();
  return problems;
}

describe("accessibility of every screen", { timeout: SUITE_MS }, () => {
  test("no critical or serious violation on any screen, settings page or window, wide and as a phone, dark and light", async () => {
    const desk = await node();
    const found = await Promise.all([sweep(desk.url, 1280, 800), sweep(desk.url, 390, 844)]);
    assert.deepEqual(found.flat(), []);
  });
});
