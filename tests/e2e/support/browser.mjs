// Debian's Chromium, headless, driven by playwright-core.
import { chromium } from "playwright-core";
import { existsSync } from "node:fs";

const CANDIDATES = [process.env.QLM_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].filter(Boolean);

export const chromiumPath = CANDIDATES.find((p) => existsSync(p));

export async function launch() {
  if (!chromiumPath) throw new Error("no Chromium found; tools/setup installs Debian's chromium");
  // Chromium refuses its sandbox when run as root, as CI does.
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A page that remembers the script errors it saw, so a test can say the page never crashed.
export async function openPage(browser, url, { width = 1280, height = 800, look } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: look === "light" ? "light" : "dark" });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url + (look ? `?appearance=${look}` : ""));
  return page;
}
