// The interface's layers, checked by dependency-cruiser with the repository's rules: over web/ as it
// is, and over small trees that each break one rule, so that a rule that stops matching is seen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const rules = path.join(root, ".dependency-cruiser.cjs");
const depcruise = path.join(root, "node_modules/.bin/depcruise");

// Runs the check in a folder; the exit status and what it printed.
function cruise(cwd, targets) {
  return new Promise((resolve) => {
    execFile(depcruise, [...targets, "--config", rules, "--output-type", "err"], { cwd }, (error, stdout, stderr) =>
      resolve({ failed: !!error, text: stdout + stderr }),
    );
  });
}

test("web/ keeps its layers: no circle, and each layer imports only what it may", async () => {
  const { failed, text } = await cruise(root, ["web/app.js", "web/js"]);
  assert.equal(failed, false, `the imports of web/js break the layers:\n${text}`);
});

// Each case: the files of a small tree, and the rule it must break.
const BROKEN = [
  [{ "web/js/core/a.js": 'import "../screens/b.js";', "web/js/screens/b.js": "" }, "core-only-lib-core"],
  [{ "web/js/core/a.js": 'import "../ui/b.js";', "web/js/ui/b.js": "" }, "core-only-lib-core"],
  [{ "web/js/lib/a.js": 'import "../core/b.js";', "web/js/core/b.js": "" }, "lib-only-lib"],
  [{ "web/js/ui/a.js": 'import "../settings/b.js";', "web/js/settings/b.js": "" }, "ui-no-pages"],
  [{ "web/js/ui/a.js": 'export const f = () => import("../screens/b.js");', "web/js/screens/b.js": "" }, "ui-no-pages"],
  [{ "web/js/screens/a.js": 'import "./b.js";', "web/js/screens/b.js": "" }, "screens-from-app-only"],
  [{ "web/js/settings/a.js": 'export const f = () => import("../screens/b.js");', "web/js/screens/b.js": "" }, "screens-from-app-only"],
  [{ "web/js/screens/a.js": 'import "../settings/b.js";', "web/js/settings/b.js": "" }, "settings-from-app-only"],
  [{ "web/js/screens/a.js": 'import "../../app.js";', "web/app.js": 'import "./js/screens/a.js";' }, "app-not-imported"],
  [{ "web/js/screens/a.js": 'import "./b.js";', "web/js/screens/b.js": 'import "./a.js";' }, "no-circular"],
  [{ "web/js/settings/a.js": 'export const f = () => import("./b.js");', "web/js/settings/b.js": 'import "./a.js";' }, "no-circular"],
];

test("the rules refuse each kind of import the layers forbid, naming it", async (t) => {
  for (const [files, rule] of BROKEN) {
    await t.test(`${rule}: ${Object.keys(files).join(", ")}`, async () => {
      const dir = await mkdtemp(path.join(tmpdir(), "layers-"));
      try {
        for (const [name, text] of Object.entries(files)) {
          await mkdir(path.join(dir, path.dirname(name)), { recursive: true });
          await writeFile(path.join(dir, name), text + "\n");
        }
        const { failed, text } = await cruise(dir, ["web"]);
        assert.equal(failed, true, text);
        assert.match(text, new RegExp(`${rule}: web/js/`));
      } finally {
        await rm(dir, { recursive: true, force: true });
      }
    });
  }
});

test("every module of lib/, core/ and ui/ imports alone, with no page and no work at import time", async (t) => {
  const { readdir } = await import("node:fs/promises");
  const seen = [];
  const stop = (name) => () => seen.push(name);
  t.mock.method(globalThis, "setTimeout", stop("setTimeout"));
  t.mock.method(globalThis, "setInterval", stop("setInterval"));
  t.mock.method(globalThis, "fetch", stop("fetch"));
  for (const layer of ["lib", "core", "ui"]) {
    for (const name of (await readdir(path.join(root, "web/js", layer))).filter((n) => n.endsWith(".js"))) {
      await t.test(`${layer}/${name}`, async () => {
        assert.equal(typeof document, "undefined");
        await import(path.join(root, "web/js", layer, name));
        assert.deepEqual(seen, []);
      });
    }
  }
});

// The state changes through the store alone, so that whoever draws a slice hears of each change.
const WRITES = /\bS\.\w+(?:\.\w+|\[[^\]]*\])*\s*(?:[-+*/|&?]?=(?!=)|\+\+|--)|\bS\.\w+(?:\.\w+)*\.(?:push|pop|shift|unshift|splice|sort|reverse)\(|\bdelete\s+S\./;

test("no module but core/state.js writes the state: each change goes through set", async () => {
  const { readdir, readFile } = await import("node:fs/promises");
  const files = ["web/app.js"];
  for (const layer of await readdir(path.join(root, "web/js")))
    for (const name of await readdir(path.join(root, "web/js", layer))) if (name.endsWith(".js")) files.push(`web/js/${layer}/${name}`);
  const writes = [];
  for (const file of files.filter((f) => f !== "web/js/core/state.js")) {
    const lines = (await readFile(path.join(root, file), "utf8")).split("\n");
    lines.forEach((line, i) => WRITES.test(line) && writes.push(`${file}:${i + 1}: ${line.trim()}`));
  }
  assert.deepEqual(writes, []);
});

test("the check of writes sees each form of one", () => {
  for (const line of ["S.agent = a;", "S.session.title = t;", "S.writes += 1;", "S.inflight++;", "S.sessions.push(s);", "delete S.node;", "S.toolNames[id] = x;", "(S.agent = null)"]) assert.match(line, WRITES, line);
  for (const line of ["if (S.agent === a)", "const x = S.agent;", "S.agent?.slug == b", "f(S.agents, (a) => a)"]) assert.doesNotMatch(line, WRITES, line);
});
