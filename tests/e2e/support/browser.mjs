// Debian's Chromium, headless, driven by playwright-core.
import { chromium } from "playwright-core";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const CANDIDATES = [process.env.QLM_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].filter(Boolean);

export const chromiumPath = CANDIDATES.find((p) => existsSync(p));

// Limits that only stop a test that hangs: every wait is on a state the test brings about, and on
// a machine with every core busy a page may take many times as long as on an idle one.
export const SUITE_MS = 20 * 60 * 1000;
const WAIT_MS = 120 * 1000;

// `args` are more command-line switches (a fake microphone, say).
export async function launch(args = []) {
  if (!chromiumPath) throw new Error("no Chromium found; tools/setup installs Debian's chromium");
  // Chromium refuses its sandbox when run as root, as CI does.
  if (process.getuid?.() === 0) args = [...args, "--no-sandbox"];
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A page that remembers the script errors it saw, so a test can say the page never crashed.
// `permissions` are granted to its context, and `prepare(context)` runs before the page opens.
export async function openPage(browser, url, { width = 1280, height = 800, look, permissions = [], prepare } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: look === "light" ? "light" : "dark", permissions });
  context.setDefaultTimeout(WAIT_MS);
  await prepare?.(context);
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url + (look ? `?appearance=${look}` : ""));
  return page;
}

// A page's request held until the test lets it go; `done` removes the hold afterwards. With
// `readFirst` the node answers at once and only its answer is held: `asked` then means the answer
// was read, so it tells what the node said before anything the test does next.
export async function holdRoute(page, path, { readFirst = false } = {}) {
  let release;
  const gate = new Promise((r) => (release = r));
  let seen;
  const asked = new Promise((r) => (seen = r));
  const matches = (u) => u.pathname === path;
  await page.route(matches, async (route) => {
    const early = readFirst ? await route.fetch() : null;
    seen();
    await gate;
    await route.fulfill({ response: early ?? (await route.fetch()) });
  });
  return { asked, release, done: () => page.unroute(matches) };
}

// Writes down each notice the context's pages show as it appears. A notice leaves by the page's
// own timer, so a wait that only looked at the screen could miss one that came and went between
// two of its looks on a busy machine.
export const recordToasts = (context) =>
  context.addInitScript(() => {
    window.__toastsShown = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const n of change.addedNodes) if (n.classList?.contains("toast")) window.__toastsShown.push(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });

// Waits until the page has shown a notice holding `text` since the last wait that matched one.
export const toastShown = (page, text) =>
  page.waitForFunction((t) => {
    const shown = window.__toastsShown;
    const at = shown.findIndex((s) => s.includes(t));
    return at >= 0 && !!shown.splice(0, at + 1);
  }, text);

// Waits until the sidebar's foot is drawn from the account: signed in, the device list has come
// in under Settings and pushed it up; signed out, the sign-in is open. A click on Settings aimed
// before that can land on a button that moved between its press and release, and be lost.
export async function footDrawn(page) {
  await page.waitForFunction(() => {
    if (document.getElementById("dlg-signin")?.open) return true;
    const list = document.getElementById("switch-list");
    return !!list && !list.hidden && !!list.querySelector(".sw-row") && !list.querySelector(".sw-note:not(.sw-error)");
  });
}

// Waits until the page is still: its fonts loaded and every animation that ends has ended (the
// caret's blink and the spinners go on for ever), so a screenshot shows the finished screen.
export async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    for (let round = 0; round < 3; round++) {
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity && a.playState === "running");
      // Only the picture waits on this: an animation that never ends (a throttled frame) must not
      // hold the test, so a round gives up after a few seconds.
      const bound = new Promise((r) => setTimeout(r, 3000));
      await Promise.race([Promise.all(ending.map((a) => a.finished.catch(() => {}))), bound]);
      await Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))), bound]);
    }
  });
}

// Screenshots go into the build folder unless QLM_SCREENSHOTS names another.
export const SHOTS = process.env.QLM_SCREENSHOTS || fileURLToPath(new URL("../../../build/debug/e2e-screenshots/", import.meta.url));

// The screen a page shows, at 1280x800 and 390x844, light and dark, as {name}-{size}-{look}.png;
// the page is left at 1280x800 in the look it had. `scrollTo` names an element brought into view
// at each size.
export async function shoot(page, name, { scrollTo } = {}) {
  await mkdir(SHOTS, { recursive: true });
  // A page behind another one is hidden, and its animations would never end.
  await page.bringToFront();
  const light = await page.evaluate(() => document.documentElement.classList.contains("light"));
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    for (const look of ["light", "dark"]) {
      await page.setViewportSize({ width, height });
      await page.evaluate((l) => document.documentElement.classList.toggle("light", l === "light"), look);
      if (scrollTo) await page.$eval(scrollTo, (el) => el.scrollIntoView({ block: "center" }));
      await settle(page);
      await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}-${look}.png`) });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate((l) => document.documentElement.classList.toggle("light", l), light);
}
