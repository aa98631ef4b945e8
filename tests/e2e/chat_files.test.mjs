// A chat file opened in a tab from the node's own origin: an HTML file shows, but its script does
// not run, so it cannot act with the node's own page rights.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { launch, openPage } from "./support/browser.mjs";
import { startFakeOpenAI } from "./support/fake_openai.mjs";
import { PROGRAM, startNode } from "./support/node_process.mjs";

let node = null;
let provider = null;
let browser = null;

const PAGE = `<!doctype html><html><body><p id="text">as written</p><script>
document.getElementById("text").textContent = "script ran";
fetch("/api/team-memory", { method: "POST", body: "written by a chat file" });
</script></body></html>`;

before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  provider = await startFakeOpenAI();
  node = await startNode({ providerUrl: provider.url });
  assert.equal(node.notServing, undefined);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await node?.stop?.();
  await provider?.close();
});

describe("chat files in a tab", () => {
  test("an HTML file shows and runs no script", async () => {
    const api = (path, init) => fetch(new URL(path, node.url), init);
    const agent = await api("/api/agents", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ slug: "ada", spec: { name: "Ada", role: "Helper" } }),
    });
    assert.equal(agent.status, 200, await agent.text());
    const chat = await api("/api/sessions", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ agent: "ada" }) });
    assert.equal(chat.status, 200);
    const { id } = await chat.json();
    const upload = await api(`/api/sessions/${id}/files`, { method: "POST", headers: { "x-filename": "page.html" }, body: PAGE });
    assert.equal(upload.status, 200, await upload.text());

    const page = await openPage(browser, node.url);
    const blocked = [];
    page.on("console", (message) => {
      if (message.text().includes("sandboxed")) blocked.push(message.text());
    });
    await page.goto(new URL(`/api/sessions/${id}/files/page.html`, node.url).href);
    await page.waitForSelector("#text");
    assert.equal(await page.textContent("#text"), "as written");
    // The browser says why the script did not run; waiting for it is waiting on the page's own state.
    while (blocked.length === 0) await new Promise((r) => setTimeout(r, 50));
    assert.match(blocked[0], /allow-scripts/);
    const memory = await api("/api/team-memory");
    assert.equal(await memory.text(), "");
  });
});
