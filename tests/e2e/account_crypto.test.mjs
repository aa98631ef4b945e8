// The account's web page and the node must arrive at the same keys and read each other's sealed
// text: Chromium's Web Crypto (PBKDF2, AES-GCM) against the node's own routines.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, openPage, SUITE_MS } from "./support/browser.mjs";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
const TOOL = process.env.QLM_ACCOUNT_KEYS_TOOL || join(ROOT, "build/debug/tests/fakes/account_keys_tool");

function tool(...args) {
  return execFileSync(TOOL, args, { encoding: "utf8" }).trimEnd();
}

let server = null;
let browser = null;
let page = null;

// Web Crypto needs a secure context: a page of its own on 127.0.0.1.
before(async () => {
  assert.ok(existsSync(TOOL), `${TOOL} is built`);
  server = createServer((_, res) => res.end("<!doctype html><title>keys</title>"));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  browser = await launch();
  page = await openPage(browser, `http://127.0.0.1:${server.address().port}/`);
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
});

// What the account's web page does in the browser.
async function inPage(fn, ...args) {
  return page.evaluate(
    async ([source, values]) => {
      const hex = (bytes) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
      const unhex = (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
      const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
      const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      const derive = async (password, accountId, purpose) => {
        const base = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveBits"]);
        const salt = new TextEncoder().encode(`qlm:${accountId}:${purpose}`);
        return hex(await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations: 600000 }, base, 256));
      };
      const aes = (keyHex, use) => crypto.subtle.importKey("raw", unhex(keyHex), "AES-GCM", false, [use]);
      const seal = async (keyHex, plain) => {
        const iv = crypto.getRandomValues(new Uint8Array(12));
        const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, await aes(keyHex, "encrypt"), new TextEncoder().encode(plain));
        return b64(new Uint8Array([...iv, ...new Uint8Array(sealed)]));
      };
      const open = async (keyHex, text) => {
        const bytes = unb64(text);
        const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes.slice(0, 12) }, await aes(keyHex, "decrypt"), bytes.slice(12));
        return new TextDecoder().decode(plain);
      };
      return new Function("derive", "seal", "open", `return (${source})(...arguments[3]);`)(derive, seal, open, values);
    },
    [fn.toString(), args],
  );
}

describe("account keys in the browser and on the node", { timeout: SUITE_MS }, () => {
  test("PBKDF2 in the browser gives the node's wrap and backup keys", async () => {
    const [wrap, backup] = tool("derive", "correct horse ✓", "acc-42").split("\n");
    const fromPage = await inPage(async (password, id) => [await derive(password, id, "wrap"), await derive(password, id, "backup")], "correct horse ✓", "acc-42");
    assert.deepEqual(fromPage, [wrap, backup]);
  });

  test("what the page seals the node opens, and back", async () => {
    const [key] = tool("derive", "pw", "acc-1").split("\n");
    const sealedInPage = await inPage((k, plain) => seal(k, plain), key, "qlm_from the page");
    assert.equal(tool("open", key, sealedInPage), "qlm_from the page");
    const sealedOnNode = tool("seal", key, "from the node");
    assert.equal(await inPage((k, text) => open(k, text), key, sealedOnNode), "from the node");

    // Another key opens nothing, on either side.
    const [other] = tool("derive", "pw", "acc-2").split("\n");
    const refused = spawnSync(TOOL, ["open", other, sealedInPage], { encoding: "utf8" });
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr.trim(), "the key does not open this data (wrong password?)");
    await assert.rejects(inPage((k, text) => open(k, text), other, sealedOnNode));
  });
});
