// People and shared chats between two real nodes signed in to two accounts of the fake account
// service: an invitation refused without the e-mail, then sent and accepted; the safety code
// typed on one side and scanned from Chromium's fake camera on the other (a QR code without the
// code's prefix is passed over); a chat shared with its history from "Who is in this chat";
// messages both ways, one deleted for everyone; held answers edited and allowed or discarded;
// Full send; an approval in the working bubble; taking a member out and leaving. Hostile names
// and messages stay text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { createRequire } from "node:module";
import { SHOTS, SUITE_MS, launch, openPage, recordToasts, shoot, toastShown } from "./support/browser.mjs";
import { FAKE_REPLY, FAKE_TOOL, startFakeOpenAI } from "./support/fake_openai.mjs";
import { PROGRAM, startNode } from "./support/node_process.mjs";
import { startAccountService } from "./support/account_service.mjs";
import { waitFor } from "./support/settings_page.mjs";

const qrcode = createRequire(import.meta.url)("qrcode-generator");

const HOSTILE_NAME = 'Ben <img src=x onerror="window.__pwned=1">';
const HOSTILE_TEXT = 'Tiles? <img src=x onerror="window.__pwned=2"> <b>bold</b>';
const REPLY = FAKE_REPLY.join("");
const AGENTS = [{ slug: "ada", spec: { name: "Ada", role: "Planner", default_model: "fake/fake-chat-1", tools: ["builtin:files"] } }];

// A y4m clip for Chromium's fake camera: `codes` QR texts, each shown for `frames` frames.
async function qrClip(path, codes, frames = 15) {
  const W = 640;
  const H = 480;
  const planes = codes.map((text) => {
    const qr = qrcode(0, "M");
    qr.addData(text);
    qr.make();
    const n = qr.getModuleCount();
    const cell = Math.floor(Math.min(W, H) / (n + 8));
    const left = Math.floor((W - cell * n) / 2);
    const top = Math.floor((H - cell * n) / 2);
    const y = Buffer.alloc(W * H, 235);
    for (let r = 0; r < n; r++)
      for (let c = 0; c < n; c++)
        if (qr.isDark(r, c)) for (let dy = 0; dy < cell; dy++) y.fill(16, (top + r * cell + dy) * W + left + c * cell, (top + r * cell + dy) * W + left + (c + 1) * cell);
    return Buffer.concat([Buffer.from("FRAME\n"), y, Buffer.alloc((W / 2) * (H / 2) * 2, 128)]);
  });
  const parts = [Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`)];
  for (const plane of planes) for (let i = 0; i < frames; i++) parts.push(plane);
  await writeFile(path, Buffer.concat(parts));
}

const call = async (base, path, body) => {
  const r = await fetch(new URL(path, base), body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const text = await r.text();
  assert.equal(r.status, 200, `${path}: ${text}`);
  return JSON.parse(text);
};

// The node keeps the account service's lists a short while: once the node's own answer to `path`
// holds what the other person did, the page is opened again and reads it from there.
async function reloadWhen(page, selector, { base, path, holds }) {
  await waitFor(async () => holds(await call(base, path)), `${path} of ${base} for ${selector}`);
  await page.reload();
  await page.waitForSelector(selector);
}

const bubbles = (page) => page.$$eval("#messages .shared-msg .bubble", (els) => els.map((e) => e.textContent.trim()));

describe("People and shared chats", { timeout: SUITE_MS }, () => {
  let provider, service, robin, ben, browser, cameraBrowser;

  before(async () => {
    assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
    provider = await startFakeOpenAI({ pieceMs: 20 });
    service = await startAccountService();
    await service.control("person", { id: "acc-robin", handle: "robin", email: "robin@example.org" });
    await service.control("person", { token: "tok-ben", id: "acc-ben", name: HOSTILE_NAME, handle: "ben", email: "ben@example.org" });
    await service.control("invites", { on: true });
    robin = await startNode({ providerUrl: provider.url, service, agents: AGENTS });
    assert.equal(robin.notServing, undefined);
    ben = await startNode({
      providerUrl: provider.url, service, agents: AGENTS, signedIn: false, nodeId: "e2e-node-ben", nodeName: "Ben's desk",
      moreSecrets: ['account_token = "tok-ben"', `wrap_key = "${"22".repeat(32)}"`],
    });
    assert.equal(ben.notServing, undefined);
    browser = await launch();
  });

  after(async () => {
    await cameraBrowser?.close();
    await browser?.close();
    await robin?.stop?.();
    await ben?.stop?.();
    await service?.stop();
    await provider?.close();
  });

  const open = async (b, url, options = {}) => {
    const page = await openPage(b, url, {
      look: "dark",
      ...options,
      async prepare(context) {
        await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()).catch(() => {}));
        context.on("page", (p) => p !== context.pages()[0] && p.close());
        await context.addInitScript(() => sessionStorage.setItem("qlm.link-later", "1"));
        await recordToasts(context);
      },
    });
    await page.waitForSelector("#settings-btn");
    return page;
  };

  test("people invited, accepted and checked; a chat shared and used by both", async () => {
    const rp = await open(browser, robin.url);
    await rp.waitForSelector("#people-box .invite-form");
    assert.match(await rp.textContent("#people-box"), /Your username is @robin\. Shared chats are locked/);
    assert.match(await rp.textContent("#people-box"), /No one yet\./);

    // A username alone is not enough: the e-mail field shows and is asked for.
    await rp.fill('#people-box input[name="to"]', "ben");
    assert.equal(await rp.isVisible('#people-box input[name="email"]'), true);
    await rp.click('#people-box button:text-is("Invite")');
    await toastShown(rp, "Type their email too. Usernames are public; their email shows you know them.");
    assert.equal(await rp.evaluate(() => document.activeElement?.name), "email");
    assert.equal((await service.requests("people_invite")).length, 0);
    // An e-mail address alone needs no second field.
    await rp.fill('#people-box input[name="to"]', "kim@example.org");
    assert.equal(await rp.isVisible('#people-box input[name="email"]'), false);
    await rp.click('#people-box button:text-is("Invite")');
    await toastShown(rp, "Invitation sent to kim@example.org, with a link to get the app.");
    await rp.waitForSelector('#people-box .person-row[data-state="emailed"]:has-text("invited by email")');

    // Removed again, after the question.
    await rp.click('#people-box .person-row[data-state="emailed"] button:text-is("Remove")');
    await rp.waitForSelector('#dlg-ask[open] .dlg-text:has-text("Remove this person? Shared chats you are both in stay until one of you leaves.")');
    await rp.click('#dlg-ask button:text-is("Remove")');
    await rp.waitForSelector('#people-box .people-none:text-is("No one yet.")');

    await rp.fill('#people-box input[name="to"]', "ben");
    await rp.fill('#people-box input[name="email"]', "ben@example.org");
    await rp.click('#people-box button:text-is("Invite")');
    await toastShown(rp, `Invitation sent to ${HOSTILE_NAME}. They accept it in the app.`);
    await rp.waitForSelector('#people-box .person-row[data-state="outgoing"]:has-text("waiting for them to accept")');
    assert.match(await rp.textContent('#people-box .person-row[data-state="outgoing"] .pr-name'), /^Ben <img src=x onerror/);

    const bp = await open(browser, ben.url);
    await reloadWhen(bp, '#people-box .person-row[data-state="incoming"]', { base: ben.url, path: "/api/people", holds: (a) => a.people.some((p) => p.account === "acc-robin" && p.state === "incoming") });
    assert.match(await bp.textContent('#people-box .person-row[data-state="incoming"]'), /Robin @robin · wants to add you/);
    await bp.click('#people-box .person-row[data-state="incoming"] button:text-is("Accept")');
    await toastShown(bp, "Accepted. You can now bring each other into chats.");
    await bp.waitForSelector('#people-box .person-row[data-state="accepted"] button:text-is("Verify")');
    await reloadWhen(rp, '#people-box .person-row[data-state="accepted"] button:text-is("Verify")', { base: robin.url, path: "/api/people", holds: (a) => a.people.some((p) => p.account === "acc-ben" && p.state === "accepted") });
    await shoot(rp, "people-section", { scrollTo: "#people-box" });

    const benForRobin = (await call(ben.url, "/api/people/verify?account=acc-robin")).code;
    const robinForBen = (await call(robin.url, "/api/people/verify?account=acc-ben")).code;
    assert.match(benForRobin, /^\d{4}( \d{4}){7}$/);
    // Ben scans Robin's code: the camera first shows a QR code that is not a safety code.
    const clip = join(SHOTS, "..", `people-qr-${process.pid}.y4m`);
    await mkdir(SHOTS, { recursive: true });
    await qrClip(clip, ["https://example.org/not-a-code", "qlm-code:" + robinForBen], 30);
    cameraBrowser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${clip}`]);
    await bp.context().close();
    const bs = await open(cameraBrowser, ben.url, { permissions: ["camera"] });
    await bs.waitForSelector('#people-box .person-row[data-state="accepted"] button:text-is("Verify")');
    await bs.click('#people-box .person-row[data-state="accepted"] button:text-is("Verify")');
    await bs.waitForSelector('#dlg-info[open] .dlg-title:text-is("Check Robin")');
    // The page's decoder is wrapped so that the safety code reaches the scanner only once the
    // scanner has read the other QR code and passed over it: which frame the camera shows first
    // is then no race.
    await bs.addScriptTag({ url: new URL("vendor/jsqr.js", ben.url).href });
    await bs.evaluate(() => {
      const decode = window.jsQR;
      Object.assign(window, { qrOtherSeen: 0, qrLetCode: false });
      window.jsQR = (...args) => {
        const read = decode(...args);
        if (read?.data === "https://example.org/not-a-code") window.qrOtherSeen++;
        return read?.data.startsWith("qlm-code:") && !window.qrLetCode ? null : read;
      };
    });
    await bs.click('#dlg-info button:text-is("Scan their code")');
    // The page reads the frames: the one it read is the other QR code, and it is passed over.
    await bs.waitForFunction(() => window.qrOtherSeen > 0);
    const seen = await bs.evaluate(() => ({ field: document.querySelector("#dlg-info .code-input").value }));
    assert.equal(seen.field, "", "a QR code without the prefix fills nothing");
    await bs.evaluate(() => (window.qrLetCode = true));
    await toastShown(bs, "Robin is verified.");
    await bs.waitForFunction(() => !document.querySelector("#dlg-info").open);
    await bs.waitForSelector('#people-box .person-row[data-state="accepted"] .badge:text-is("✓ Verified")');
    assert.equal((await call(ben.url, "/api/people")).people.find((p) => p.account === "acc-robin").verified, true);

    // Robin shares a chat with Ada, with what was said before.
    const made = await call(robin.url, "/api/sessions", { agent: "ada", title: "Lake trip" });
    provider.tool = "none";
    const sent = await fetch(new URL(`/api/sessions/${made.id}/send`, robin.url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ text: "Plan the lake trip" }) });
    assert.equal(sent.status, 200);
    await sent.text();
    await rp.goto(new URL(`#/c/${made.id}`, robin.url).href);
    await rp.reload();
    await rp.waitForSelector('#people-row button:has-text("Add agents or people")');
    await rp.click('#people-row button:has-text("Add agents or people")');
    await rp.waitForSelector('#dlg-info[open] .who-unverified:has-text("Ben <img")');
    // Only a checked person can be ticked: Robin checks Ben from here, typing the code Ben's
    // screen shows for him, a wrong one first; then the window is back with Ben to tick.
    assert.equal(await rp.$('#dlg-info input[name="person"]'), null);
    await rp.click('#dlg-info .who-unverified button:text-is("Verify first")');
    await rp.waitForSelector(`#dlg-info[open] .dlg-title:text-is(${JSON.stringify("Check " + HOSTILE_NAME)})`);
    assert.equal(await rp.getAttribute("#dlg-info .code-input", "placeholder"), "0000 0000 0000 0000 0000 0000 0000 0000");
    assert.equal(await rp.$$eval("#dlg-info .safety-code .code-group", (g) => g.map((x) => x.textContent).join(" ")), robinForBen);
    assert.ok(await rp.$("#dlg-info .safety-qr svg"), "the code is drawn as a QR code");
    await rp.click('#dlg-info button:text-is("Check")');
    await toastShown(rp, `Type ${HOSTILE_NAME}'s code, or scan it.`);
    await rp.fill("#dlg-info .code-input", "1111 2222 3333 4444 5555 6666 7777 8888");
    await rp.click('#dlg-info button:text-is("Check")');
    await toastShown(rp, "That is not");
    await shoot(rp, "people-verify");
    await rp.fill("#dlg-info .code-input", benForRobin);
    await rp.click('#dlg-info button:text-is("Check")');
    await toastShown(rp, `${HOSTILE_NAME} is verified.`);
    await rp.waitForSelector('#dlg-info[open] .dlg-title:text-is("Who is in this chat")');
    assert.equal((await call(robin.url, "/api/people")).people.find((p) => p.account === "acc-ben").verified, true);

    await rp.waitForSelector('#dlg-info[open] input[name="person"][value="acc-ben"]');
    assert.match(await rp.textContent("#dlg-info .dlg-body"), /Ben <img src=x onerror/);
    await shoot(rp, "people-who-is-here");
    await rp.check('#dlg-info input[name="person"][value="acc-ben"]');
    assert.equal(await rp.isChecked('#dlg-info input[name="history"]'), true);
    await rp.click('#dlg-info button:text-is("Save")');
    await toastShown(rp, "This chat is now shared. Only its members can read it.");
    await rp.waitForURL(/#\/s\//);
    const chatId = decodeURIComponent(new URL(rp.url()).hash.slice(4));
    await rp.waitForSelector(`#grp-shared:not([hidden]) .sb-row[data-id="${chatId}"]`);
    assert.equal(await rp.getAttribute(`#grp-shared .sb-row[data-id="${chatId}"]`, "data-tip"), `With ${HOSTILE_NAME}`);
    assert.equal(await rp.textContent("#head-sub"), `With ${HOSTILE_NAME}`);
    await rp.waitForFunction(() => document.querySelectorAll("#messages .shared-msg").length >= 2);
    assert.deepEqual((await bubbles(rp)).slice(0, 2), ["Plan the lake trip", REPLY]);
    assert.equal(await rp.isVisible("#attach-btn"), false);
    assert.equal(await rp.isVisible("#head-model"), false);
    assert.equal(await rp.inputValue("#addr-select"), "", "a shared chat opens with no agent addressed");

    // Ben sees it, with the history, and answers with a hostile text.
    await reloadWhen(bs, `#grp-shared .sb-row[data-id="${chatId}"]`, { base: ben.url, path: "/api/shared", holds: (list) => list.some((c) => c.id === chatId) });
    await bs.click(`#grp-shared .sb-row[data-id="${chatId}"]`);
    await bs.waitForFunction(() => document.querySelectorAll("#messages .shared-msg").length >= 2);
    // The chat's address opens it again.
    assert.equal(new URL(bs.url()).hash, `#/s/${encodeURIComponent(chatId)}`);
    await bs.reload();
    await bs.waitForFunction(() => document.querySelectorAll("#messages .shared-msg").length >= 2);
    assert.match(await bs.textContent("#messages"), /Ada · Robin's agent/);
    assert.match(await bs.textContent("#head-sub"), /^With Robin$/);
    assert.equal(await bs.isVisible('#people-row button:text-is("Leave")'), true);
    await bs.fill("#input", HOSTILE_TEXT);
    await bs.keyboard.press("Enter");
    await bs.waitForSelector(`#messages .shared-msg.user .bubble:text-is(${JSON.stringify(HOSTILE_TEXT)})`);
    await rp.waitForSelector(`#messages .shared-msg .bubble:text-is(${JSON.stringify(HOSTILE_TEXT)})`);
    assert.match(await rp.textContent("#messages .shared-msg:last-child .msg-foot"), /^Ben <img/);
    // Robin answers, and Ben deletes his own message for everyone.
    await rp.fill("#input", "Saturday works");
    await rp.click("#send-btn");
    await bs.waitForSelector('#messages .shared-msg .bubble:text-is("Saturday works")');
    await bs.click(`#messages .shared-msg.user:has(.bubble:text-is(${JSON.stringify(HOSTILE_TEXT)})) button[aria-label="Delete this message"]`);
    await bs.waitForSelector('#dlg-info[open] .dlg-title:text-is("Delete this message")');
    await bs.click('#dlg-info button:text-is("Delete for everyone")');
    await rp.waitForFunction((t) => ![...document.querySelectorAll("#messages .shared-msg .bubble")].some((b) => b.textContent === t), HOSTILE_TEXT);
    assert.equal(await bs.$(`#messages .bubble:text-is(${JSON.stringify(HOSTILE_TEXT)})`), null);

    // A held answer, edited and allowed: Ben sees only the edited text.
    await rp.selectOption("#addr-select", "ada");
    await rp.fill("#input", "Ada, what is the weather?");
    await rp.keyboard.press("Enter");
    await rp.waitForSelector(".held-msg .held-bar:has-text('Only you see this until you allow it.')");
    assert.match(await rp.textContent(".held-msg .msg-foot"), /^Ada · held for you$/);
    assert.equal(await rp.inputValue("#addr-select"), "");
    await shoot(rp, "shared-chat-held");
    await rp.click('.held-msg button:text-is("Edit")');
    await rp.fill(".held-msg textarea", "Calm and sunny, says Ada.");
    // The chat's poll goes on under the edit: once a poll's answer is drawn (the next poll is only
    // asked after it), the edit keeps its text and the focus.
    const polled = () => rp.waitForRequest((r) => new URL(r.url()).pathname === "/api/shared/messages");
    await polled();
    await polled();
    assert.deepEqual(await rp.evaluate(() => {
      const box = document.querySelector(".held-msg textarea");
      return { focused: document.activeElement === box, text: box.value, shown: !box.hidden };
    }), { focused: true, text: "Calm and sunny, says Ada.", shown: true });
    await rp.click('.held-msg button:text-is("Allow")');
    await rp.waitForSelector('#messages .shared-msg .bubble:has-text("Calm and sunny, says Ada.")');
    assert.equal(await rp.$(".held-msg"), null);
    await bs.waitForSelector('#messages .shared-msg .bubble:has-text("Calm and sunny, says Ada.")');
    // One discarded: it never reaches the chat.
    await rp.selectOption("#addr-select", "ada");
    await rp.fill("#input", "And tomorrow?");
    await rp.keyboard.press("Enter");
    await rp.waitForSelector(".held-msg");
    await rp.click('.held-msg button:text-is("Discard")');
    await rp.waitForFunction(() => !document.querySelector(".held-msg"));
    assert.deepEqual((await call(robin.url, `/api/shared/held?chat=${chatId}`)).held, []);

    // An approval answered in the working bubble.
    Object.assign(provider, { tool: "builtin__files__write_file", toolInput: { path: join(robin.shared, "trip.md"), content: "Saturday" }, intro: null });
    await rp.selectOption("#addr-select", "ada");
    await rp.fill("#input", "Write the plan down");
    await rp.keyboard.press("Enter");
    await rp.waitForSelector(".working-msg .approval-card:has-text('Ada wants to use files write file')");
    assert.match(await rp.textContent(".working-msg .msg-foot"), /^Ada · working, only you see this$/);
    await shoot(rp, "shared-chat-working");
    await rp.click('.working-msg .approval-card button:text-is("Allow")');
    await rp.waitForSelector(".held-msg");
    assert.equal(existsSync(join(robin.shared, "trip.md")), true, "the allowed tool ran");
    await rp.click('.held-msg button:text-is("Discard")');
    await rp.waitForFunction(() => !document.querySelector(".held-msg"));
    Object.assign(provider, { tool: "none", toolInput: {} });

    // Full send: the answer goes straight in, with no held bubble.
    await rp.click('#people-row button:has-text("Full send")');
    await rp.waitForSelector('#dlg-ask[open] .dlg-text:has-text("Turn on Full send?")');
    await rp.click('#dlg-ask button:text-is("Turn on")');
    await toastShown(rp, "Full send is on for this chat.");
    await rp.waitForSelector('#people-row .full-send.on[aria-pressed="true"]');
    const before = (await bubbles(bs)).filter((t) => t === REPLY).length;
    await rp.selectOption("#addr-select", "ada");
    await rp.fill("#input", "Once more");
    await rp.keyboard.press("Enter");
    await bs.waitForFunction((n) => [...document.querySelectorAll("#messages .shared-msg .bubble")].filter((b) => b.textContent.trim() === n.text).length > n.before, { text: REPLY, before });
    await rp.waitForFunction(() => !document.querySelector(".working-msg"));
    assert.equal(await rp.$(".held-msg"), null);
    assert.deepEqual((await call(robin.url, `/api/shared/held?chat=${chatId}`)).held, []);
    await shoot(bs, "shared-chat-member");

    // A second chat, which Ben leaves; then Robin takes Ben out of the first.
    const second = await call(robin.url, "/api/sessions", { agent: "ada", title: "Boat club" });
    const shared2 = await call(robin.url, "/api/shared/from-session", { session: second.id, people: ["acc-ben"], history: false });
    await reloadWhen(bs, `#grp-shared .sb-row[data-id="${shared2.id}"]`, { base: ben.url, path: "/api/shared", holds: (list) => list.some((c) => c.id === shared2.id) });
    // Reached from the keyboard.
    await bs.focus(`#grp-shared .sb-row[data-id="${shared2.id}"]`);
    await bs.keyboard.press("Enter");
    await bs.waitForSelector('#messages .chat-empty:has-text("A shared chat with Robin. Only its members can read it.")');
    await bs.click('#people-row button:text-is("Leave")');
    await bs.waitForSelector('#dlg-ask[open] .dlg-text:has-text("You will not see it again unless Robin adds you back.")');
    await bs.click('#dlg-ask button:text-is("Leave")');
    await bs.waitForSelector("#view-home:not([hidden])");
    await waitFor(async () => !(await call(ben.url, "/api/shared")).some((c) => c.id === shared2.id), "Ben out of the second chat");

    await rp.click(`#people-row .member button[aria-label^="Take Ben"]`);
    await rp.waitForSelector('#dlg-ask[open] .dlg-text:has-text("out of \\"Lake trip\\"?")');
    await rp.click('#dlg-ask button:text-is("Take out")');
    await toastShown(rp, `${HOSTILE_NAME} has left this chat.`);
    await rp.waitForFunction(() => document.querySelector("#head-sub").textContent === "With no one else now");
    await waitFor(async () => !(await call(ben.url, "/api/shared")).some((c) => c.id === chatId), "Ben out of the first chat");

    for (const page of [rp, bs]) {
      assert.equal(await page.evaluate(() => window.__pwned), undefined, "no hostile text ran");
      assert.equal(await page.$('img[src="x"]'), null);
      assert.deepEqual(page.errors, []);
    }
  });
});
