// A button that starts work is marked busy through ui/busy.js, never disabled: a disabled button
// hands its focus to the page's body. This finds every place in web/ that disables an element by
// assigning true, so that a new one is seen and either goes through the door or is named here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Disabled for another reason than a press of their own, each with why.
const ALLOWED = new Map([
  // Train waits for the check of the chosen file, which a change of the file's menu starts.
  ["web/js/settings/training.js", ["trainButton"]],
]);

async function files(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await files(full)));
    else if (entry.name.endsWith(".js")) out.push(full);
  }
  return out;
}

// Each `name.disabled = true` (also inside a loop's arrow) in a text, as [line, name].
export function disablings(text) {
  const found = [];
  text.split("\n").forEach((line, i) => {
    for (const m of line.matchAll(/(\w+)\.disabled\s*=\s*true\b/g)) found.push([i + 1, m[1]]);
  });
  return found;
}

test("the finder sees each way of writing it", () => {
  const CASES = [
    ["b.disabled = true;", [[1, "b"]]],
    ["buttons.forEach((b) => (b.disabled = true));", [[1, "b"]]],
    ["x.disabled=true", [[1, "x"]]],
    ["b.disabled = false;\nb.disabled = select.disabled;", []],
    ["const done = markBusy(b);", []],
  ];
  for (const [text, want] of CASES) assert.deepEqual(disablings(text), want, text);
});

test("no code of the page disables a button to show its work", async () => {
  const found = [];
  for (const file of [path.join(root, "web/app.js"), ...(await files(path.join(root, "web/js")))]) {
    const place = path.relative(root, file);
    for (const [line, name] of disablings(await readFile(file, "utf8")))
      if (!ALLOWED.get(place)?.includes(name)) found.push(`${place}:${line} disables ${name}; mark it busy with markBusy (web/js/ui/busy.js)`);
  }
  assert.deepEqual(found, []);
});
