// Settings › Automations against the real node signed in through the fake account service, with
// the fake model service: each offered kind made, opened and saved again; a weekly schedule's
// text; a day of month read back as custom; a web call's token shown once and taken by the node;
// the watch form's folders; one made elsewhere for email listed and opened; outside texts kept as
// text; a failed save keeping the window; Run now with its chat in the list; every control
// reached by keyboard. Requests off 127.0.0.1 are refused.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { SUITE_MS } from "./support/browser.mjs";
import { fakes, goTo, node, open, openSettings, paneText, shoot, shown, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const dialog = "#dlg-set-form";
const field = (label) => `${dialog} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const row = (id) => `#dlg-settings .auto-row[data-id="${id}"]`;

const call = async (base, path, body, { method, headers = {} } = {}) => {
  const r = await fetch(new URL(path, base), body === undefined && !method ? {} : { method: method ?? "POST", headers: { "content-type": "application/json", ...headers }, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: r.status, body: await r.json().catch(() => null) };
};
const triggers = async (base) => (await call(base, "/api/triggers")).body;
const one = async (base, id) => (await triggers(base)).find((t) => t.id === id);

const saveDialog = async (page) => {
  await page.click(`${dialog} .dlg-buttons .own`);
  await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
};
const newAutomation = async (page) => {
  await page.click('#dlg-settings button:text-is("New automation")');
  await page.waitForSelector(`${dialog}[open][data-kind="trigger"]`);
};
const edit = async (page, id) => {
  await page.click(`${row(id)} button:text-is("Edit")`);
  await page.waitForSelector(`${dialog}[open][data-kind="trigger"]`);
};
const optionTexts = (page, selector) => page.$$eval(`${selector} option`, (els) => els.map((e) => e.textContent));
// The id of the row whose title is `label`.
const idOf = (page, label) => page.getAttribute(`#dlg-settings .auto-row:has(.auto-name:text-is("${label}"))`, "data-id").catch(() => null);
const shownToken = async (page) => {
  await page.waitForSelector("#dlg-ask[open]");
  assert.equal(await page.textContent("#dlg-ask .dlg-title"), "Access token for the caller");
  const token = await page.textContent("#dlg-ask .show-box");
  await page.click('#dlg-ask [data-role="ok"]');
  await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
  return token;
};
// Tab from `start` until focus leaves `scope` or comes round again; gives what was reached.
async function tabWalk(page, start, scope) {
  await page.$$eval(`${scope} [data-reached]`, (els) => els.forEach((e) => delete e.dataset.reached));
  await page.focus(start);
  // A time field takes a Tab for each of its parts before focus leaves it.
  let same = 0;
  for (let i = 0; i < 200 && same < 4; i++) {
    const step = await page.evaluate((s) => {
      const el = document.activeElement;
      if (!el?.closest(s)) return "out";
      if (el === window.__lastFocus) return "same";
      window.__lastFocus = el;
      if (el.dataset.reached) return "round";
      el.dataset.reached = "1";
      return "new";
    }, scope);
    if (step === "out" || step === "round") break;
    same = step === "same" ? same + 1 : 0;
    await page.keyboard.press("Tab");
  }
  // Every control a person sees in the scope was reached.
  return page.$$eval(`${scope} :is(input, select, textarea, button, a[href]):not(#toasts *)`, (els) =>
    els.filter((e) => e.offsetParent && !e.disabled && e.tabIndex >= 0 && !e.dataset.reached).map((e) => e.outerHTML.slice(0, 120)));
}

describe("Settings › Automations", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;
  let inbox = null;
  const ids = {};

  test("empty at first; a weekly schedule on Sunday at 21:15 made, listed, opened and saved again", async () => {
    desk = await node();
    page = await open(desk.url);
    // Ada is the agent on screen, so her chats are the ones listed.
    await page.click('.agent-card[data-slug="ada"]');
    await page.waitForSelector("#chat-list .empty-box, #chat-list .sb-row");
    await openSettings(page);
    await page.fill("#dlg-settings .set-find input", "webhook");
    assert.deepEqual(await page.$$eval("#dlg-settings .set-result", (els) => els.map((e) => e.textContent)), ["Automations"]);
    await page.press("#dlg-settings .set-find input", "Enter");
    await shown(page, "Automations");
    const rail = await page.$$eval("#dlg-settings .set-rail-item", (els) => els.map((e) => e.textContent));
    assert.ok(["Email", "Calendar", "Automations"].every((t) => rail.includes(t)), String(rail));
    assert.match(await paneText(page), /Nothing yet\. An automation starts an agent by itself: on a schedule, when a file lands in a folder, when a web service calls, or when an email arrives\./);
    assert.match(await paneText(page), /Each run shows up as a chat under the agent, named after the automation and the date\./);

    await newAutomation(page);
    assert.equal(await page.textContent(`${dialog} .dlg-title`), "New automation");
    assert.deepEqual(await optionTexts(page, field("Starts when")), ["On a schedule", "A file lands in a folder", "A web service calls", "An email arrives"]);
    assert.deepEqual(await optionTexts(page, field("How often")), ["Every day", "Weekdays", "Once a week", "Every hour", "Custom (advanced)"]);
    assert.equal(await page.inputValue(field("At")), "07:00");
    assert.ok(await page.isHidden(field("On")));
    assert.equal(await page.getAttribute(field("What the agent should do"), "placeholder"), "Write my morning brief: today's plan and anything urgent.");
    await page.fill(field("Name"), "Sunday review");
    await page.selectOption(field("How often"), "week");
    assert.deepEqual(await optionTexts(page, field("On")), ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]);
    await page.selectOption(field("On"), { label: "Sunday" });
    await page.fill(field("At"), "21:15");
    await page.fill(field("What the agent should do"), "Look back on the week: {{now}}.");
    await shoot(page, "settings-automation-schedule");
    await saveDialog(page);
    await page.waitForSelector('.toast:has-text("Your changes are saved.")');
    const id = (ids.weekly = await waitFor(() => idOf(page, "Sunday review"), "the new row"));
    assert.match(id, /^sunday-review-[0-9a-z]{4}$/);
    const saved = await one(desk.url, id);
    assert.deepEqual(
      [saved.kind, saved.schedule, saved.agent, saved.model, saved.path, saved.account, saved.enabled, saved.label],
      ["cron", "15 21 * * 0", "ada", null, null, null, true, "Sunday review"],
    );
    assert.match(await page.textContent(row(id)), /Sunday review\s*Schedule\s*Ada · Sundays at 21:15\s*ON/);

    await edit(page, id);
    assert.equal(await page.textContent(`${dialog} .dlg-title`), "Edit automation: Sunday review");
    assert.deepEqual([await page.inputValue(field("How often")), await page.inputValue(field("At")), await page.inputValue(field("On"))], ["week", "21:15", "0"]);
    await page.fill(field("What this is for"), "The weekly look back.");
    await page.uncheck(`${dialog} .set-form-body > label.check input`);
    await saveDialog(page);
    await page.waitForSelector(`${row(id)} .badge:text-is("OFF")`);
    const again = (await triggers(desk.url)).filter((t) => t.id === id);
    assert.equal(again.length, 1);
    assert.deepEqual([again[0].schedule, again[0].description, again[0].enabled], ["15 21 * * 0", "The weekly look back.", false]);
    assert.deepEqual(page.errors, []);
  });

  test("the watch form offers the shared folders, and keeps its own folder once it is no longer shared", async () => {
    inbox = join(dirname(desk.shared), "inbox");
    await mkdir(inbox);
    assert.equal((await call(desk.url, "/api/folders", { folders: [desk.shared, inbox] })).status, 200);
    assert.deepEqual((await call(desk.url, "/api/folders")).body.folders, [desk.shared, inbox]);
    await newAutomation(page);
    await page.selectOption(field("Starts when"), "watch");
    assert.ok(await page.isHidden(field("How often")));
    assert.deepEqual(await page.$$eval(`${field("Folder to watch")} option`, (els) => els.map((e) => e.value)), [desk.shared, inbox]);
    assert.equal(await page.getAttribute(field("What the agent should do"), "placeholder"), "A new file arrived: {{file}}. Read it and file it where it belongs.");
    assert.equal(await page.getAttribute(`${dialog} label.field:has(textarea) .field-label`, "data-tip"),
      "Words in double braces are filled in when it runs: {{file}} becomes the new file's full path; {{filename}} becomes its name; {{now}} becomes the date and time.");
    await page.fill(field("Name"), "Inbox sorter");
    await page.selectOption(field("Folder to watch"), inbox);
    await page.fill(field("What the agent should do"), "A new file arrived: {{file}}. File it.");
    await shoot(page, "settings-automation-watch");
    await saveDialog(page);
    const id = (ids.watch = await waitFor(() => idOf(page, "Inbox sorter"), "the watch row"));
    assert.deepEqual([(await one(desk.url, id)).kind, (await one(desk.url, id)).path, (await one(desk.url, id)).schedule], ["watch", inbox, null]);
    assert.match(await page.textContent(row(id)), /Watch folder\s*Ada · .*inbox/);

    // The folder is no longer shared: it is still offered, chosen, and kept on saving again.
    assert.equal((await call(desk.url, "/api/folders", { folders: [desk.shared] })).status, 200);
    await edit(page, id);
    assert.deepEqual(await page.$$eval(`${field("Folder to watch")} option`, (els) => els.map((e) => e.value)), [desk.shared, inbox]);
    assert.equal(await page.inputValue(field("Folder to watch")), inbox);
    assert.match((await optionTexts(page, field("Folder to watch")))[1], /\(no longer shared\)$/);
    await page.fill(field("What this is for"), "Files the inbox.");
    await saveDialog(page);
    await page.waitForSelector('.toast:has-text("Your changes are saved.")');
    await waitFor(async () => (await one(desk.url, id))?.description === "Files the inbox.", "the second save");
    assert.equal((await one(desk.url, id)).path, inbox);
  });

  test("a web call saved with an empty token shows a new token once, which the node takes; saved again it makes another", async () => {
    await newAutomation(page);
    await page.selectOption(field("Starts when"), "webhook");
    assert.equal(await page.inputValue(field("Access token for the caller")), "");
    await page.fill(field("Name"), "Deploy note");
    await page.fill(field("What the agent should do"), "A message came in: {{body}}. Deal with it.");
    await saveDialog(page);
    await page.waitForSelector("#dlg-ask[open]");
    const id = (ids.hook = await waitFor(() => idOf(page, "Deploy note"), "the web call row"));
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), `Shown once. The caller sends POST /api/hooks/${id} with the header Authorization: Bearer <token>.`);
    await shoot(page, "settings-automation-token");
    const first = await shownToken(page);
    assert.match(first, /^hook_[0-9a-z]{20}$/);
    assert.match(await page.textContent(row(id)), new RegExp(`Web call\\s*Ada · receives at /api/hooks/${id}`));
    // Stored as a reference, and neither it nor the token is on the page.
    assert.equal((await one(desk.url, id)).token, `secret:hook_${id}_token`);
    const onPage = () => page.evaluate(() => document.body.innerText + [...document.querySelectorAll("input, textarea")].map((e) => e.value).join(" "));
    assert.ok(!(await onPage()).includes(first));
    assert.ok(!(await onPage()).includes("secret:"));
    const hook = (token) => call(desk.url, `/api/hooks/${id}`, { text: "deployed" }, { headers: { authorization: `Bearer ${token}` } });
    assert.equal((await hook(first)).status, 200);

    // Opened again the token is blank; saving makes a new one and the old one stops working.
    await edit(page, id);
    assert.equal(await page.inputValue(field("Access token for the caller")), "");
    assert.ok(!(await onPage()).includes("secret:"));
    await saveDialog(page);
    const second = await shownToken(page);
    assert.match(second, /^hook_[0-9a-z]{20}$/);
    assert.notEqual(second, first);
    assert.equal((await hook(first)).status, 401);
    assert.equal((await hook(second)).status, 200);
    assert.ok(!(await onPage()).includes(second));
  });

  test("a day of month opens as Custom with its text; an email one made elsewhere lists and opens; outside texts stay text", async () => {
    const made = [
      { id: "monthly", label: HOSTILE, kind: "cron", agent: "bram", schedule: "0 9 1 * *", prompt: HOSTILE, enabled: true },
      { id: "mail-in", label: "Mail in", kind: "mail", agent: "ada", account: "work", prompt: "An email from {{from}} arrived.", enabled: true },
    ];
    for (const t of made) assert.equal((await call(desk.url, "/api/triggers", t)).status, 200);
    await goTo(page, "Skills");
    await goTo(page, "Automations");
    assert.ok((await page.textContent(`${row("monthly")} .auto-name`)).includes(HOSTILE));
    assert.match(await page.textContent(row("monthly")), /Bram · 0 9 1 \* \*/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval("img[src='x']", (els) => els.length), 0);
    assert.match(await page.textContent(row("mail-in")), /Incoming email\s*Ada · work/);
    await shoot(page, "settings-automations");

    await edit(page, "monthly");
    assert.equal(await page.inputValue(field("How often")), "custom");
    assert.equal(await page.inputValue(field("Custom schedule")), "0 9 1 * *");
    assert.ok(await page.isHidden(field("At")));
    assert.equal(await page.inputValue(field("What the agent should do")), HOSTILE);
    assert.equal(await page.inputValue(field("Agent")), "bram");
    // A custom text of fewer than five fields is refused in place.
    await page.fill(field("Custom schedule"), "0 9 1");
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector(`${dialog} .field-note`);
    assert.ok(await page.isVisible(`${dialog}[open]`));
    await page.fill(field("Custom schedule"), "0 9 1 * *");
    await saveDialog(page);
    await waitFor(async () => (await one(desk.url, "monthly"))?.schedule === "0 9 1 * *", "the custom save");

    await edit(page, "mail-in");
    assert.equal(await page.inputValue(field("Starts when")), "mail");
    assert.deepEqual(await optionTexts(page, field("Starts when")), ["On a schedule", "A file lands in a folder", "A web service calls", "An email arrives"]);
    assert.equal(await page.inputValue(field("Email account")), "work");
    await saveDialog(page);
    await page.waitForSelector('.toast:has-text("Your changes are saved.")');
    const mail = await one(desk.url, "mail-in");
    assert.deepEqual([mail.kind, mail.account, mail.schedule, mail.token], ["mail", "work", null, null]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("a save the node refuses keeps the window with its reason; Remove asks first", async () => {
    await edit(page, ids.weekly);
    await page.route("**/api/triggers", (route) =>
      route.request().method() === "POST" ? route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "the disk is full" }) }) : route.continue());
    await page.click(`${dialog} .dlg-buttons .own`);
    await page.waitForSelector('.toast.error:has-text("The disk is full.")');
    assert.ok(await page.isVisible(`${dialog}[open]`));
    await page.unroute("**/api/triggers");
    await page.click(`${dialog} [data-role="cancel"]`);
    await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });

    await page.click(`${row("monthly")} button:text-is("Remove")`);
    await page.waitForSelector("#dlg-ask[open]");
    assert.equal(await page.textContent("#dlg-ask .dlg-text"), 'Remove the automation "monthly"?');
    await page.click('#dlg-ask [data-role="cancel"]');
    await page.waitForSelector("#dlg-ask:not([open])", { state: "attached" });
    assert.ok(await one(desk.url, "monthly"));
    await page.click(`${row("monthly")} button:text-is("Remove")`);
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(row("monthly"), { state: "detached" });
    assert.equal(await one(desk.url, "monthly"), undefined);
  });

  test("Run now starts the agent on the fake model service and its chat appears in the list", async () => {
    const id = ids.weekly;
    const asked = () => fakes.provider.requests.some((r) => r.url.endsWith("/chat/completions") && r.body.includes("Look back on the week"));
    assert.ok(!asked());
    await page.click(`${row(id)} button:text-is("Run now")`);
    await page.waitForSelector(`.toast:has-text("It has started. Its work shows in the agent's chats.")`);
    await waitFor(asked, "the fake model service to be asked");
    await page.click('#dlg-settings [data-act="close"]');
    await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
    await page.waitForFunction((start) => [...document.querySelectorAll("#chat-list .sb-row .row-title")].some((t) => t.textContent.startsWith(start)), `[${id}] `);
    assert.deepEqual(page.errors, []);
  });

  test("every control of the page and of the window is reached by keyboard", async () => {
    await openSettings(page);
    await shown(page, "Automations");
    assert.deepEqual(await tabWalk(page, '#dlg-settings button:text-is("New automation")', "#dlg-settings .set-pane"), []);
    for (const kind of ["cron", "watch", "webhook"]) {
      await newAutomation(page);
      await page.selectOption(field("Starts when"), kind);
      if (kind === "cron") await page.selectOption(field("How often"), "week");
      assert.deepEqual(await tabWalk(page, field("Name"), dialog), [], kind);
      await page.click(`${dialog} [data-role="cancel"]`);
      await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
    }
    // On a phone the rows and the window fit the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    const wide = await page.$$eval("#dlg-settings .auto-row", (els) => els.filter((e) => e.scrollWidth > e.clientWidth + 1).length);
    assert.equal(wide, 0);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(page.errors, []);
  });
});
