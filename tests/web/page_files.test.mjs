// The build refuses a page whose libraries or fonts are missing: the check of cmake/web_files.cmake
// over web/ as it is, and over small folders that each lack something the page names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const script = path.join(root, "cmake/web_files.cmake");

// Runs the check on a folder; whether it failed, and what it said, on one line.
function check(folder) {
  return new Promise((resolve) => {
    execFile("cmake", [`-DQLM_PAGE_ROOT=${folder}`, "-P", script], (error, stdout, stderr) =>
      resolve({ failed: !!error, text: (stdout + stderr).replace(/\s+/g, " ") }),
    );
  });
}

test("web/ as tools/setup leaves it holds every library and font its files name", async () => {
  const { failed, text } = await check(path.join(root, "web"));
  assert.equal(failed, false, text);
});

// A page naming two scripts, a font and a script loaded later; each case leaves some out.
const PAGE = {
  "index.html": '<script src="/vendor/marked.js"></script><script src="/vendor/purify.js"></script>',
  "tokens.css": '@font-face { src: url(/fonts/inter-latin-400-normal.woff2) format("woff2"); }',
  "js/screens/home.js": 'await load("/vendor/jsqr.js");',
};
const LIBS = ["vendor/marked.js", "vendor/purify.js", "vendor/jsqr.js", "fonts/inter-latin-400-normal.woff2"];
const CASES = [
  { name: "everything in place", present: LIBS, missing: [] },
  { name: "no tools/setup at all", present: [], missing: LIBS },
  { name: "a font gone", present: LIBS.filter((f) => f.startsWith("vendor/")), missing: ["fonts/inter-latin-400-normal.woff2"] },
  { name: "a script only a screen loads", present: LIBS.filter((f) => f !== "vendor/jsqr.js"), missing: ["vendor/jsqr.js"] },
];

for (const { name, present, missing } of CASES) {
  test(`a page folder with ${name}`, async (t) => {
    const folder = await mkdtemp(path.join(tmpdir(), "qlm-page-files-"));
    t.after(() => rm(folder, { recursive: true, force: true }));
    for (const [file, text] of [...Object.entries(PAGE), ...present.map((f) => [f, "x"])]) {
      await mkdir(path.dirname(path.join(folder, file)), { recursive: true });
      await writeFile(path.join(folder, file), text);
    }
    const { failed, text } = await check(folder);
    assert.equal(failed, missing.length > 0, text);
    if (!missing.length) return;
    assert.match(text, /Run tools\/setup, which installs and copies them there, then build again\./);
    assert.ok(text.includes(`(missing: ${[...missing].sort().join(", ")})`), text);
  });
}
