// What a person relying on the keyboard and a screen reader would notice, written down by the page
// itself from its first script on: the frames at which nothing held the focus, and each outcome put
// into a live region, with whether that region was on the page before it was filled (a region
// inserted together with its words is not read out).
export const watchPage = (context) =>
  context.addInitScript(() => {
    const LIVE = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
    const known = new WeakSet();
    const said = (window.__said = []);
    const watch = (window.__focusWatch = { on: false, drops: [] });
    const where = () => {
      const el = document.activeElement;
      if (!el || el === document.body || el === document.documentElement) return "the page's body";
      return null;
    };
    const look = (when) => {
      if (!watch.on) return;
      const lost = where();
      if (lost) watch.drops.push(`${when}: ${lost} (last on ${watch.last})`);
      else watch.last = `${document.activeElement.tagName.toLowerCase()} "${(document.activeElement.getAttribute("aria-label") || document.activeElement.textContent || "").trim().slice(0, 40)}"`;
    };
    const frame = () => {
      look("a frame");
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const learn = () => document.querySelectorAll(LIVE).forEach((r) => known.add(r));
    new MutationObserver((changes) => {
      for (const c of changes) {
        const target = c.target.nodeType === Node.ELEMENT_NODE ? c.target : c.target.parentElement;
        const region = target?.closest?.(LIVE);
        if (region && region.textContent.trim()) said.push({ text: region.textContent.trim(), before: known.has(region) });
        for (const n of c.addedNodes) {
          if (n.nodeType !== Node.ELEMENT_NODE || region) continue;
          for (const r of [...(n.matches(LIVE) ? [n] : []), ...n.querySelectorAll(LIVE)])
            if (r.textContent.trim()) said.push({ text: r.textContent.trim(), before: false });
        }
      }
      // Looked at once the page has answered the change itself (its own observers run first).
      queueMicrotask(() => look("a change"));
      learn();
    }).observe(document, { subtree: true, childList: true, characterData: true });
    document.addEventListener("DOMContentLoaded", learn);
  });

// Starts writing down the frames at which the focus is lost.
export const watchFocus = (page) => page.evaluate(() => Object.assign(window.__focusWatch, { on: true, drops: [] }));

// Stops, and gives the frames written down since the start.
export const focusDrops = (page) => page.evaluate(() => ((window.__focusWatch.on = false), window.__focusWatch.drops.slice(0, 5)));

// Waits until a live region said `text` (since the last wait that matched) and gives whether that
// region was there before it was filled.
export async function said(page, text) {
  const handle = await page.waitForFunction((t) => {
    const at = window.__said.findIndex((s) => s.text.includes(t));
    if (at < 0) return null;
    const found = window.__said[at];
    window.__said.splice(0, at + 1);
    return found;
  }, text);
  return handle.jsonValue();
}

// What has the focus, in words a failure can show.
export const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page's body";
    return `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 50)}"`;
  });
