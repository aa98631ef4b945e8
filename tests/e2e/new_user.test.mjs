// The page as a new person tries it, by mouse and by keyboard, wide and as a phone, dark and light,
// against the real node signed in to the fake account service: Help's Send for a typed note,
// buttons that start work and keep the focus at every frame with their outcome said in a live
// region made before it, a name for every menu, window and control in Chromium's accessibility
// tree, the agent switch's own items, lists on a phone that show their whole choice, and a Tab walk
// of every Settings page that reaches every tip.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SHOTS, SUITE_MS } from "./support/browser.mjs";
import { fakes, node, open, openSettings, pickFolder, shoot, shown, useSettingsHarness } from "./support/settings_page.mjs";
import { tabTo } from "./support/keyboard.mjs";
import { PASSWORD } from "./support/node_process.mjs";
import { focusDrops, focused, said, watchFocus, watchPage } from "./support/watch.mjs";
import { COMPUTER_ONLY, SETTINGS_PAGES } from "../../web/js/lib/settings_words.js";

useSettingsHarness();

const SIZES = [
  { width: 1280, height: 800, look: "dark" },
  { width: 390, height: 844, look: "light" },
];
const PHONE = 820;
const watched = (url, size) => open(url, { ...size, prepare: watchPage });
const pane = "#dlg-settings .set-pane";

// Presses the control by a click, or from the keyboard: the focus put on it, then Enter.
async function press(page, selector, how) {
  if (how === "click") return page.click(selector);
  await page.focus(selector);
  await page.keyboard.press("Enter");
}

// Runs `act`, then waits until a live region says `outcome`: the region was on the page before,
// and at no frame meanwhile was the focus lost to the page's body.
async function keepsFocus(page, what, act, outcome) {
  await watchFocus(page);
  await act();
  const heard = await said(page, outcome);
  assert.equal(heard.before, true, `${what}: "${outcome}" went into a live region made together with it`);
  assert.deepEqual(await focusDrops(page), [], `${what}: the focus was lost`);
  assert.notEqual(await focused(page), "the page's body", `${what}: the focus ends on the page's body`);
}

// Settings opened on a page by its rail, on a phone from the sidebar and the rail.
async function settingsPage(page, title) {
  if (!(await page.$("#dlg-settings[open]"))) await openSettings(page);
  if ((page.viewportSize()?.width ?? 1280) <= PHONE && !(await page.$("#dlg-settings.rail-only"))) {
    await page.click('#dlg-settings [data-act="rail"]');
    await page.waitForSelector("#dlg-settings.rail-only");
  }
  await page.click(`#dlg-settings .set-rail-item:text-is("${title}")`);
  await shown(page, title);
}

describe("the page as a new user tries it", { timeout: SUITE_MS }, () => {
  test("Help and feedback sends a typed note alone, with and without its picture, by Enter and by click, wide and as a phone", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    const CASES = [
      { ...SIZES[0], how: "Enter", picture: false },
      { ...SIZES[1], how: "click", picture: false },
      { ...SIZES[0], look: "light", how: "click", picture: true },
      { ...SIZES[1], look: "dark", how: "Enter", picture: true },
    ];
    for (const { how, picture, ...size } of CASES) {
      const what = `${size.width}x${size.height} ${size.look}, by ${how}, ${picture ? "with" : "without"} the picture`;
      const page = await watched(desk.url, size);
      await press(page, "#help-fab", how);
      await page.waitForSelector("#dlg-help[open]");
      await page.waitForFunction(() => !document.querySelector("#dlg-help").textContent.includes("Taking a picture of the screen"));
      const box = await page.$("#dlg-help .help-picture input[type=checkbox]");
      if (box && !picture) await box.uncheck();
      const typed = `The lake view is upside down (${what})`;
      await page.fill('#dlg-help textarea[name="text"]', typed);
      if (how === "Enter" && size.width === 1280) await shoot(page, "help-typed-note");
      const before = (await fakes.service.requests("support")).length;
      await keepsFocus(page, what, () => press(page, '#dlg-help [data-act="send"]', how), "Thank you. Your note is on its way, and the answer comes to your account's email.");
      await page.waitForSelector("#dlg-help:not([open])", { state: "attached" });
      const notes = await fakes.service.requests("support");
      assert.equal(notes.length, before + 1, `${what}: the note reached the account service`);
      const sent = JSON.parse(notes.at(-1).body);
      assert.equal(sent.text, typed);
      assert.equal(sent.audio, "", `${what}: no recording goes as empty text`);
      if (picture && box) assert.match(sent.picture, /^data:image\/jpeg;base64,/, what);
      else assert.equal(sent.picture, "", `${what}: no picture goes as empty text`);
      assert.equal(await focused(page), 'button "Help and feedback"', `${what}: the focus is back on the help button`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });

  test("buttons that start work keep the focus at every frame, and say how it went", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    // The service knows the password, so a wrong current one is refused; every other test's node
    // signs in with any.
    await fakes.service.control("password", { password: PASSWORD });
    t.after(() => fakes.service.control("password", { password: "" }));
    const folder = await mkdtemp(join(tmpdir(), "qlm-e2e-new-user-"));
    t.after(() => rm(folder, { recursive: true, force: true }));
    // Two more services on the node, so that removing one leaves a next row.
    for (const name of ["second", "third", "fourth"]) {
      const made = await fetch(new URL("/api/providers", desk.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ id: "", config: { kind: "openai_compat", base_url: "http://127.0.0.1:9/v1", locality: "cloud", models: [`${name}-model`], label: `The ${name} key` }, key: `sk-${name}` }) });
      assert.equal(made.status, 200, await made.text());
    }
    for (const [i, size] of SIZES.entries()) {
      const how = i ? "click" : "Enter";
      const at = `${size.width}x${size.height} by ${how}`;
      const page = await watched(desk.url, size);

      // Change password: a wrong current password is said on the window's line.
      await settingsPage(page, "You");
      await press(page, `${pane} button:text-is("Change password")`, how);
      await page.waitForSelector("#dlg-password[open]");
      await page.fill('#dlg-password [name="pw-current"]', "not the password");
      await page.fill('#dlg-password [name="pw-new"]', "a new long password");
      await page.fill('#dlg-password [name="pw-again"]', "a new long password");
      await keepsFocus(page, `${at}: Change password refused`, () => press(page, '#dlg-password [data-act="change"]', how), "current password is not right");
      await page.click('#dlg-password [data-role="cancel"]');
      await page.waitForSelector("#dlg-password:not([open])", { state: "attached" });

      // Add a cloud service › Save: the window closes onto the page, the saving said.
      await settingsPage(page, "Your models");
      await press(page, `${pane} button:text-is("Add a cloud service")`, how);
      await page.waitForSelector("#dlg-set-form[open]");
      await page.selectOption("#dlg-set-form select", { index: 1 });
      await page.fill('#dlg-set-form input[type="password"], #dlg-set-form input[name="key"]', "sk-new-user");
      await keepsFocus(page, `${at}: Add a cloud service › Save`, () => press(page, "#dlg-set-form .own", how), "Your changes are saved.");

      // A service's Remove: the focus goes to the next service's row.
      const label = i ? "The third key" : "The second key";
      await page.waitForSelector(`${pane} .provider-row .set-row-title:text-is("${label}")`);
      const rows = await page.$$eval(`${pane} .provider-row[data-id]`, (els) => els.map((el) => [el.dataset.id, el.querySelector(".set-row-title").textContent]));
      const at_ = rows.findIndex(([, t]) => t === label);
      const gone = rows[at_][0];
      const next = (rows[at_ + 1] ?? rows[at_ - 1])[0];
      await press(page, `${pane} .provider-row[data-id="${gone}"] button:text-is("Remove")`, how);
      await page.waitForSelector("#dlg-ask[open]");
      await watchFocus(page);
      await press(page, '#dlg-ask [data-role="ok"]', how);
      await page.waitForSelector(`${pane} .provider-row[data-id="${gone}"]`, { state: "detached" });
      await page.waitForFunction((n) => document.activeElement?.closest(".provider-row")?.dataset.id === n, next);
      assert.deepEqual(await focusDrops(page), [], `${at}: Remove lost the focus`);

      // Backup › Choose a folder › Use this folder: the focus on the folder's own button after.
      await settingsPage(page, "Backup");
      await press(page, `${pane} button:text-is("${i ? "Change" : "Choose a folder"}")`, how);
      await pickFolder(page, `${pane} .set-picker`, folder);
      // The folders were walked by the pointer; the focus is put on the button before it is pressed.
      const use = `${pane} .set-picker button:text-is("Use this folder")`;
      await page.focus(use);
      await watchFocus(page);
      await press(page, use, how);
      await page.waitForSelector(`${pane} .bk-folder:text-is("${folder}")`);
      await page.waitForFunction(() => document.activeElement?.textContent === "Change");
      assert.deepEqual(await focusDrops(page), [], `${at}: Use this folder lost the focus`);
      if (i) {
        await shoot(page, "new-user-backup-folder");
        // A restore on a phone closes Settings: the focus goes back to its opener, or, while the
        // sidebar that holds it is closed, to the button that opens the sidebar.
        await press(page, `${pane} [data-key="folder"] button:text-is("Back up now")`, how);
        await page.waitForSelector(`${pane} .bk-files button:text-is("Restore")`);
        await press(page, `${pane} .bk-files button:text-is("Restore")`, how);
        await page.waitForSelector("#dlg-ask[open]");
        await keepsFocus(page, `${at}: Restore`, () => press(page, '#dlg-ask [data-role="ok"]', how), "The backup is restored.");
        await page.waitForSelector("#dlg-settings:not([open])", { state: "attached" });
        await page.waitForFunction(() => ["menu-btn", "settings-btn"].includes(document.activeElement?.id), null, { timeout: 20000 }).catch(async () => assert.fail(`after the restore the focus is on ${await focused(page)}`));
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }

    // Sign in with a wrong password: the reason on the step's line, the focus kept in the window.
    await fetch(new URL("/api/account/logout", desk.url), { method: "POST" });
    for (const [i, size] of SIZES.entries()) {
      const how = i ? "click" : "Enter";
      const page = await watched(desk.url, size);
      const login = '#dlg-signin .si-step[data-step="login"]';
      await page.waitForSelector(`${login}:not([hidden])`);
      await page.fill(`${login} [name="email"]`, "robin@example.org");
      await page.fill(`${login} [name="password"]`, "not robin's password");
      await keepsFocus(page, `${size.width}x${size.height}: a wrong password`, () => press(page, `${login} [data-act="login"]`, how), "Wrong email or password");
      await page.context().close();
    }
  });

  test("every menu, window and control has a name in Chromium's accessibility tree; the model and agent menus work by keyboard", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    for (const size of SIZES) {
      const page = await watched(desk.url, size);
      const cdp = await page.context().newCDPSession(page);
      const nameless = async (screen) => {
        const { nodes } = await cdp.send("Accessibility.getFullAXTree");
        const NAMED = new Set(["menu", "menuitem", "menuitemradio", "menuitemcheckbox", "dialog", "alertdialog", "button", "checkbox", "radio", "textbox", "searchbox", "combobox", "link", "slider", "spinbutton", "switch", "tab", "listbox"]);
        return nodes
          .filter((n) => !n.ignored && NAMED.has(n.role?.value) && !String(n.name?.value ?? "").trim())
          .map((n) => `${size.width}x${size.height} ${screen}: a ${n.role.value} with no name`);
      };
      const found = [];
      await page.goto(new URL("#/a/ada", desk.url).href);
      await page.waitForSelector("#head-model .mm-btn");
      found.push(...(await nameless("an agent's chat")));

      // The model button says what it chooses; Down opens its menu on a model, Escape gives it back.
      assert.match(await page.getAttribute("#head-model .mm-btn", "aria-label"), /^Model for this chat: .+/);
      await page.focus("#head-model .mm-btn");
      await page.keyboard.press("ArrowDown");
      await page.waitForSelector(".mm-list");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "menuitemradio", "Down on the model button lands on a model");
      found.push(...(await nameless("the model menu")));
      await page.keyboard.press("Escape");
      await page.waitForSelector(".mm-list", { state: "detached" });

      // More and the agent switch: menus named by their buttons.
      for (const [button, menu] of [["#more-btn", "#more-menu"], ["#agent-switch", "#agent-menu"]]) {
        if (size.width <= PHONE && button === "#agent-switch") {
          await page.click("#menu-btn");
          await page.waitForSelector("body.sidebar-open");
        }
        await page.focus(button);
        await page.keyboard.press("ArrowDown");
        await page.waitForSelector(`${menu}:not([hidden])`);
        found.push(...(await nameless(menu)));
        if (menu === "#agent-menu") {
          // Edit Ada and her own window are items the arrows reach, and Enter on Edit opens the editor.
          const reached = [];
          for (let i = 0; i < 4; i++) {
            reached.push(await page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent.trim()));
            await page.keyboard.press("ArrowRight");
          }
          assert.ok(reached.includes("Edit Ada") && reached.includes("Open Ada in a window of its own"), `${size.width}: ${reached.join(" | ")}`);
          await page.screenshot({ path: join(SHOTS, `new-user-agent-menu-${size.width}x${size.height}-${size.look}.png`) });
          await page.focus('#agent-menu [aria-label="Edit Ada"]');
          await page.keyboard.press("Enter");
          await page.waitForSelector("#dlg-agent[open]");
          found.push(...(await nameless("the agent editor")));
          await page.click('#dlg-agent [data-role="cancel"]');
          await page.waitForSelector("#dlg-agent:not([open])", { state: "attached" });
        } else {
          await page.keyboard.press("Escape");
          await page.waitForSelector(`${menu}[hidden]`, { state: "attached" });
        }
      }

      if (await page.$("body.sidebar-open")) {
        await page.$eval("#scrim", (scrim) => scrim.click());
        await page.waitForSelector("body:not(.sidebar-open)");
      }
      // The form window, named by its title.
      await settingsPage(page, "Automations");
      await page.click(`${pane} button:text-is("New automation")`);
      await page.waitForSelector("#dlg-set-form[open]");
      found.push(...(await nameless("New automation")));
      await page.click('#dlg-set-form [data-role="cancel"]');
      await page.waitForSelector("#dlg-set-form:not([open])", { state: "attached" });
      const names = await page.evaluate(() => [...document.querySelectorAll("dialog")].map((d) => [d.id, d.getAttribute("aria-label") ?? document.getElementById(d.getAttribute("aria-labelledby"))?.textContent ?? ""]));
      for (const [id, name] of names) if (["dlg-agent", "dlg-set-form"].includes(id)) assert.ok(name.trim(), `${id} is named by its title`);
      assert.deepEqual(found, []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });

  test("a search in the model menu that finds nothing says so, and Down after a search goes to the first model", async (t) => {
    const many = Array.from({ length: 11 }, (_, i) => `"mistral-large-24${10 + i}"`).join(", ");
    const desk = await node({ moreConfig: () => ["[providers.mistral]", 'kind = "openai_compat"', 'base_url = "http://127.0.0.1:9/v1"', 'locality = "cloud"', `models = [${many}]`, ""] });
    t.after(() => desk.stop());
    const page = await watched(desk.url, SIZES[0]);
    await page.goto(new URL("#/a/ada", desk.url).href);
    await page.waitForSelector("#head-model .mm-btn");
    await page.click("#head-model .mm-btn");
    await page.waitForSelector('.mm-list input[type="search"]');
    await page.$$eval('.mm-list .mm-head[aria-expanded="false"]', (heads) => heads.forEach((head) => head.click()));
    for (const look of ["dark", "light"]) {
      await page.evaluate((l) => document.documentElement.classList.toggle("light", l === "light"), look);
      await page.screenshot({ path: join(SHOTS, `new-user-model-menu-families-1280x800-${look}.png`) });
    }
    await page.fill('.mm-list input[type="search"]', "no such model at all");
    assert.equal((await said(page, "No model matches")).before, true);
    await page.fill('.mm-list input[type="search"]', "large 2415");
    await page.focus('.mm-list input[type="search"]');
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "menuitemradio");
    assert.match(await page.evaluate(() => document.activeElement.textContent), /2415/);
    await page.keyboard.press("Escape");
    await page.context().close();
  });

  test("on a phone every list shows its whole choice", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    const page = await watched(desk.url, SIZES[1]);
    // A list's chosen text is cut when it is wider than the list's box: measured in its own font
    // where the list is drawn natively, by its own overflow where it is drawn as a box.
    const cut = () =>
      page.evaluate(() => {
        const ctx = document.createElement("canvas").getContext("2d");
        const out = [];
        for (const s of document.querySelectorAll("select:not(.model-menu)")) {
          if (!s.getClientRects().length || s.closest("[hidden], dialog:not([open])")) continue;
          const text = s.selectedOptions[0]?.textContent ?? "";
          const style = getComputedStyle(s);
          if (style.appearance === "base-select") {
            if (s.scrollWidth > s.clientWidth + 1) out.push(`${s.getAttribute("aria-label") || s.name}: "${text}"`);
            continue;
          }
          ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          // A native list keeps about 16 px beside its text for its own arrow.
          const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (style.appearance === "auto" ? 16 : 0);
          if (ctx.measureText(text).width > room) out.push(`${s.getAttribute("aria-label") || s.name}: "${text}" in ${room} px`);
        }
        return out;
      });
    const found = [];
    await page.goto(new URL("#/a/ada", desk.url).href);
    await page.waitForSelector("#input");
    await page.click("#menu-btn");
    await page.waitForSelector("body.sidebar-open");
    await page.click('#agent-switch');
    await page.click('#agent-menu [aria-label="Edit Ada"]');
    await page.waitForSelector("#dlg-agent[open]");
    await page.selectOption("#agent-locality", "");
    found.push(...(await cut()).map((c) => `the agent editor: ${c}`));
    await shoot(page, "new-user-agent-editor-phone", { scrollTo: "#agent-locality" });
    await page.click('#dlg-agent [data-role="cancel"]');
    await openSettings(page);
    for (const { key, title } of SETTINGS_PAGES) {
      if (COMPUTER_ONLY.has(key) || !(await page.$(`#dlg-settings .set-rail-item[data-key="${key}"]`))) continue;
      await settingsPage(page, title);
      found.push(...(await cut()).map((c) => `Settings › ${title}: ${c}`));
      if (key === "voice") await shoot(page, "new-user-voice-phone");
    }
    assert.deepEqual(found, []);
    await page.context().close();
  });

  test("a Tab walk of every Settings page reaches every tip, which opens on focus and closes on Escape", async (t) => {
    const desk = await node();
    t.after(() => desk.stop());
    for (const size of SIZES) {
      const page = await watched(desk.url, size);
      const missed = [];
      for (const { key, title } of SETTINGS_PAGES) {
        if (size.width <= PHONE && COMPUTER_ONLY.has(key)) continue;
        if (!(await page.$(`#dlg-settings .set-rail-item[data-key="${key}"]`)) && (await page.$("#dlg-settings[open]"))) continue;
        await settingsPage(page, title);
        await page.$$eval(`${pane} details`, (folds) => folds.forEach((d) => (d.open = true)));
        if (key === "local") await shoot(page, "new-user-local-tips");
        const tips = await page.$$eval(`${pane} [data-tip]`, (els) => [...new Set(els.filter((el) => el.getClientRects().length).map((el) => el.dataset.tip))]);
        if (!tips.length) continue;
        // Tab from the pane's first stop round the window (Tab stays inside it) back to there.
        await page.evaluate(() => {
          document.querySelector("#dlg-settings .set-pane").querySelector("a[href], button, input, select, textarea")?.focus();
          window.__tabStart = document.activeElement;
        });
        const heard = new Set();
        for (let i = 0; i < 400; i++) {
          await page.keyboard.press("Tab");
          const here = await page.evaluate(() => {
            const el = document.activeElement;
            const box = document.getElementById("tipbox");
            return {
              back: el === window.__tabStart,
              // A tip is its control's description, or its name where the control has no words of its own.
              tip: el?.getAttribute("aria-description") || (el?.classList.contains("tip-q") ? el.getAttribute("aria-label") : ""),
              shown: box.matches(":popover-open") ? box.textContent : "",
            };
          });
          if (here.tip) {
            heard.add(here.tip);
            if (here.shown !== here.tip) missed.push(`${size.width} ${title}: "${here.tip}" did not open on focus`);
          }
          if (here.back) break;
        }
        for (const tip of tips) if (![...heard].includes(tip)) missed.push(`${size.width} ${title}: "${tip}" is reached by no Tab`);
      }
      // A tip opened by the focus shows in place (the screenshot), and Escape closes it.
      await settingsPage(page, "You");
      const host = await page.$(`${pane} [aria-description]`);
      if (host) {
        await host.focus();
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Tab");
        await page.waitForSelector("#tipbox:popover-open");
        await shoot(page, "new-user-tip-on-focus");
        await page.keyboard.press("Escape");
        await page.waitForSelector("#tipbox:not(:popover-open)", { state: "attached" });
      }
      assert.deepEqual(missed, []);
      await page.context().close();
    }
  });
});
