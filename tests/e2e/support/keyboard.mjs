// Moving through the page as a person does with the keyboard alone.
import { shown } from "./settings_page.mjs";

// Presses Tab until the focus is on what `selector` names; fails when `most` presses never get there.
// `selector` is Playwright's, so it may name an element by its text.
export async function tabTo(page, selector, most = 200) {
  const target = await page.waitForSelector(selector);
  for (let i = 0; i < most; i++) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}`);
}

// Opens Settings from the sidebar (opened first on a phone), finds the page by a word in "Find a
// setting" and opens it with Enter.
export async function keyToSettings(page, word, title) {
  if (!(await page.$("#dlg-settings[open]"))) {
    if ((page.viewportSize()?.width ?? 1280) <= 820) {
      await tabTo(page, "#menu-btn");
      await page.keyboard.press("Enter");
      await page.waitForSelector("body.sidebar-open");
    }
    await tabTo(page, "#settings-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-settings[open]");
  }
  if ((page.viewportSize()?.width ?? 1280) <= 820 && !(await page.$("#dlg-settings.rail-only"))) {
    await tabTo(page, '#dlg-settings [data-act="rail"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-settings.rail-only");
  }
  await tabTo(page, "#dlg-settings .set-find input");
  await page.keyboard.press("Control+A");
  await page.keyboard.type(word);
  await page.keyboard.press("Enter");
  await shown(page, title);
}
