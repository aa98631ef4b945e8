// The hosted copy of the interface, served by the fake account service: gated until sign-in, the
// computer chooser, a computer opened through the web host, and a new browser session that must
// sign in again before a key can be opened. Requests off 127.0.0.1 are refused; new tabs are
// caught, never loaded.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { launch, shoot, SUITE_MS } from "./support/browser.mjs";
import { startFakeOpenAI } from "./support/fake_openai.mjs";
import { PASSWORD, PROGRAM, startNode } from "./support/node_process.mjs";
import { startAccountService } from "./support/account_service.mjs";

let browser = null;
let provider = null;
let service = null;
let desk = null;

before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  service = await startAccountService({ hosted: true });
  desk = await startNode({ providerUrl: provider.url, service, agents: [{ slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1" } }] });
  assert.equal(desk.notServing, undefined);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await desk?.stop();
  await service?.stop();
  await provider?.close();
});

async function context() {
  const c = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  c.setDefaultTimeout(120000);
  c.tabs = [];
  c.refused = [];
  await c.route("**/*", (route) => {
    if (new URL(route.request().url()).hostname === "127.0.0.1") return route.continue();
    c.refused.push(route.request().url());
    return route.abort();
  });
  return c;
}

async function page(c) {
  const p = await c.newPage();
  p.errors = [];
  p.on("pageerror", (e) => p.errors.push(e.message));
  return p;
}

describe("the hosted copy", { timeout: SUITE_MS }, () => {
  test("gated until sign-in; the chooser lists the computers; Open here reaches one; a new session must sign in again", async () => {
    const c = await context();
    const p = await page(c);
    const catchTab = (tab) => {
      c.tabs.push(tab.url());
      tab.close();
    };
    c.on("page", catchTab);
    await p.goto(service.url + "app/");
    await p.waitForSelector('#dlg-signin .si-step[data-step="login"]:not([hidden])');
    assert.ok(await p.evaluate(() => document.body.classList.contains("gated")));
    assert.ok(await p.isVisible("#dlg-signin .si-advanced"));
    await shoot(p, "hosted-signin");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="email"]', "robin@example.org");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="password"]', PASSWORD);
    await p.click('#dlg-signin [data-act="login"]');
    await p.waitForSelector("#dlg-computers .ch-row");
    assert.equal(await p.textContent("#dlg-computers .ch-row .ch-title"), "Test desk");
    assert.equal(await p.textContent("#dlg-computers .ch-row .ch-state"), "on · v1.0.0");
    // Until a computer is chosen there is nothing behind it to go back to.
    await p.keyboard.press("Escape");
    assert.ok(await p.isVisible("#dlg-computers"));
    assert.ok(!(await p.isVisible('#dlg-computers [data-role="close"]')));
    await shoot(p, "hosted-chooser");
    const login = JSON.parse((await service.requests("login")).at(-1).body);
    assert.equal(login.platform, "web");
    assert.match(login.node_id, /^web-[0-9a-f]{16}$/);

    // Open on this network: a new tab at the computer's address with its key.
    await p.click('#dlg-computers .ch-row [data-act="network"]');
    while (!c.tabs.length) await new Promise((r) => setTimeout(r, 50));
    assert.match(c.tabs[0], new RegExp(`^http://127\\.0\\.0\\.1:${new URL(desk.url).port}/\\?key=.+`));

    await p.click('#dlg-computers .ch-row [data-act="here"]');
    await p.waitForSelector('.agent-card[data-slug="ada"]');
    assert.ok((await service.requests("tunnel_request")).length > 0);
    assert.deepEqual(p.errors, []);

    // A new tab is a new browser session: the wrap key is gone, so no key can be opened.
    c.off("page", catchTab);
    const again = await page(c);
    await again.goto(service.url + "app/");
    await again.evaluate(() => localStorage.removeItem("qlm.tunnel"));
    await again.reload();
    await again.waitForSelector('#dlg-computers .ch-row [data-act="here"]');
    await again.click('#dlg-computers .ch-row [data-act="here"]');
    await again.waitForSelector(".toast.error:has-text('Sign in again so the key can be opened.')");
    assert.deepEqual(again.errors, []);
    await c.close();
  });

  test("an account with no computer yet says how to add one; Sign out in the chooser forgets the sign-in", async () => {
    await service.control("answer", { op: "nodes", status: 200, body: JSON.stringify({ nodes: [] }) });
    const c = await context();
    const p = await page(c);
    await p.goto(service.url + "app/");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="email"]', "robin@example.org");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="password"]', PASSWORD);
    await p.keyboard.press("Enter");
    await p.waitForSelector("#dlg-computers .ch-empty");
    assert.equal(await p.textContent("#dlg-computers .ch-empty-title"), "No computer is signed in to this account yet.");
    assert.equal(await p.getAttribute("#dlg-computers .ch-empty a", "href"), "https://tarnwick.com/download");
    await shoot(p, "hosted-chooser-empty");
    // Every control of the window is reached by keyboard.
    const stops = [];
    await p.focus("#dlg-computers .ch-empty a");
    for (let i = 0; i < 3; i++) {
      stops.push(await p.evaluate(() => document.activeElement.dataset.act || document.activeElement.textContent.trim()));
      await p.keyboard.press("Tab");
    }
    assert.deepEqual(stops, ["Downloads", "signout", "refresh"]);
    await service.control("reset");
    await p.click('#dlg-computers [data-act="refresh"]');
    await p.waitForSelector("#dlg-computers .ch-row");
    await p.click('#dlg-computers [data-act="signout"]');
    await p.waitForSelector('#dlg-signin .si-step[data-step="login"]:not([hidden])');
    assert.ok(await p.evaluate(() => document.body.classList.contains("gated")));
    assert.deepEqual(await p.evaluate(() => [localStorage.getItem("qlm.acct_token"), sessionStorage.getItem("qlm.wrapkey")]), [null, null]);
    assert.deepEqual(p.errors, []);
    assert.deepEqual(c.refused, []);
    await c.close();
  });
  test("a sign-in here waits for a computer of the account to approve it by number, then lists the computers", async () => {
    await service.control("approval", { on: true });
    const c = await context();
    const p = await page(c);
    await p.goto(service.url + "app/");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="email"]', "robin@example.org");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="password"]', PASSWORD);
    await p.click('#dlg-signin [data-act="login"]');
    await p.waitForSelector('#dlg-signin .si-step[data-step="approve"]:not([hidden])');
    await p.waitForFunction(() => document.querySelector(".si-number").textContent !== "00");
    const number = Number(await p.textContent(".si-number"));
    const approval = (await service.state()).approvals.find((a) => a.status === "pending" && a.node_id.startsWith("web-"));
    assert.equal(approval.number, number);
    assert.ok((await p.$$eval(".si-devices option", (os) => os.map((o) => o.textContent))).includes("Test desk"));
    assert.ok(!(await p.isVisible("#dlg-computers")));
    // The desk says yes.
    const decided = await fetch(new URL("/api/account/approval/decide", desk.url), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id: approval.id, approve: true, number }),
    });
    assert.equal(decided.status, 200);
    await p.waitForSelector("#dlg-computers .ch-row");
    assert.ok((await service.requests("approval_status")).some((r) => r.token));
    await service.control("approval", { on: false });
    assert.deepEqual(p.errors, []);
    assert.deepEqual(c.refused, []);
    await c.close();
  });

  test("connect by address; Open on this network prefers a 192.168 address to a bracketed link-local one", async () => {
    // The computer's key, as its Connection details show it.
    const folder = (await readFile(join(desk.data, "accounts", "current"), "utf8")).trim();
    const config = await readFile(join(desk.data, "accounts", folder, "config.toml"), "utf8");
    const wrapped = /^wrapped_key = "(.*)"$/m.exec(config)[1];
    await service.control("answer", {
      op: "nodes",
      status: 200,
      body: JSON.stringify({
        nodes: [{ addresses: ["[fe80::1c2:3ff:fe04:506]:7788", "192.168.1.20:7788"], kind: "computer", name: "Test desk", node_id: "e2e-node", online: true, platform: "linux", version: "1.0.0", wrapped_key: wrapped }],
      }),
    });
    const c = await context();
    const p = await page(c);
    c.on("page", (tab) => {
      c.tabs.push(tab.url());
      tab.close();
    });
    await p.goto(service.url + "app/");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="email"]', "robin@example.org");
    await p.fill('#dlg-signin .si-step[data-step="login"] [name="password"]', PASSWORD);
    await p.click('#dlg-signin [data-act="login"]');
    await p.click('#dlg-computers .ch-row [data-act="network"]');
    // The new tab asks for the 192.168 address; that request is refused, never loaded.
    while (!c.refused.some((u) => u.startsWith("http://192.168.1.20:7788/"))) await new Promise((r) => setTimeout(r, 50));
    const opened = new URL(c.refused.find((u) => u.startsWith("http://192.168.1.20:7788/")));
    const key = opened.searchParams.get("key");
    assert.ok(key);
    assert.deepEqual(c.refused.filter((u) => /fe80/i.test(u)), []);
    assert.deepEqual(p.errors, []);
    await c.close();
    await service.control("reset");

    // Another browser, signed out: Advanced, then the computer's address and key.
    const d = await context();
    const q = await page(d);
    await q.goto(service.url + "app/");
    await q.waitForSelector('#dlg-signin .si-step[data-step="login"]:not([hidden])');
    await q.click("#dlg-signin .si-advanced summary");
    await q.click('#dlg-signin [data-go="address"]');
    await q.click('#dlg-signin [data-act="connect"]');
    assert.equal(await q.textContent('#dlg-signin .si-step[data-step="address"] .si-error'), "Enter both the address and the key.");
    await q.fill('#dlg-signin .si-step[data-step="address"] [name="address"]', desk.url);
    await q.fill('#dlg-signin .si-step[data-step="address"] [name="key"]', key);
    await q.click('#dlg-signin [data-act="connect"]');
    await q.waitForSelector('.agent-card[data-slug="ada"]');
    assert.equal(await q.evaluate(() => localStorage.getItem("qlm.api")), desk.url.replace(/\/$/, ""));
    assert.deepEqual(d.refused, []);
    assert.deepEqual(q.errors, []);
    await d.close();
  });
});
