// Sign-in, two-step codes, approval of a new computer and signing out, in headless Chromium on real
// nodes signed in through the fake account service. Requests off 127.0.0.1 are refused and new
// tabs are caught, never loaded.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { launch, shoot, SUITE_MS } from "./support/browser.mjs";
import { startFakeOpenAI } from "./support/fake_openai.mjs";
import { PASSWORD, PROGRAM, startNode } from "./support/node_process.mjs";
import { startAccountService } from "./support/account_service.mjs";

const WAIT_MS = 120 * 1000;
const AGENTS = [{ slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:time"] } }];

let browser = null;
let provider = null;
let service = null;
const nodes = [];
// Account services of a test's own, stopped at the end even when the test fails.
const ownServices = [];
async function ownService() {
  const own = await startAccountService();
  ownServices.push(own);
  return own;
}

before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  service = await startAccountService();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  for (const node of nodes) await node.stop();
  for (const own of ownServices) await own.stop();
  await service?.stop();
  await provider?.close();
});

async function node(options = {}) {
  const started = await startNode({ providerUrl: provider.url, service, agents: AGENTS, signedIn: false, ...options });
  assert.equal(started.notServing, undefined);
  nodes.push(started);
  return started;
}

// A page on its own context: only 127.0.0.1 is reached, and a new tab is noted and closed.
async function open(url, { width = 1280, height = 800, look = "dark" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: look });
  context.setDefaultTimeout(WAIT_MS);
  context.tabs = [];
  await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()));
  const page = await context.newPage();
  context.on("page", (tab) => {
    context.tabs.push(tab.url());
    tab.close();
  });
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url + `?appearance=${look}`);
  return page;
}

const step = (name) => `#dlg-signin .si-step[data-step="${name}"]`;
const errorLine = (page, name) => page.textContent(`${step(name)} .si-error`);

async function state() {
  return service.state();
}

// Signs in as Robin on a page at the login step, through the second step, into the approval wait.
async function signInToWait(p) {
  await p.waitForSelector(`${step("login")}:not([hidden])`);
  await p.fill(`${step("login")} [name="email"]`, "robin@example.org");
  await p.fill(`${step("login")} [name="password"]`, PASSWORD);
  await p.click(`${step("login")} [data-act="login"]`);
  if (await p.waitForSelector(`${step("code")}:not([hidden]), ${step("approve")}:not([hidden])`).then((e) => e.evaluate((x) => x.dataset.step === "code"))) {
    await p.fill(`${step("code")} [name="code"]`, (await state()).totp);
    await p.click(`${step("code")} [data-act="code"]`);
  }
  await p.waitForSelector(`${step("approve")}:not([hidden])`);
}

describe("signing in to the account", { timeout: SUITE_MS }, () => {
  let desk = null;
  let page = null;
  // The second computer, approved from the first.
  let labPage = null;

  test("an account made with the e-mailed code; a wrong code returns to the code step with the entries kept", async () => {
    desk = await node();
    page = await open(desk.url);
    await page.waitForSelector(`${step("login")}:not([hidden])`);
    // Signed out, Escape does not put the dialog away.
    await page.keyboard.press("Escape");
    assert.ok(await page.isVisible("#dlg-signin"));
    await shoot(page, "signin-login");
    // Every control of the step is reached by keyboard, in reading order.
    const stops = [];
    for (let i = 0; i < 6; i++) {
      stops.push(await page.evaluate(() => document.activeElement.name || document.activeElement.dataset.act || document.activeElement.dataset.go || document.activeElement.textContent.trim()));
      await page.keyboard.press("Tab");
    }
    assert.deepEqual(stops, ["email", "password", "login", "create", "forgot", "Terms"]);
    await page.click(`${step("login")} [data-go="create"]`);
    await page.fill(`${step("create")} [name="name"]`, "Robin");
    await page.fill(`${step("create")} [name="email"]`, "robin@example.org");
    await page.fill(`${step("create")} [name="password"]`, "short");
    await page.click(`${step("create")} [data-act="create"]`);
    assert.equal(await errorLine(page, "create"), "The password needs at least 8 characters.");
    await page.fill(`${step("create")} [name="password"]`, PASSWORD);
    await page.click(`${step("create")} [data-act="create"]`);
    assert.equal(await errorLine(page, "create"), "Please read and accept the Terms to create an account.");
    await page.check(`${step("create")} [name="terms"]`);
    await shoot(page, "signin-create");
    await page.click(`${step("create")} [data-act="create"]`);
    await page.waitForSelector(`${step("code")}:not([hidden])`);
    assert.equal(await page.textContent(`${step("code")} .si-code-title`), "Check your email");
    await shoot(page, "signin-code");
    await page.fill(`${step("code")} [name="code"]`, "000000x");
    await page.click(`${step("code")} [data-act="code"]`);
    await page.waitForFunction(() => /code/i.test(document.querySelector('.si-step[data-step="code"] .si-error').textContent));
    assert.ok(await page.isVisible(step("code")));
    assert.equal(await page.inputValue(`${step("create")} [name="name"]`), "Robin");
    assert.equal(await page.inputValue(`${step("create")} [name="email"]`), "robin@example.org");
    await page.fill(`${step("code")} [name="code"]`, (await state()).mailed);
    await page.click(`${step("code")} [data-act="code"]`);
    await page.waitForSelector(".toast:has-text('Welcome, Robin. Your assistant is ready')");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Turn on two-step sign-in?')");
    const signup = JSON.parse((await service.requests("signup")).at(-1).body);
    assert.equal(signup.terms, "2026-11-15-2");
    assert.equal(signup.device, "Test desk");
    assert.equal(signup.share_chats, true);

    // Two-step sign-in: the password, the QR code and the key, then the recovery codes.
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector('#dlg-info [name="ts-password"]');
    await page.fill('#dlg-info [name="ts-password"]', PASSWORD);
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForSelector("#dlg-info .ts-qr svg");
    const secret = await page.textContent("#dlg-info .ts-secret");
    assert.match(secret, /^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/);
    await shoot(page, "two-step-code");
    await page.fill('#dlg-info [name="ts-code"]', (await state()).totp);
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForSelector("#dlg-info .ts-step[data-n='3']:not([hidden])");
    const codes = (await page.textContent("#dlg-info .ts-codes")).split("\n");
    assert.deepEqual(codes, (await state()).recovery);
    assert.ok(!(await page.isVisible('#dlg-info [data-role="close"]')));
    await shoot(page, "two-step-recovery");
    await page.click("#dlg-info .btn.own.primary");
    await page.waitForSelector("#dlg-info", { state: "hidden" });
    // Signed up by mouse, the chat that opened has the focus in its composer once the windows close.
    await page.waitForFunction(() => document.activeElement?.id === "input");
    assert.deepEqual(page.errors, []);
  });

  test("sign-out on this device, then a sign-in with the authenticator's code", async () => {
    await page.click("#signout-btn");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Sign out')");
    await page.click('#dlg-ask [data-role="ok"]');
    await page.waitForSelector(`${step("login")}:not([hidden])`);
    assert.equal((await service.requests("logout")).length, 1);
    // The account keeps its folder; this computer goes on in the next guest folder.
    assert.equal((await readFile(join(desk.data, "accounts", "current"), "utf8")).trim(), "guest-2");
    assert.ok(!(await page.isVisible(".toast.error")));
    await page.fill(`${step("login")} [name="email"]`, "robin@example.org");
    await page.fill(`${step("login")} [name="password"]`, PASSWORD);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`${step("code")}:not([hidden])`);
    assert.equal(await page.textContent(`${step("code")} .si-code-title`), "One more step");
    await page.fill(`${step("code")} [name="code"]`, (await state()).totp);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".toast:has-text('Welcome back, Robin.')");
    assert.equal(JSON.parse((await service.requests("login_code")).at(-1).body).password, undefined);
    assert.deepEqual(page.context().tabs, []);
    assert.deepEqual(page.errors, []);
  });

  test("a second computer's sign-in is approved by number here; another turned down still finishes with a code", async () => {
    await service.control("approval", { on: true });
    const lab = await node({ nodeId: "e2e-lab", nodeName: "Lab" });
    labPage = await open(lab.url);
    await signInToWait(labPage);
    await labPage.waitForFunction(() => document.querySelector(".si-number").textContent !== "00");
    const number = await labPage.textContent(".si-number");

    // The known computer's poll opens the approve dialog.
    await page.bringToFront();
    await page.waitForSelector("#dlg-approve .ap-number", { state: "visible" });
    await page.keyboard.press("Escape");
    assert.ok(await page.isVisible("#dlg-approve"));
    assert.match(await page.textContent("#dlg-approve .ap-text"), /signing in to your account on “Lab”/);
    await shoot(page, "approve-dialog");
    await page.fill("#dlg-approve .ap-number", number);
    await page.click('#dlg-approve [data-act="yes"]');
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Lab is signed in')");
    await page.click('#dlg-ask [data-role="ok"]');
    await labPage.waitForSelector("#dlg-signin", { state: "hidden" });
    assert.equal(JSON.parse((await service.requests("approval_decide")).at(-1).body).number, Number(number));

    // Another one, turned down: the code still works.
    const third = await node({ nodeId: "e2e-third", nodeName: "Kitchen" });
    const thirdPage = await open(third.url);
    await signInToWait(thirdPage);
    await page.waitForSelector("#dlg-approve .ap-number", { state: "visible" });
    await page.click('#dlg-approve [data-act="no"]');
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Sign-in turned down')");
    await page.click('#dlg-ask [data-role="ok"]');
    await thirdPage.waitForSelector(".si-state:has-text('That sign-in was turned down on your other device.')");
    await thirdPage.click(".si-nodevice summary");
    await thirdPage.click('[data-act="mail"]');
    await thirdPage.waitForSelector(".si-state:has-text('Code sent. Check your email.')");
    await thirdPage.fill('[name="approval-code"]', (await state()).approval_code);
    await thirdPage.click('[data-act="usecode"]');
    await thirdPage.waitForSelector("#dlg-signin", { state: "hidden" });
    for (const p of [page, labPage, thirdPage]) assert.deepEqual(p.errors, []);
    await service.control("approval", { on: false });
  });

  test("the link prompt comes once per browser session", async () => {
    // An account service of its own: the shared one has two-step sign-in on by now.
    const own = await ownService();
    const linked = await node({ nodeId: "e2e-link", nodeName: "Study", signedIn: true, service: own });
    // A computer that never sealed its key: the settings lose the wrapped key.
    const config = join(linked.data, "accounts", "guest", "config.toml");
    await writeFile(config, (await readFile(config, "utf8")).replace(/^wrapped_key = .*\n/m, ""));
    assert.equal((await fetch(new URL("/api/reload", linked.url), { method: "POST" })).status, 200);
    const p = await open(linked.url);
    await p.waitForSelector("#dlg-ask .dlg-title:has-text('Link this computer to your account')");
    await p.click('#dlg-ask [data-role="cancel"]');
    await p.waitForFunction(() => sessionStorage.getItem("qlm.link-later") === "1");
    // The page's timers are the test's to run: past the prompt's moment, nothing asks again.
    await p.clock.install();
    await p.reload();
    await p.waitForSelector('.agent-card[data-slug="ada"]');
    await p.waitForSelector("#signout-btn", { state: "visible" });
    await p.clock.runFor(5000);
    assert.ok(!(await p.isVisible("#dlg-ask")), "asked once per session: " + (await p.textContent("#dlg-ask .dlg-title")));
    // Another browser session is asked again.
    const fresh = await open(linked.url);
    await fresh.waitForSelector("#dlg-ask .dlg-title:has-text('Link this computer to your account')");
    await fresh.fill("#dlg-ask .field-input", PASSWORD);
    await fresh.click('#dlg-ask [data-role="ok"]');
    await fresh.waitForSelector(".toast:has-text('Linked. Your other devices can reach this computer now.')");
    assert.equal(JSON.parse((await own.requests("verify_password")).at(-1).body).password, PASSWORD);

    assert.deepEqual(p.errors, []);
    assert.deepEqual(fresh.errors, []);
  });

  test("a forgotten password is set again with the mailed code", async () => {
    const fresh = await node({ nodeId: "e2e-fresh", nodeName: "Spare" });
    const p = await open(fresh.url, { width: 390, height: 844 });
    await p.waitForSelector(`${step("login")}:not([hidden])`);
    await p.click(`${step("login")} [data-act="forgot"]`);
    assert.equal(await errorLine(p, "login"), "Enter your email first.");
    await p.fill(`${step("login")} [name="email"]`, "robin@example.org");
    await p.click(`${step("login")} [data-act="forgot"]`);
    await p.waitForSelector("#dlg-ask .dlg-title:has-text('Check your email')");
    await p.fill("#dlg-ask .field-input", (await state()).reset_code);
    await p.click('#dlg-ask [data-role="ok"]');
    await p.waitForSelector("#dlg-ask .dlg-title:has-text('New password')");
    await p.fill("#dlg-ask .field-input", "a brand new password");
    await p.click('#dlg-ask [data-role="ok"]');
    await p.waitForFunction(() => document.querySelector('.si-step[data-step="login"] .si-error').textContent === "Password set. Sign in with it.");
    assert.equal(JSON.parse((await service.requests("reset")).at(-1).body).password, "a brand new password");
    await service.control("password", { password: PASSWORD });
    assert.deepEqual(p.errors, []);
  });

  test("Cancel in the approval wait returns to the sign-in step; the next try still finishes with a code", async () => {
    await service.control("approval", { on: true });
    const porch = await node({ nodeId: "e2e-porch", nodeName: "Porch" });
    const p = await open(porch.url);
    await signInToWait(p);
    const logouts = (await service.requests("logout")).length;
    await p.click(`${step("approve")} [data-act="cancel-approval"]`);
    await p.waitForSelector(`${step("login")}:not([hidden])`);
    assert.ok(await p.isVisible("#dlg-signin"));
    assert.equal((await service.requests("logout")).length, logouts + 1);
    assert.equal((await (await fetch(new URL("/api/account", porch.url))).json()).signed_in, false);

    await signInToWait(p);
    await p.waitForFunction(() => document.querySelector(".si-number").textContent !== "00");
    await shoot(p, "signin-approval-wait");
    await p.click(".si-nodevice summary");
    await p.click('[data-act="mail"]');
    await p.waitForSelector(".si-state:has-text('Code sent. Check your email.')");
    await p.fill('[name="approval-code"]', (await state()).approval_code);
    await p.click('[data-act="usecode"]');
    await p.waitForSelector("#dlg-signin", { state: "hidden" });
    await p.waitForSelector(".toast:has-text('Welcome back, Robin.')");
    await service.control("approval", { on: false });
    assert.deepEqual(p.errors, []);
  });

  test("sign-out on all devices moves this computer to a guest folder and the others back to sign-in", async () => {
    // The desk's approve dialog for the sign-in that finished with the mailed code goes at its
    // next look, and the notices of the sign-ins finished by code are answered: then nothing
    // covers the sidebar.
    const last = (await state()).last_event;
    await page.bringToFront();
    await page.waitForFunction(
      (upTo) => {
        document.dispatchEvent(new Event("visibilitychange"));
        const d = document.getElementById("dlg-approve");
        if (d.open && d.querySelector(".ap-number-row").hidden && !d.classList.contains("closing")) d.querySelector('[data-act="yes"]').click();
        return Number(localStorage.getItem("qlm.events.since")) >= upTo && !d.open;
      },
      last,
      { polling: 200 },
    );
    const before = (await readFile(join(desk.data, "accounts", "current"), "utf8")).trim();
    await page.click("#signout-btn");
    await page.waitForSelector("#dlg-ask .dlg-title:has-text('Sign out')");
    await shoot(page, "signout-question");
    await page.click('#dlg-ask [data-role="alt"]');
    await page.waitForSelector(".toast:has-text('Signed out on all your devices.')");
    await page.waitForSelector(`${step("login")}:not([hidden])`);
    assert.equal((await service.requests("logout_all")).length, 1);
    const now = (await readFile(join(desk.data, "accounts", "current"), "utf8")).trim();
    assert.match(now, /^guest(-\d+)?$/);
    assert.notEqual(now, before);
    assert.equal((await (await fetch(new URL("/api/account", desk.url))).json()).signed_in, false);
    assert.ok(await page.isHidden("#switch-list"));
    assert.ok(await page.isVisible("#node-dot"));
    // The second computer hears of it at its next look at the account.
    await labPage.bringToFront();
    await labPage.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await labPage.waitForFunction(
      () => document.querySelector('.si-step[data-step="login"] .si-error')?.textContent === "This device was signed out from another of your devices. Sign in again to use it.",
    );
    assert.ok(await labPage.isVisible(step("login")));
    await labPage.keyboard.press("Escape");
    assert.ok(await labPage.isVisible("#dlg-signin"));
    for (const p of [page, labPage]) assert.deepEqual(p.errors, []);
  });
});

describe("new-device notices", { timeout: SUITE_MS }, () => {
  test("only fresh sign-ins of other devices raise one; the first look after a sign-in replays no history", async () => {
    const own = await ownService();
    const here = await node({ nodeId: "e2e-notice", nodeName: "Den", service: own });
    const event = (kind, data, created) => own.control("event", { kind, data, ...(created === undefined ? {} : { created }) });
    // From before this device signed in, and with no time: only the first look keeps it quiet.
    await event("new_device", { name: "Old phone", node_id: "e2e-old", approved_by: "" });
    const p = await open(here.url);
    await p.waitForSelector(`${step("login")}:not([hidden])`);
    await p.fill(`${step("login")} [name="email"]`, "robin@example.org");
    await p.fill(`${step("login")} [name="password"]`, PASSWORD);
    await p.click(`${step("login")} [data-act="login"]`);
    await p.waitForSelector(".toast:has-text('Welcome back, Robin.')");
    const poll = () => p.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await poll();
    // The cursor is kept before any notice opens, so both are read at the same moment.
    const first = await (
      await p.waitForFunction(() => Number(localStorage.getItem("qlm.events.since")) >= 0 && { since: Number(localStorage.getItem("qlm.events.since")), open: document.getElementById("dlg-approve").open })
    ).jsonValue();
    assert.deepEqual(first, { since: 2, open: false });

    // As if this device signed in four days ago.
    const now = Math.floor(Date.now() / 1000);
    const signedIn = now - 4 * 86400;
    await p.evaluate((ms) => localStorage.setItem("qlm.signin.at", String(ms)), signedIn * 1000);
    await event("new_device", { name: "Old tablet", node_id: "e2e-tablet", approved_by: "" }, signedIn - 600);
    await event("new_device", { name: "Attic", node_id: "e2e-attic", approved_by: "" }, now - 3 * 86400);
    await event("new_device", { name: "Lab", node_id: "e2e-lab2", approved_by: "e2e-notice" }, now - 60);
    await event("renamed", { name: "Garden", node_id: "e2e-garden" }, now - 60);
    // The one fresh sign-in comes last: a notice for any of the others would open before it.
    await event("new_device", { name: "Kitchen phone", node_id: "e2e-phone", approved_by: "" }, now - 300);
    await poll();
    await p.waitForSelector("#dlg-approve .ap-text", { state: "visible" });
    assert.match(await p.textContent("#dlg-approve .ap-text"), /^“Kitchen phone” signed in to your account 5 minutes ago \(.+\)\.$/);
    assert.ok(!(await p.isVisible("#dlg-approve .ap-number")));
    assert.equal(await p.evaluate(() => localStorage.getItem("qlm.events.since")), "7");
    await shoot(p, "new-device-notice");
    await p.click('#dlg-approve [data-act="no"]');
    await p.waitForSelector("#dlg-ask .dlg-title:has-text('Signed out')");
    assert.equal(await p.textContent("#dlg-ask .dlg-text"), "“Kitchen phone” is signed out. Change your password in Settings › You so it cannot sign in again.");
    assert.equal(JSON.parse((await own.requests("device_signout")).at(-1).body).node_id, "e2e-phone");
    await p.click('#dlg-ask [data-role="ok"]');

    // Seen once: the next look raises nothing, and a fresh one "just now" is told again.
    await event("new_device", { name: "Car", node_id: "e2e-car", approved_by: "" }, now);
    await poll();
    await p.waitForSelector("#dlg-approve .ap-text:has-text('“Car” signed in to your account just now.')");
    await p.click('#dlg-approve [data-act="yes"]');
    await p.waitForSelector("#dlg-approve", { state: "hidden" });
    assert.equal(await p.evaluate(() => localStorage.getItem("qlm.events.since")), "9");
    assert.deepEqual(p.errors, []);
  });
});

describe("ratings", { timeout: SUITE_MS }, () => {
  test("a rating of a reply made on this computer is stored, and sent with the name, address and number taken out", async () => {
    const own = await ownService();
    const home = await node({
      nodeId: "e2e-rate",
      nodeName: "Rater",
      signedIn: true,
      service: own,
      agents: [{ slug: "cora", spec: { name: "Cora", role: "Helper", default_model: "mine/fake-chat-1" } }],
      moreConfig: () => ["[providers.mine]", 'kind = "openai_compat"', `base_url = "${provider.url}"`, 'locality = "local"', 'label = "Home box"', ""],
    });
    const p = await open(home.url);
    await p.evaluate(() => (location.hash = "#/a/cora"));
    await p.waitForSelector(".chat-empty");
    await p.fill("#input", "I am Robin, robin@example.org, call 555-123-4567");
    await p.keyboard.press("Enter");
    await p.waitForFunction(() => [...document.querySelectorAll(".msg.assistant .bubble")].at(-1)?.textContent.includes("The lake is calm today.") && !document.querySelector(".msg .caret"));
    await p.click(".msg.assistant:last-of-type .thumb.up");
    await p.waitForSelector(".toast:has-text('Thank you for the rating.')");
    const session = await p.evaluate(() => location.hash.split("/").at(-1));
    assert.deepEqual(Object.values(await (await fetch(new URL(`/api/sessions/${session}/ratings`, home.url))).json()), [1]);
    const sent = JSON.parse((await own.requests("feedback")).at(-1).body);
    assert.equal(sent.own_hardware, true);
    assert.equal(sent.rating, 1);
    assert.equal(sent.model, "mine/fake-chat-1");
    assert.equal(sent.prompt, "I am [name], [email], call [number]");
    assert.equal(sent.reply.trim(), "The lake is calm today.");
    assert.deepEqual(p.errors, []);
  });
});
