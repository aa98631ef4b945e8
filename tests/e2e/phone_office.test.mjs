// Settings › Phone and RO Zezozo against the real node: the line set up with its rules, its key
// never shown and kept when left blank, a test text and a test call at a fake carrier shown in the
// recent activity; the office as coming soon with its waiting list, and open with office names,
// an agent on another computer, the badges of a fake office's line and the line key saved and
// forgotten. Texts from outside run nothing. Only 127.0.0.1 is reached.
import { describe, test, after, before } from "node:test";
import assert from "node:assert/strict";
import { SUITE_MS } from "./support/browser.mjs";
import { startAccountService } from "./support/account_service.mjs";
import { startFakeCarrier } from "./support/fake_carrier.mjs";
import { startFakeOffice } from "./support/fake_office.mjs";
import { AGENTS, fakes, goTo, holdRoute, node, open, openSettings, paneText, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

useSettingsHarness();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const CARRIER_KEY = "KEY-carrier-5521-secret";
const LINE_KEY = "line-key-8830-secret";
const WANTS_KEY = "The office wants its line key. Add it in Settings › RO Zezozo.";
const pane = "#dlg-settings .set-pane";
const paneField = (label, scope = pane) => `${scope} label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
const box = (text, scope = pane) => `${scope} label.check:has-text("${text}") input`;
const rule = (n) => `${pane} .phone-rule:nth-child(${n})`;
const getJson = async (base, path) => (await fetch(new URL(path, base))).json();
const button = (text) => `${pane} button:text-is("${text}")`;

// Nothing on the page ran a script from outside, and no script failed.
async function ranNothing(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval("img[src='x']", (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  assert.doesNotMatch(await paneText(page), /\bnull\b|\bundefined\b/);
}

// The screenshots show the page without the notices over it.
async function shootPage(page, name, options) {
  for (const x of await page.$$("#toasts .toast .x")) await x.click().catch(() => {});
  await page.waitForFunction(() => !document.getElementById("toasts").childElementCount);
  await shoot(page, name, options);
}

const keyInPage = (page, key) => page.evaluate((k) => document.documentElement.outerHTML.includes(k) || [...document.querySelectorAll("input, textarea")].some((i) => i.value.includes(k)), key);

// Reaches the element by Tab alone from the page's first field.
async function tabTo(page, selector) {
  await page.focus(`${pane} :is(input, select, textarea, button)`);
  for (let i = 0; i < 400; i++) {
    if (await page.$eval(selector, (el) => el === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`${selector} is not reached by Tab`);
}

// Answers the question window's field and its main button.
async function answer(page, title, value, ok) {
  await page.waitForSelector("#dlg-ask[open]");
  assert.equal(await page.textContent("#dlg-ask .dlg-title"), title);
  if (value != null) await page.fill("#dlg-ask .field-input", value);
  assert.equal(await page.textContent('#dlg-ask [data-role="ok"]'), ok);
  await page.click('#dlg-ask [data-role="ok"]');
  // Closed, or already asking the next question.
  await page.waitForFunction((t) => {
    const d = document.getElementById("dlg-ask");
    return !d.open || d.querySelector(".dlg-title").textContent !== t;
  }, title);
}

describe("Settings › Phone", { timeout: SUITE_MS }, () => {
  let carrier;
  before(async () => (carrier = await startFakeCarrier()));
  after(() => carrier?.close());

  test("the line set up with rules, its key never shown, tested with a text and a call", async () => {
    const desk = await node({ env: { ZK_TELNYX_BASE: carrier.base } });
    const page = await open(desk.url);
    await openSettings(page);
    await goTo(page, "Phone");
    const text = await paneText(page);
    assert.match(text, /With a phone line, your agents answer calls and texts on real phone numbers/);
    assert.match(text, /NOT SET UP\s*The line needs to be switched on, with a carrier key, at least one number and an agent who answers\./);
    assert.match(text, /The test text and test call appear once the line is set up/);
    assert.match(text, /No calls or texts yet\./);
    assert.equal(await page.$(button("Send a test text")), null);
    assert.equal(await page.getAttribute(paneField("Carrier API key"), "placeholder"), "");
    assert.equal(await page.inputValue(paneField("Voice on the line")), "female");
    // A node without a phone section has the automatic answers off.
    assert.equal(await page.isChecked(box("Answer texts automatically")), false);
    // The address for the carrier's events comes from the account service.
    await page.click(`${pane} summary:text-is("Advanced")`);
    assert.equal(await page.inputValue(paneField("Who turns callers' speech into text")), "Telnyx");
    const hook = await page.textContent(`${pane} .phone-event .phone-url`);
    assert.ok(hook.startsWith(`${fakes.service.url}hook/`), hook);
    assert.match(await paneText(page), /Through the web host.*Works from anywhere; events wait a few seconds at most\./s);
    await shootPage(page, "settings-phone-new", { scrollTo: ".phone-intro" });

    await page.check(box("Phone line on"));
    await page.fill(paneField("Carrier API key"), CARRIER_KEY);
    await page.fill(paneField("Calling app id from the carrier"), "conn-77");
    await page.fill(paneField("Our numbers, one per line (first is the default caller ID)"), " +19075550100\n\n+19075550101 ");
    await page.selectOption(paneField("Who answers when no rule below applies"), "ada");
    await page.selectOption(paneField("Voice on the line"), "AWS.Polly.Amy-Neural");
    await page.check(box("Answer texts automatically"));
    await page.check(box("Bram", `${pane} .phone-callers`));
    // A new rule starts as office hours for the first agent.
    await page.click(button("Add a rule"));
    assert.equal(await page.inputValue(paneField("Agent", rule(1))), "ada");
    assert.deepEqual([await page.inputValue(`${rule(1)} input[aria-label="From"]`), await page.inputValue(`${rule(1)} input[aria-label="To"]`)], ["09:00", "17:00"]);
    assert.deepEqual(await page.$$eval(`${rule(1)} .phone-days input`, (els) => els.map((e) => e.checked)), [true, true, true, true, true, false, false]);
    assert.equal(await page.inputValue(paneField("Share in that group", rule(1))), "1");
    // Only a start time: any time of day. "+1907, , +1": two prefixes.
    await page.fill(`${rule(1)} input[aria-label="To"]`, "");
    await page.selectOption(paneField("Applies to", rule(1)), "calls");
    await page.fill(paneField("Caller number starts with (comma separated)", rule(1)), "+1907, , +1");
    await page.fill(paneField("Take turns with group", rule(1)), "daytime");
    await page.fill(paneField("Share in that group", rule(1)), "");
    await page.click(button("Add a rule"));
    await page.selectOption(paneField("Agent", rule(2)), "bram");
    await page.selectOption(paneField("Time zone", rule(2)), "America/Anchorage");
    await page.check(box("Sat", rule(2)));
    await page.fill(paneField("Share in that group", rule(2)), "2");
    await page.click(button("Add a rule"));
    await page.click(`${rule(3)} button:text-is("Remove rule")`);
    assert.equal(await page.$$eval(`${pane} .phone-rule`, (els) => els.length), 2);
    await tabTo(page, button("Save"));
    await page.keyboard.press("Enter");
    await page.waitForSelector('.toast:has-text("The phone line settings are saved.")');
    await page.waitForSelector(`${pane} .badge:text-is("READY")`);
    assert.match(await paneText(page), /READY\s*Calls and texts are live\./);

    const saved = await getJson(desk.url, "/api/phone/config");
    assert.equal(saved.ready, true);
    const c = saved.config;
    assert.deepEqual([c.enabled, c.provider, c.api_secret, c.connection_id, c.messaging_profile_id, c.numbers, c.agent, c.outbound_agents, c.voice, c.transcription_engine, c.auto_reply_sms, c.instructions],
      [true, "telnyx", "secret:telnyx_api_key", "conn-77", null, ["+19075550100", "+19075550101"], "ada", ["bram"], "AWS.Polly.Amy-Neural", "Telnyx", true, null]);
    assert.deepEqual(c.rules, [
      { agent: "ada", label: "", kind: "calls", hours: "", tz: "", days: [1, 2, 3, 4, 5], caller_prefixes: ["+1907", "+1"], our_numbers: [], group: "daytime", weight: 1 },
      { agent: "bram", label: "", kind: "", hours: "09:00-17:00", tz: "America/Anchorage", days: [1, 2, 3, 4, 5, 6], caller_prefixes: [], our_numbers: [], group: "", weight: 2 },
    ]);
    // The stored rules read back, and the key is in no field and nowhere on the page.
    assert.deepEqual([await page.inputValue(`${rule(1)} input[aria-label="From"]`), await page.inputValue(`${rule(1)} input[aria-label="To"]`)], ["", ""]);
    assert.deepEqual([await page.inputValue(`${rule(2)} input[aria-label="From"]`), await page.inputValue(`${rule(2)} input[aria-label="To"]`)], ["09:00", "17:00"]);
    assert.equal(await page.inputValue(paneField("Time zone", rule(2))), "America/Anchorage");
    assert.equal(await page.inputValue(paneField("Carrier API key")), "");
    assert.equal(await page.getAttribute(paneField("Carrier API key"), "placeholder"), "Saved. Type a new one to replace it.");
    assert.equal(await keyInPage(page, CARRIER_KEY), false);

    await shootPage(page, "settings-phone-rules", { scrollTo: ".phone-rules" });

    // Saved again with the key left blank: the stored one stays, as the carrier sees. The page's
    // reload after the save is held, and a test text goes out from the page still shown.
    const reload = await holdRoute(page, "/api/node");
    await page.fill(paneField("Standing instructions for calls and texts"), "You answer for Robin's garden shop.");
    await page.click(button("Save"));
    await waitFor(async () => (await getJson(desk.url, "/api/phone/config")).config.instructions === "You answer for Robin's garden shop.", "the second save");
    assert.equal((await getJson(desk.url, "/api/phone/config")).config.api_secret, "secret:telnyx_api_key");
    await reload.asked;
    const sending = await holdRoute(page, "/api/phone/sms");
    await page.click(button("Send a test text"));
    await answer(page, "Send a test text", "+19075550199", "Send");
    await sending.asked;
    // The save's redraw reads the activity before the text reaches the node; the text's own
    // redraw comes after it and shows the text.
    await page.$eval(`${pane} .set-inner`, (el) => (el.dataset.before = "1"));
    reload.release();
    await page.waitForSelector(`${pane} .set-inner:not([data-before]) .phone-acts`);
    await reload.done();
    sending.release();
    await page.waitForSelector('.toast:has-text("The test text was sent to +19075550199.")');
    await sending.done();
    const [sms] = carrier.requests("/v2/messages");
    assert.equal(sms.authorization, `Bearer ${CARRIER_KEY}`);
    assert.deepEqual([sms.body.to, sms.body.from, sms.body.text], ["+19075550199", "+19075550100", "Test from Quillmere."]);
    await page.waitForFunction(() => /sms to \+19075550199: Test from Quillmere\./.test(document.querySelector(".phone-log")?.textContent ?? ""));

    await page.click(button("Place a test call"));
    await answer(page, "Place a test call", "+19075550123", "Next");
    await page.waitForSelector("#dlg-ask[open]");
    assert.equal(await page.textContent("#dlg-ask .field-label"), "Purpose of the call");
    assert.equal(await page.inputValue("#dlg-ask .field-input"), "Say this is a test call from Quillmere, ask if they can hear you clearly, thank them, and say goodbye.");
    await answer(page, "What should the agent say?", null, "Call");
    await page.waitForSelector('.toast:has-text("The test call is being placed now.")');
    const [call] = carrier.requests("/v2/calls");
    assert.deepEqual([call.authorization, call.body.to, call.body.from, call.body.connection_id], [`Bearer ${CARRIER_KEY}`, "+19075550123", "+19075550100", "conn-77"]);
    await page.waitForFunction(() => /dialing \+19075550123 from \+19075550100 for ada/.test(document.querySelector(".phone-log")?.textContent ?? ""));

    // A text to a number that is markup: the activity shows the line as it is.
    await page.click(button("Send a test text"));
    await answer(page, "Send a test text", HOSTILE, "Send");
    await page.waitForFunction((h) => document.querySelector(".phone-log")?.textContent.includes(`sms to ${h}`), HOSTILE);
    assert.equal(await keyInPage(page, CARRIER_KEY), false);
    await page.click(`${pane} summary:text-is("Advanced")`);
    await shootPage(page, "settings-phone-ready", { scrollTo: ".phone-log" });
    await ranNothing(page);
  });
});

describe("Settings › RO Zezozo", { timeout: SUITE_MS }, () => {
  let office;
  let member;
  before(async () => {
    office = await startFakeOffice();
    member = await startAccountService();
  });
  after(async () => (await office?.close(), await member?.stop()));

  test("coming soon with the four pictures: not signed in, then on and off the waiting list", async () => {
    // A member who is not the owner; first the account service cannot say who is signed in.
    const desk = await node({ service: member });
    const me = (status, body) => member.control("answer", { op: "me", status, body: JSON.stringify(body) });
    await me(503, { error: "down for maintenance" });
    const page = await open(desk.url, { look: "light" });
    await openSettings(page);
    await goTo(page, "RO Zezozo");
    const text = await paneText(page);
    assert.match(text, /COMING SOON/);
    assert.match(text, /Your own office, 100% custom, where you and your agents actually work together/);
    assert.match(text, /A whole new world for virtual assistants\. Literally\./);
    assert.match(text, /Sign in \(Settings › You\) to be told when it is ready\./);
    assert.equal(await page.$(button("Notify me when it's ready")), null);
    assert.equal(await page.$$eval(`${pane} .vr-points li`, (els) => els.length), 5);
    await page.waitForFunction(() => [...document.querySelectorAll(".vr-soon img")].every((i) => i.complete && i.naturalWidth === 1280));
    assert.deepEqual(await page.$$eval(`${pane} .vr-thumb img`, (els) => els.map((e) => new URL(e.src).pathname)),
      ["conference", "studio", "retro", "alaska"].map((n) => `/brand/vr-office/${n}.webp`));
    assert.equal(await page.textContent(`${pane} .vr-caption`), "A conference room with the whole team at the table");
    await page.click(`${pane} .vr-thumb:nth-child(4)`);
    assert.equal(new URL(await page.getAttribute(`${pane} .vr-big`, "src"), desk.url).pathname, "/brand/vr-office/alaska.webp");
    assert.equal(await page.textContent(`${pane} .vr-caption`), "Your own brand on the walls and your own view out the window");
    assert.equal(await page.getAttribute(`${pane} .vr-thumb:nth-child(4)`, "aria-pressed"), "true");
    // The thumbnails are reached and pressed by keyboard.
    await page.focus(`${pane} .vr-thumb:nth-child(1)`);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent(`${pane} .vr-caption`), "An open studio with a desk for every agent");
    await shootPage(page, "settings-office-soon");

    // Signed in: the list is joined and left.
    await me(200, { account: { id: "acc-robin", name: "Robin", email: "robin@example.org", owner: false } });
    await goTo(page, "Phone");
    await goTo(page, "RO Zezozo");
    await page.click(button("Notify me when it's ready"));
    await page.waitForSelector('.toast:has-text("You are on the list. We will email you when it is ready.")');
    await page.waitForSelector(`${pane} .badge:text-is("ON THE LIST")`);
    assert.match(await paneText(page), /ON THE LIST\s*We will email you when the RO Zezozo is ready\./);
    assert.deepEqual((await member.requests("notify_join")).map((r) => JSON.parse(r.body)), [{ feature: "vr_office", leave: false }]);
    await shootPage(page, "settings-office-listed", { scrollTo: ".vr-list" });
    await page.click(button("Leave the list"));
    await page.waitForSelector(button("Notify me when it's ready"));
    assert.deepEqual((await member.requests("notify_join")).map((r) => JSON.parse(r.body).leave), [false, true]);
    await ranNothing(page);
  });

  test("open: office names, an agent elsewhere, the line's badges, the key saved and forgotten", async () => {
    office.setKey(LINE_KEY);
    const agents = [
      ...AGENTS,
      { slug: "ava", spec: { name: "Ava Stone", role: "Receptionist", default_model: "fake/fake-chat-1", tools: [] } },
      { slug: "far", spec: { name: "Far Away", role: "Archivist", default_model: "fake/fake-chat-1", tools: [], home: "other-node", office: "faraway" } },
      { slug: "eve", spec: { name: `Eve ${HOSTILE}`, role: "Guest", default_model: "fake/fake-chat-1", tools: [] } },
    ];
    const desk = await node({ agents });
    const page = await open(desk.url, { clock: true });
    await openSettings(page);
    await goTo(page, "RO Zezozo");
    const row = (slug, draw = "") => `${pane} ${draw} .office-agent[data-slug="${slug}"]`;
    assert.match(await paneText(page), /Its answers also appear in its chat called “RO Zezozo”\./);
    assert.equal(await page.inputValue(paneField("Office address")), "http://localhost:8080");
    assert.equal(await page.getAttribute(paneField("Line key"), "placeholder"), "Not needed on this computer");
    assert.equal(await page.$(button("Forget the line key")), null);
    assert.equal(await page.inputValue(`${row("ava")} .office-name`), "ava");
    assert.equal(await page.textContent(`${row("eve")} .set-row-title`), `Eve ${HOSTILE}`);
    assert.equal(await page.inputValue(`${row("eve")} .office-name`), "eve");
    // The agent on another computer is neither ticked nor renamed here.
    assert.ok(await page.isDisabled(`${row("far")} input[type="checkbox"]`));
    assert.ok(await page.isDisabled(`${row("far")} .office-name`));
    assert.equal(await page.inputValue(`${row("far")} .office-name`), "faraway");
    assert.equal(await page.textContent(`${row("far")} .badge`), "ON ANOTHER COMPUTER");
    assert.equal(await page.getAttribute(`${row("far")} .badge`, "data-tip"), "It lives on another computer. Switch it on there.");
    assert.equal(await page.textContent(`${row("ava")} .badge`), "OFF");

    await page.fill(paneField("Office address"), ` ${office.url}/ `);
    await page.check(box("Answer questions from the RO Zezozo on this computer"));
    await page.check(`${row("ava")} input[type="checkbox"]`);
    await page.check(`${row("ada")} input[type="checkbox"]`);
    await page.fill(`${row("ada")} .office-name`, "Ava-2");
    // The page's clock is the test's from here: the save draws the page at once, and again when
    // the clock passes the time the lines take to settle.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await page.click(button("Save"));
    await page.waitForSelector('.toast:has-text("The RO Zezozo settings are saved.")');
    // The toast and the save's own draw come in one go; that draw is marked once it has its rows.
    await page.waitForSelector(row("ava", ".set-inner"));
    await page.$eval(`${pane} .set-inner`, (el) => (el.dataset.before = "1"));
    const offices = async () => Object.fromEntries((await getJson(desk.url, "/api/agents")).map((a) => [a.slug, a.spec.office ?? null]));
    assert.deepEqual(await offices(), { ada: "ava2", bram: null, ava: "ava", far: "faraway", eve: null });
    assert.deepEqual((await getJson(desk.url, "/api/office")).config, { address: office.url, enabled: true });

    // The office wants a key this node lacks: refused, with the reason under the row.
    const lineOf = async (slug) => (await getJson(desk.url, "/api/office")).agents.find((a) => a.slug === slug)?.line;
    await waitFor(async () => (await lineOf("ava"))?.state === "refused" && (await lineOf("ada"))?.state === "refused", "the office refusing the lines");
    // The later draw shows them as the node has them now, with nothing but the clock to bring it.
    await page.clock.runFor(6000);
    await page.waitForSelector(`${row("ava", ".set-inner:not([data-before])")} .badge:text-is("REFUSED")`);
    await page.clock.resume();
    assert.equal(await page.textContent(`${row("ava")} .badge`), "REFUSED");
    assert.equal(await page.getAttribute(`${row("ava")} .badge`, "data-tip"), WANTS_KEY);
    assert.equal(await page.textContent(`${row("ava")} .office-detail`), WANTS_KEY);
    assert.equal(await page.textContent(`${row("bram")} .badge`), "OFF");
    await shootPage(page, "settings-office-refused");

    await page.fill(paneField("Line key"), ` ${LINE_KEY} `);
    await page.click(button("Save"));
    await page.waitForSelector('.toast:has-text("The RO Zezozo settings are saved.")');
    await waitFor(async () => (await getJson(desk.url, "/api/office")).key_set, "the key stored");
    await waitFor(async () => (await lineOf("ava"))?.state === "online" && (await lineOf("ada"))?.state === "online", "the lines taken with the key");
    assert.ok(office.requests("/line/hello").some((r) => r.key === LINE_KEY && JSON.parse(r.body).agent === "ava2"));
    await goTo(page, "RO Zezozo");
    assert.equal(await page.textContent(`${row("ava")} .badge`), "ON THE LINE");
    assert.equal(await page.textContent(`${row("ada")} .badge`), "ON THE LINE");
    assert.equal(await page.$(`${row("ava")} .office-detail`), null);
    assert.equal(await page.getAttribute(paneField("Line key"), "placeholder"), "Saved. Type a new one to replace it.");
    assert.equal(await page.inputValue(paneField("Line key")), "");
    assert.equal(await keyInPage(page, LINE_KEY), false);
    await shootPage(page, "settings-office");

    await page.click(button("Forget the line key"));
    await page.waitForSelector('.toast:has-text("The RO Zezozo settings are saved.")');
    await waitFor(async () => !(await getJson(desk.url, "/api/office")).key_set, "the key forgotten");
    await page.waitForFunction(() => document.querySelector('#dlg-settings label.field:has(input[type="password"]) input')?.placeholder === "Not needed on this computer");
    assert.equal(await page.$(button("Forget the line key")), null);

    // An office address that is markup comes back in the line's detail: shown as text.
    const hostileAddress = `http://127.0.0.1:1/${HOSTILE}`;
    await page.fill(paneField("Office address"), hostileAddress);
    await page.click(button("Save"));
    await waitFor(async () => (await lineOf("ava"))?.detail?.includes(HOSTILE), "the line's detail naming the address");
    await goTo(page, "RO Zezozo");
    assert.equal(await page.textContent(`${row("ava")} .badge`), "NOT REACHABLE");
    assert.ok((await page.getAttribute(`${row("ava")} .badge`, "data-tip")).includes(HOSTILE));
    await page.hover(`${row("ava")} .badge`);
    await page.waitForFunction((h) => document.getElementById("tipbox")?.textContent.includes(h), HOSTILE);
    await ranNothing(page);
  });
});
