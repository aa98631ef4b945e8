// The first start as the README tells it: asking for help (the program's, or tools/run's) prints
// the help and makes nothing in a new home; the settings written before the first start choose the
// port; the sign-in passes the accessibility check, and the first sign-in, made on it by keyboard,
// keeps the guest folder as the account's.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, readFile, readdir, rm, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { broken } from "./support/axe.mjs";
import { SUITE_MS, launch, openPage } from "./support/browser.mjs";
import { tabTo } from "./support/keyboard.mjs";
import { PASSWORD, PROGRAM, startNode } from "./support/node_process.mjs";

const RUN = fileURLToPath(new URL("../../tools/run", import.meta.url));

// Runs `program` with `args` in an environment with only a new, empty home: {code, out, err}.
function run(program, args, home) {
  const env = { PATH: process.env.PATH, HOME: home, LANG: "C.UTF-8" };
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => resolve({ code, out, err }));
  });
}

// Everything under a folder, as paths inside it.
async function everything(folder) {
  return (await readdir(folder, { recursive: true })).sort();
}

describe("the first start", { timeout: SUITE_MS }, () => {
  test("quillmere --help prints its help and writes nothing in an empty home", async (t) => {
    const home = await mkdtemp(join(tmpdir(), "qlm-home-"));
    t.after(() => rm(home, { recursive: true, force: true }));
    const { code, out } = await run(PROGRAM, ["--help"], home);
    assert.equal(code, 0);
    assert.match(out, /^Usage: quillmere \[--headless\]\n/);
    assert.match(out, new RegExp(`\\(here: ${home}/\\.local/share/quillmere\\)`));
    assert.deepEqual(await everything(home), []);
  });

  test("tools/run --help is the program's help: nothing starts and no log is made", async (t) => {
    // tools/run in a copy of the tree whose setup and build are done and whose release program is
    // the one built here.
    const top = await mkdtemp(join(tmpdir(), "qlm-run-"));
    t.after(() => rm(top, { recursive: true, force: true }));
    const home = join(top, "home");
    await mkdir(home);
    await mkdir(join(top, "tree", "tools"), { recursive: true });
    await mkdir(join(top, "tree", "build", "release", "desktop"), { recursive: true });
    await copyFile(RUN, join(top, "tree", "tools", "run"));
    for (const done of ["setup", "build"]) {
      await writeFile(join(top, "tree", "tools", done), "#!/bin/sh\nexit 0\n");
      await chmod(join(top, "tree", "tools", done), 0o755);
    }
    await symlink(PROGRAM, join(top, "tree", "build", "release", "desktop", "quillmere"));
    const { code, out, err } = await run(join(top, "tree", "tools", "run"), ["--help"], home);
    assert.equal(code, 0, err);
    assert.match(out, /^Usage: quillmere \[--headless\]\n/);
    assert.doesNotMatch(out + err, /starting/);
    assert.deepEqual(await everything(home), []);
    // An option the program does not know is refused the same way, before anything is made.
    const refused = await run(join(top, "tree", "tools", "run"), ["--port=7789"], home);
    assert.equal(refused.code, 2);
    assert.match(refused.err, /^quillmere: unknown option '--port=7789'\n/);
    assert.deepEqual(await everything(home), []);
  });
});

// tools/setup installs Chromium: a machine without it fails here rather than passing over the test.
describe("the first sign-in", { timeout: SUITE_MS }, () => {
  test("the port comes from the settings written before the first start; the guest folder becomes the account's", async (t) => {
    // startNode writes accounts/guest/config.toml before the first start, as the README says,
    // with port 0 so that the node picks a free port and says which.
    const desk = await startNode({ signedIn: false });
    assert.equal(desk.notServing, undefined);
    t.after(() => desk.stop());
    assert.match(await readFile(join(desk.data, "logs", "quillmere.log"), "utf8"), / listening on http:\/\/127\.0\.0\.1:\d+ /);
    const browser = await launch();
    t.after(() => browser.close());
    // The sign-in, the first screen, passes the accessibility check as a phone and wide.
    const phone = await openPage(browser, desk.url, { width: 390, height: 844 });
    await phone.waitForSelector("#dlg-signin[open]");
    assert.deepEqual(await broken(phone), []);
    await phone.context().close();
    const page = await openPage(browser, desk.url);
    await page.waitForSelector("#dlg-signin[open]");
    assert.deepEqual(await broken(page), []);
    await tabTo(page, '#dlg-signin input[type="email"]');
    await page.keyboard.type("robin@example.org");
    await tabTo(page, '#dlg-signin input[type="password"]');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlg-signin:not([open])", { state: "attached" });
    const accounts = join(desk.data, "accounts");
    assert.equal((await readFile(join(accounts, "current"), "utf8")).trim(), "guest");
    const index = JSON.parse(await readFile(join(accounts, "index.json"), "utf8"));
    const entries = Array.isArray(index) ? index : (index.accounts ?? []);
    assert.deepEqual(entries.map((e) => [e.id, e.folder]), [["acc-robin", "guest"]]);
    assert.deepEqual(page.errors, []);
  });
});
