// Tables of the page's pure helpers: wording, sizes, times, model names and chat texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as identity from "../../web/js/lib/identity.js";
import * as wording from "../../web/js/lib/wording.js";
import * as modelNames from "../../web/js/lib/model_names.js";
import * as chatWords from "../../web/js/lib/chat_words.js";
import * as frames from "../../web/js/lib/frames.js";
import { oneAtATime } from "../../web/js/lib/one_at_a_time.js";

const P = { ...identity, ...wording, ...modelNames, ...chatWords, ...frames };

function table(name, fn, cases) {
  test(name, async (t) => {
    for (const [input, expected] of cases) {
      await t.test(JSON.stringify(input), () => assert.deepEqual(fn(...[].concat(input)), expected));
    }
  });
}

table("sentence makes a sentence", P.sentence, [
  ["done", "Done."],
  ["is it on?", "Is it on?"],
  ["", "No reason was given."],
  ["   ", "No reason was given."],
  ["  trimmed  ", "Trimmed."],
  ["ends with a quote “x”", "Ends with a quote “x”"],
  ["(see below)", "(see below)"],
  ["wait…", "Wait…"],
  ["it's 'fine'", "It's 'fine'"],
  ["tiny.gguf is ready", "tiny.gguf is ready."],
  ["models/tiny.gguf is ready", "models/tiny.gguf is ready."],
  ["~/notes/a.md was not found", "~/notes/a.md was not found."],
  ["done. then more", "Done. then more."],
  ["done, at last", "Done, at last."],
  ["ready: yes", "Ready: yes."],
]);

table("friendly says failures in plain words", P.friendly, [
  ["Failed to fetch", "The app on this computer is not answering. If it was just started, wait a moment and try again."],
  ["Load failed", "The app on this computer is not answering. If it was just started, wait a moment and try again."],
  ["upload failed: notes.txt", "Upload failed: notes.txt."],
  ["the download failed to fetch its parts", "The download failed to fetch its parts."],
  ['HTTP 401: {"error": {"message": "Incorrect API key provided."}}', "The key or sign-in was refused. Check it and try again."],
  ['model service answered 429: {"error": "slow down"}', "The service asks for fewer requests for now. Try again in a minute."],
  ['{"error": "your daily allowance is used up (429)"}', "your daily allowance is used up (429)"],
  ["no such route", "No such route."],
  ["error 4010 in the log", "Error 4010 in the log."],
  ["NetworkError when attempting to fetch resource.", "The app on this computer is not answering. If it was just started, wait a moment and try again."],
  [["error sending request for url", "account"], "Could not reach the account service. Check this computer's internet connection; your devices will show again when it is back."],
  ["error sending request for url", "The app could not reach the service. Check its address and this computer's connection."],
  ['HTTP 400: {"error": "invalid \\"demo\\" key"}', "The key or sign-in was refused. Check it and try again."],
  ['{"error": "model \\"x\\" is busy"}', 'Model "x" is busy.'],
  ['{"error": {"message": "out of tokens"}}', "Out of tokens."],
  ["Invalid API key provided", "The key or sign-in was refused. Check it and try again."],
  ["status 429 Too Many Requests", "The service asks for fewer requests for now. Try again in a minute."],
  ["your daily allowance is used up", "your daily allowance is used up"],
  ["got 404 from the service", "Nothing answers at that address. Check it; most cloud services need /v1 at the end."],
  ["page4040 missing", "Page4040 missing."],
  ["insufficient_quota", "The service says the account is out of credit."],
  ["no agent set for this chat", "Choose an agent first."],
  ["engine-missing", "The training engine is not set up yet. Press Train again; the app sets it up first."],
  ["error: the file `a.txt` is gone (not-installed:engine)", "The file a.txt is gone."],
  ["io error: disk full", "Disk full."],
  ["node.part could not be written", "The download could not be written."],
  ["", "No reason was given."],
  ["x".repeat(400), "X" + "x".repeat(299) + "."],
]);

table("plural counts in words", P.plural, [
  [[1, "model"], "1 model"],
  [[2, "entry", "entries"], "2 entries"],
  [[0, "chat"], "0 chats"],
  [[1234, "word"], "1,234 words"],
]);

const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);
const secondsAgo = (s) => NOW / 1000 - s;
table("ago says how long ago", (s) => P.ago(s, NOW), [
  [0, "never"],
  [null, "never"],
  [secondsAgo(90), "just now"],
  [secondsAgo(5 * 60), "5 minutes ago"],
  [secondsAgo(3 * 3600), "3 hours ago"],
  [secondsAgo(3 * 86400), "3 days ago"],
  [secondsAgo(86400), "1 day ago"],
]);

table("esc escapes the five characters", P.esc, [[`<a href="x">'&'</a>`, "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"]]);

table("fmtBytes picks the unit that shows the size", P.fmtBytes, [
  [0, "0 B"],
  [512, "512 B"],
  [999, "999 B"],
  [999.6, "1 KB"],
  [1500, "2 KB"],
  [4096, "4 KB"],
  [999_499, "999 KB"],
  [999_500, "1 MB"],
  [2.4e6, "2 MB"],
  [999.4e6, "999 MB"],
  [999.5e6, "1.0 GB"],
  [4.75e9, "4.8 GB"],
  [null, "0 B"],
  [undefined, "0 B"],
  [-5, "0 B"],
]);
const CHECKED = Date.UTC(2026, 0, 10, 12);
table("updateNote says only what a check found", (state) => P.updateNote(state, CHECKED), [
  [{}, " · not checked for updates yet"],
  [{ looked: CHECKED - 60e3 }, " · up to date (checked just now)"],
  [{ looked: CHECKED - 3 * 3600e3 }, " · up to date (checked 3 hours ago)"],
  [{ failed: CHECKED }, " · no update check could be made"],
  [{ looked: CHECKED - 2 * 86400e3, failed: CHECKED }, " · no update check could be made now; the last one, 2 days ago, found none"],
  [{ looked: CHECKED, failed: CHECKED - 86400e3 }, " · up to date (checked just now)"],
  [{ looked: CHECKED, newer: "1.2.0" }, " · update available: version 1.2.0 — "],
]);
table("aboutVersionLine claims the latest only after a check", (state) => P.aboutVersionLine("1.0.0", state), [
  [{ looked: CHECKED }, "You have the latest version (1.0.0)."],
  [{ looked: CHECKED - 1, failed: CHECKED }, "This is version 1.0.0. No update check could be made, so a newer one may be out."],
  [{}, "This is version 1.0.0. It has not looked for updates yet."],
]);
table("gb and gbs", (x, f) => P[f](x), [
  [[4.7e9, "gb"], "4.7 GB"],
  [[0.456, "gbs"], "0.46 GB"],
  [[12.34, "gbs"], "12.3 GB"],
]);

test("newId makes a readable id with a random tail", () => {
  const id = P.newId("Über Team!", () => 0.5);
  assert.match(id, /^uber-team-[0-9a-z]{4}$/);
  assert.match(P.newId("!!!"), /^item-[0-9a-z]{4}$/);
  assert.equal(P.newId("a".repeat(40), () => 0).length, 24 + 5);
});

table("a notice stays as long as it takes to read", (text, isError) => P.toastMs(text, isError), [
  [["x".repeat(150), true], 18750],
  [["x".repeat(300), true], 24000],
  [["x".repeat(10), false], 7450],
  [["x".repeat(400), false], 14000],
]);

table("prettyModel names model ids", P.prettyModel, [
  ["llama-3-1-8b-instruct", "Llama 3.1 8b Instruct"],
  ["Qwen3.5-4B-Q8_0", "Qwen3.5-4B-Q8_0"],
  ["qwen-2-5", "Qwen 2.5"],
  ["gpt-4o-mini", "GPT 4o Mini"],
  ["o3-mini", "o3 Mini"],
  ["mixtral-8x7b-moe.gguf", "Mixtral 8x7b MoE"],
  ["big-model-00001-of-00003.gguf", "Big Model"],
]);

table("readableFile names model files", P.readableFile, [
  ["gemma-3-12b-it-Q4_K_M.gguf", "Gemma 3 12B"],
  ["Qwen3-30B-A3B-UD-Q4_K_XL-00001-of-00002.gguf", "Qwen3 30B A3B"],
  ["phi-4-mini-F16.gguf", "Phi 4 Mini"],
  ["gemma-3n-e4b-it-IQ4_XS.gguf", "Gemma 3n E4B"],
]);

const MODELS = [
  { key: "starter/claude", provider: "starter", model: "claude" },
  { key: "local/qwen-2-5-7b", provider: "local", model: "qwen-2-5-7b", locality: "local", size_bytes: 4.66e9 },
  { key: "openai/gpt-4o", provider: "openai", model: "gpt-4o", label: "GPT-4o" },
  { key: "local/variant:tutor", provider: "local", model: "variant:tutor", label: "Tutor" },
  { key: "@n2/ollama/llama3", provider: "ollama", model: "llama3", node: "n2", node_name: "Attic" },
];
table("modelLabel names a model of the menu", P.modelLabel, [
  [MODELS[0], "Claude (free)"],
  [MODELS[1], "Qwen 2.5 7b · 4.7 GB"],
  [MODELS[2], "GPT-4o"],
  [MODELS[3], "Tutor (with your instructions)"],
  [{ provider: "starter", model: "fast-one" }, "Fast One (free)"],
]);
table("nameOfKey names a model key", (key) => P.nameOfKey(key, MODELS, (id) => ({ n3: "Laptop" })[id]), [
  ["", ""],
  ["openai/gpt-4o", "GPT-4o"],
  ["@n2/ollama/llama3", "Llama3 (on Attic)"],
  ["@n3/openai/gpt-4o", "GPT-4o (on Laptop)"],
  ["@n9/local/phi-4", "Phi 4 (on another computer)"],
  ["starter/quick", "Quick (free)"],
  ["local/gemma-3-12b-it-Q4_K_M", "Gemma 3 12b"],
  ["local/variant:coach", "Coach"],
]);
table("providerLabel", (id, providers) => P.providerLabel(id, providers), [
  [["gemini"], "Google"],
  [["my-claude_key"], "My Claude Key"],
  [["work", [{ id: "work", label: "Work account" }]], "Work account"],
  [["work", { work: { label: "From the map" } }], "From the map"],
]);

test("groupModels orders groups and names them", () => {
  const groups = P.groupModels(MODELS);
  assert.deepEqual(groups.map((g) => [g.key, g.label, g.kind]), [
    ["starter", "Included with your account", "cloud"],
    ["local", "On this computer · private", "local"],
    ["openai", "OpenAI", "cloud"],
    ["@n2", "On Attic", "computer"],
  ]);
  assert.deepEqual(P.groupModels(MODELS, { localOnly: true }).map((g) => g.key), ["local"]);
});

test("a long list of one service splits into families, newest first", () => {
  const names = ["Claude Haiku 3", "Claude Haiku 3.5", "Claude Sonnet 4", "Claude Sonnet 4.5", "Claude Sonnet 3.7", "Claude Opus 4", "Claude Opus 4.1", "Claude Opus 3", "Claude Instant 1.2", "Claude Fable 1", "Claude Mythos 2", "Claude 2"];
  const families = P.splitFamilies(names);
  assert.deepEqual(families.map((f) => f.family), ["Fable", "Mythos", "Opus", "Sonnet", "Haiku", "2", "Instant"]);
  assert.deepEqual(families.find((f) => f.family === "Opus").items, ["Claude Opus 4.1", "Claude Opus 4", "Claude Opus 3"]);
  assert.equal(P.splitFamilies(["Alpha Mini 1", "Alpha Mini 2"]), null);
});

table("toolLabel names tools", P.toolLabel, [
  ["builtin__files__read_file", "Read a file"],
  ["builtin__desktop__move_mouse", "Used the screen: move mouse"],
  ["builtin__memory__save", "memory › save"],
  ["mcp__github__create_issue", "github › create_issue"],
  [["mcp__desk-files-cpym__read_file", { "desk-files-cpym": "Desk files" }], "Desk files › read_file"],
  [["mcp__other__read_file", { "desk-files-cpym": "Desk files" }], "other › read_file"],
  [["mcp__constructor__x", {}], "constructor › x"],
  ["something", "something"],
]);

table("toolReason cuts a failure to its first sentence", P.toolReason, [
  ["error: the file is gone. More text.", "the file is gone."],
  ["Error: no model (not-installed:engine) here\nsecond line", "no model here"],
  ["a".repeat(200), "a".repeat(107) + "…"],
  ["version 1.2 is old", "version 1.2 is old"],
]);

table("toolResultText", P.toolResultText, [
  ["", "(empty)"],
  ["x".repeat(4001), "x".repeat(4000) + "\n…"],
  [{ a: 1 }, '{\n "a": 1\n}'],
]);

table("describeAction says what a screen action does", (name, input) => P.describeAction(name, input), [
  [["builtin__desktop__click", { x: 10.4, y: 20.6 }], "click at 10, 21"],
  [["builtin__desktop__click", { x: 1, y: 2, double: true }], "double-click at 1, 2"],
  [["builtin__desktop__click", { x: 1, y: 2, button: "right" }], "right-click at 1, 2"],
  [["builtin__desktop__type_text", { text: "hi" }], "type: “hi”"],
  [["builtin__desktop__key", { keys: "ctrl+s" }], "press ctrl+s"],
  [["builtin__desktop__drag", { from_x: 1, from_y: 2, to_x: 3, to_y: 4 }], "drag from 1, 2 to 3, 4"],
  [["builtin__desktop__focus_window", { title: "Mail" }], "bring “Mail” to the front"],
  [["builtin__desktop__take_screenshot", {}], "take screenshot"],
]);

// The abilities as the node's GET /api/tools/groups describes them.
identity.learnAbilities([
  { group: "files", name: "Files (read, write, search, move)", explain: "" },
  { group: "browser", name: "Web browsing", explain: "" },
  { group: "memory", name: "Memory (remember facts across chats)", explain: "" },
]);
table("abilitiesText", P.abilitiesText, [
  [[["*"]], "everything on this computer"],
  [[["builtin:files", "builtin:memory", "builtin:browser"]], "files, web browsing"],
  [[[]], ""],
]);

table("projectsLine", P.projectsLine, [
  [[["A", "B"]], "A, B"],
  [[["A", "B", "C", "D", "E"]], "A, B, C and 2 more projects"],
]);

test("contextMeter reads how full a chat is", () => {
  assert.equal(P.contextMeter({ used: 0, limit: 0 }), null);
  assert.equal(P.contextMeter(null), null);
  const low = P.contextMeter({ used: 4000, limit: 32000, compact_at: 80 });
  assert.deepEqual([low.pct, low.level, low.text, low.label], [13, "", "13% full", "Context 13% full"]);
  assert.equal(low.tip, "The model reads about 3,000 of the 24,000 words it can hold at once. Click for more.");
  const near = P.contextMeter({ used: 27000, limit: 32000, compact_at: 0 });
  assert.equal(near.level, "warn");
  assert.match(near.tip, /Start a new chat soon, or the oldest messages stop counting\./);
  const full = P.contextMeter({ used: 40000, limit: 32000, compact_at: 80, summary: { folded: 12 } });
  assert.deepEqual([full.pct, full.level], [100, "full"]);
  assert.match(full.tip, /The oldest part is summarised at the next message\. The oldest part is already summarised \(12 messages folded\)\./);
  assert.equal(P.contextMeter({ used: 1, limit: 32000 }).width, 2);
});

table("replyWords", P.replyWords, [
  [0, "1"],
  [24, "18"],
  [4000, "3,000"],
]);

table("viaPath sends calls to the opened computer", (path, v) => P.viaPath(path, v), [
  [["/api/agents", "n 2"], "/api/via/n%202/api/agents"],
  [["/api/account/me", "n2"], "/api/account/me"],
  [["/api/update/check", "n2"], "/api/update/check"],
  [["/api/via/n2/api/x", "n2"], "/api/via/n2/api/x"],
  [["/brand/favicon.png", "n2"], "/brand/favicon.png"],
  [["/api/agents", null], "/api/agents"],
]);

test("FrameReader reads event-stream frames cut anywhere", () => {
  const text = 'data: {"type":"text","text":"a"}\n\ndata: not json\n\ndata:{"type":"done"}\n\n';
  for (let cut = 0; cut <= text.length; cut++) {
    const reader = new P.FrameReader();
    const values = [...reader.push(text.slice(0, cut)), ...reader.push(text.slice(cut))];
    assert.deepEqual(values, [{ type: "text", text: "a" }, { type: "done" }], `cut at ${cut}`);
  }
  const reader = new P.FrameReader();
  assert.deepEqual(reader.push('data: {"a":1}\r\n\r\ndata: {"b"'), [{ a: 1 }]);
  assert.deepEqual(reader.push(":2}\n\n"), [{ b: 2 }]);
});

test("oneAtATime runs once more after a run asked for during it, however often, and never two at once", async () => {
  // Each run waits until the test lets it end, so every ask below comes at a known point.
  const ends = [];
  let running = 0;
  let most = 0;
  let runs = 0;
  const look = oneAtATime(async () => {
    runs++;
    most = Math.max(most, ++running);
    await new Promise((r) => ends.push(r));
    running--;
  });
  const settled = () => new Promise((r) => setImmediate(r));
  const first = look();
  await settled();
  assert.equal(runs, 1);
  // Asked three times during the first run: one more run after it, not three.
  for (let i = 0; i < 3; i++) assert.equal(await look(), undefined);
  ends.shift()();
  await settled();
  assert.equal(runs, 2);
  ends.shift()();
  await first;
  assert.deepEqual({ runs, most, waiting: ends.length }, { runs: 2, most: 1, waiting: 0 });
  // Not asked during a run: it runs once.
  const alone = look();
  await settled();
  ends.shift()();
  await alone;
  assert.equal(runs, 3);
  // A run that fails ends the runs; the next ask runs again.
  const failing = oneAtATime(async () => {
    throw new Error("no answer");
  });
  await assert.rejects(failing(), /no answer/);
  await assert.rejects(failing(), /no answer/);
});

table("titleParts splits off a trailing date and time, so the time can stay whole", P.titleParts, [
  ["[minute-check-bkbf] 2026-12-18 04:16", ["[minute-check-bkbf]", " 2026-12-18", " 04:16"]],
  ["Morning news 2026-01-02T07:00:59", ["Morning news", " 2026-01-02", "T07:00:59"]],
  ["How is the lake?", ["How is the lake?", "", ""]],
  ["2026-12-18 04:16", ["2026-12-18 04:16", "", ""]],
  ["Notes from 2026-12-18", ["Notes from 2026-12-18", "", ""]],
  [null, ["", "", ""]],
]);

table("textWords counts the words of a reply whose service gave no count", P.textWords, [
  ["The lake is calm today.", "5"],
  ["  **Bold** — and _more_  \n\n- item", "4"],
  ["", null],
  ["— …", null],
]);
