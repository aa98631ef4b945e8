// Debian's Chromium, headless, driven by playwright-core.
import { chromium } from "playwright-core";
import { existsSync } from "node:fs";

const CANDIDATES = [process.env.QLM_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].filter(Boolean);

export const chromiumPath = CANDIDATES.find((p) => existsSync(p));

// Limits that only stop a test that hangs: every wait is on a state the test brings about, and on
// a machine with every core busy a page may take many times as long as on an idle one.
export const SUITE_MS = 20 * 60 * 1000;
const WAIT_MS = 120 * 1000;

export async function launch() {
  if (!chromiumPath) throw new Error("no Chromium found; tools/setup installs Debian's chromium");
  // Chromium refuses its sandbox when run as root, as CI does.
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A page that remembers the script errors it saw, so a test can say the page never crashed.
export async function openPage(browser, url, { width = 1280, height = 800, look } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: look === "light" ? "light" : "dark" });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url + (look ? `?appearance=${look}` : ""));
  return page;
}

// Waits until the page is still: its fonts loaded and every animation that ends has ended (the
// caret's blink and the spinners go on for ever), so a screenshot shows the finished screen.
export async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    for (let round = 0; round < 3; round++) {
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity && a.playState !== "finished");
      await Promise.all(ending.map((a) => a.finished.catch(() => {})));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
  });
}
