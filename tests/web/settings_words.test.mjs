// Tables of the settings pages' pure helpers: download words, room on the drive, packing codes,
// versions in words, which service a saved provider is, a library model's facts, the memory a
// model may use, "Find a setting" and the recently-deleted lines.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as models from "../../web/js/lib/model_words.js";
import * as words from "../../web/js/lib/settings_words.js";
import * as wav from "../../web/js/lib/wav.js";

const P = { ...models, ...words, ...wav };

function table(name, fn, cases) {
  test(name, async (t) => {
    for (const [input, expected] of cases) {
      await t.test(JSON.stringify(input), () => assert.deepEqual(fn(...[].concat(input)), expected));
    }
  });
}

const MB = 1e6;
const GB = 1e9;

table("dlText says amount, total, percentage and speed, each when known", P.dlText, [
  [[{ completed: 512 * MB, total: 1 * GB, approx: true, speed: 2.5 * MB }], "512 MB of about 1.0 GB · 51% · 3 MB/s"],
  [[{ completed: 512 * MB, total: 1 * GB }], "512 MB of 1.0 GB · 51%"],
  [[{ completed: 300 * MB }, 600 * MB], "300 MB of 600 MB · 50%"],
  [[{ completed: 300 * MB }], "300 MB"],
  [[null], ""],
  [[{ completed: 2 * GB, total: 1 * GB }], "2.0 GB of 1.0 GB · 100%"],
]);

table("dlPct is a whole percentage of the total or the expected size, at most 100", P.dlPct, [
  [[{ completed: 512 * MB, total: 1 * GB }], 51],
  [[{ completed: 999, total: 1000 }], 99],
  [[{ completed: 5 }, 10], 50],
  [[{ completed: 5 }], null],
  [[{ completed: 30, total: 20 }], 100],
  [[null, 10], null],
]);

test("roomFor's verdict: 30 GB free, a 25 GB download asks and a 31 GB one refuses", () => {
  const free = 30 * GB;
  const asks = P.roomVerdict(25 * GB, free);
  assert.equal(asks.ask, true);
  assert.equal(asks.title, "Little room left");
  assert.equal(asks.text, "This download is 25.0 GB and would leave 5.0 GB free on the drive; the app likes to keep 10 GB free. Settings › Storage shows what the app keeps.");
  const refuses = P.roomVerdict(31 * GB, free);
  assert.equal(refuses.refuse, true);
  assert.equal(refuses.title, "Not enough room");
  assert.equal(refuses.text, "This download is 31.0 GB and 30.0 GB is free on the drive. Free some space first; Settings › Storage shows what the app keeps.");
  assert.equal(P.roomVerdict(5 * GB, free), null);
  assert.equal(P.roomVerdict(5 * GB, null), null);
  assert.equal(P.roomVerdict(null, free), null);
  // 0 is the node's word for a drive it did not measure: nothing is refused for it.
  assert.equal(P.roomVerdict(5 * GB, 0), null);
});

table("quantOf finds the packing code of a file name", P.quantOf, [
  ["Qwen3-8B-Q4_K_M.gguf", "Q4_K_M"],
  ["model.Q5_K_S.gguf", "Q5_K_S"],
  ["gemma-3-4b-it-UD-Q4_K_XL.gguf", "Q4_K_XL"],
  ["Llama-3.2-1B-Instruct-IQ3_XS.gguf", "IQ3_XS"],
  ["phi-4-mini-BF16.gguf", "BF16"],
  ["phi-4-mini-f16.gguf", "F16"],
  ["big-Q8_0-00001-of-00003.gguf", "Q8_0"],
  ["plain-model.gguf", null],
  ["Qwen2-7B.gguf", null],
]);

table("qualityWords by packing code", P.qualityWords, [
  ["Q4_K_M", "good balance of size and quality"],
  ["IQ2_XXS", "lowest quality"],
  ["Q3_K_L", "lower quality"],
  ["Q5_K_M", "higher quality"],
  ["Q8_0", "near full quality"],
  ["BF16", "full quality, very large"],
  [null, null],
]);

test("the recommended size: Q4_K_M too big, so Q5_K_M before Q3_K_M", () => {
  const files = [
    { file: "m-Q3_K_M.gguf", fit: "gpu" },
    { file: "m-Q4_K_M.gguf", fit: "tight" },
    { file: "m-Q5_K_M.gguf", fit: "split" },
  ];
  assert.equal(P.recommendedFile(files).file, "m-Q5_K_M.gguf");
  assert.equal(P.recommendedFile([{ file: "a-Q6_K.gguf", fit: "ram" }, { file: "a-Q4_K_S.gguf", fit: "ram" }]).file, "a-Q4_K_S.gguf");
  assert.equal(P.recommendedFile([{ file: "a-Q2_K.gguf", fit: "ram" }]).file, "a-Q2_K.gguf");
  assert.equal(P.recommendedFile([{ file: "a-Q4_K_M.gguf", fit: "tight" }]), null);
});

table("versionWords says a runtime part's version in words", P.versionWords, [
  [{ version: "b11669 vulkan" }, "Build 11669, which uses the graphics card when there is one."],
  [{ version: "b4500 cuda" }, "Build 4500, which uses the NVIDIA card."],
  [{ version: "b4500 cpu" }, "Build 4500, which uses the processor."],
  [{ version: "b4500" }, "Build 4500."],
  [{ version: "torch 2.5.1+cu124" }, "PyTorch 2.5.1 with NVIDIA support. It uses the NVIDIA card."],
  [{ version: "torch 2.5.1+cpu cpu" }, "PyTorch 2.5.1. It runs on the processor here."],
  [{ version: "torch 2.4.0 gpu" }, "PyTorch 2.4.0 with NVIDIA support. It uses the NVIDIA card."],
  [{ version: "v22.11.0" }, "Version 22.11.0."],
  [{ version: "0.5.2" }, "Version 0.5.2."],
  [{ version: "" }, "Installed."],
  [{ version: "bundled with the app" }, "Bundled with the app."],
]);

table("serviceOf finds the preset a saved provider belongs to", (id, p) => P.serviceOf(id, p), [
  [["starter", { kind: "openai_compat" }], "starter"],
  [["a", { kind: "openai_compat", service: "groq", base_url: "http://127.0.0.1:9/v1" }], "groq"],
  [["b", { kind: "anthropic", base_url: "https://api.anthropic.com/" }], "anthropic"],
  [["b2", { kind: "anthropic", base_url: "" }], "anthropic"],
  [["c", { kind: "openai_compat", base_url: "https://api.groq.com/openai/v1/" }], "groq"],
  [["d", { kind: "openai_compat", base_url: "https://api.openai.com" }], "openai"],
  [["e", { kind: "openai_compat", base_url: "https://api.perplexity.ai/v1" }], "perplexity"],
  [["f", { kind: "openai_compat", base_url: "https://api.together.xyz/v1" }], "together"],
  [["g", { kind: "openai_compat", base_url: "http://127.0.0.1:8000/v1" }], "custom"],
  [["h", { kind: "openai_compat", service: "custom", base_url: "https://api.x.ai/v1" }], "xai"],
]);

test("cardNote: maker, what it is good at, its size, its memory and its fit", () => {
  const card = { maker: "Qwen", packager: "unsloth", tools: true, thinking: true, code: false, vision: false, long: true, params: 8.2e9, moe: false, context: 40960 };
  assert.equal(
    P.cardNote(card, P.FIT.gpu.words),
    "Made by Qwen, packaged by unsloth. Good at: conversation, using tools, thinking step by step, long documents. 8.2 billion parameters. Holds about 31 thousand words of conversation at once. On this computer: Runs entirely on your graphics card: the quickest way.",
  );
  assert.equal(P.cardNote({ params: 30.5e9, moe: true }, null), "Good at: conversation. 31 billion parameters, with only a small part at work on each word.");
  assert.equal(P.cardNote(null, "x"), "");
});

table("the memory a model may use, in GB", P.memoryForModel, [
  [{ ram_mb: 16384, gpu: { name: "Card", integrated: false, vram_mb: 4096 } }, 14.6],
  [{ ram_mb: 16384, gpu: { name: "Small card", integrated: false, vram_mb: 2048 } }, 11.2],
  [{ ram_mb: 16384, gpu: { name: "Built in", integrated: true, vram_mb: 8192 } }, 11.2],
  [{ ram_mb: 16384, gpu: null }, 11.2],
]);

table("an unknown fit reads as too big", (fit) => P.fitOf(fit).badge, [
  ["gpu", "FITS"],
  ["moe", "FITS: CARD + MEMORY"],
  ["split", "FITS: SLOWER"],
  ["ram", "FITS: SLOW HERE"],
  ["tight", "TOO BIG"],
  ["weird", "TOO BIG"],
  [undefined, "TOO BIG"],
]);

table("licenceWords", P.licenceWords, [
  ["llama3.1", "Llama community licence"],
  ["apache-2.0", "Apache 2.0 licence"],
  ["mit", "MIT licence"],
  ["gemma", "Gemma licence"],
  ["cc-by-4.0", "cc-by-4.0 licence"],
  ["", ""],
]);

const everyPage = () => true;
table("Find a setting", (q, phone) => P.findSettings(q, { phone, shown: everyPage }), [
  [["webhook", false], ["triggers"]],
  [["  WEBHOOK ", false], ["triggers"]],
  [["zebra-crossing", false], []],
  [["", false], []],
  [["disk", false], ["storage"]],
  [["connection", false], ["advanced", "access"]],
  [["connection", true], []],
  [["background", true], []],
  [["advanced", true], []],
  // The node's own refusal sends callers to "Settings › Tools and servers › Connect an app".
  [["Tools and servers", false], ["mcp"]],
  [["Connect an app", false], ["mcp"]],
]);

test("Find a setting offers at most 8 pages and only the pages this copy has", () => {
  assert.ok(P.findSettings("e", { shown: everyPage }).length <= 8);
  assert.equal(P.findSettings("e", { shown: everyPage }).length, 8);
  assert.deepEqual(P.findSettings("webhook", { shown: (k) => k !== "triggers" }), []);
});

test("the guard counts typed text, not ticks, searches or fields that save themselves", () => {
  const input = (type, value, defaultValue, more = {}) => ({ tagName: "INPUT", type, value, defaultValue, disabled: false, readOnly: false, dataset: {}, ...more });
  assert.equal(P.typedChange(input("text", "new", "old")), true);
  assert.equal(P.typedChange(input("text", "same", "same")), false);
  assert.equal(P.typedChange(input("search", "new", "")), false);
  assert.equal(P.typedChange(input("checkbox", "on", "")), false);
  assert.equal(P.typedChange(input("text", "new", "old", { disabled: true })), false);
  assert.equal(P.typedChange(input("text", "new", "old", { readOnly: true })), false);
  assert.equal(P.typedChange(input("text", "new", "old", { dataset: { selfSaving: "" } })), false);
  assert.equal(P.typedChange({ tagName: "TEXTAREA", value: "b", defaultValue: "a", dataset: {} }), true);
  assert.equal(P.leaveQuestion("Advanced"), "You typed changes in Advanced that are not saved. Leave without saving them?");
});

test("the slow-page log line has its seconds with one decimal", () => {
  assert.equal(P.slowPageLine("Recently deleted", 2634), "Settings › Recently deleted took 2.6 s to show");
});

test("recently deleted: items of a deleted agent under it, and the words of each line", () => {
  const now = Date.UTC(2026, 11, 17, 12);
  const day = 86400000;
  const items = [
    { id: "1", kind: "chat", name: "Lakes", agent: "ada", deleted_at: now - 3 * day, days_left: 27, summary: "3 messages" },
    { id: "2", kind: "agent", name: "Ada", agent: "ada", deleted_at: now, days_left: 30, summary: "Ada, with 2 chats." },
    { id: "3", kind: "chat", name: "Rivers", agent: "bob", deleted_at: now - day, days_left: 29, summary: "" },
    { id: "4", kind: "project", name: "Maps", agent: "ada", deleted_at: now - 2 * day, days_left: 28, summary: "A project." },
  ];
  const rows = P.trashRows(items);
  assert.deepEqual(rows.map((r) => [r.item.id, r.depth]), [["2", 0], ["1", 1], ["4", 1], ["3", 0]]);
  assert.equal(P.trashLine(items[1], { children: 2, nowMs: now }), "Agent · deleted today · 30 days left · with 2 items deleted earlier, below");
  assert.equal(P.trashLine(items[0], { nowMs: now }), "Chat · deleted 3 days ago · 27 days left · 3 messages");
  assert.equal(P.trashLine(items[2], { nowMs: now }), "Chat · deleted yesterday · 29 days left");
  assert.equal(P.trashLine(items[3], { nowMs: now }), "Project · deleted 2 days ago · 28 days left · A project");
  assert.equal(P.trashBadge("skill"), "Item");
});

table("folder words and paths", (f, ...a) => P[f](...a), [
  [["folderWords", "/home/robin/notes", "/home/robin"], "~/notes"],
  [["folderWords", "/home/robinson/notes", "/home/robin"], "/home/robinson/notes"],
  [["folderWords", "/srv/data", "/home/robin"], "/srv/data"],
  [["childPath", "/home/robin/", "notes"], "/home/robin/notes"],
  [["childPath", "C:\\Users\\robin", "notes"], "C:\\Users\\robin\\notes"],
  [["folderOwner", "Robin"], "Robin's folder"],
  [["folderOwner", "James"], "James' folder"],
  [["folderOwner", ""], "Your folder"],
]);

test("environment lines split at their first =; lines without a name are dropped", () => {
  assert.deepEqual(P.envLines("TOKEN=a=b\n=nothing\nnoequals\n PATH = /bin\n"), { TOKEN: "a=b", PATH: " /bin" });
  assert.equal(P.envText({ A: "1", B: "x=y" }), "A=1\nB=x=y");
});

test("the snippet for another program holds the address and the key", () => {
  assert.deepEqual(JSON.parse(P.mcpSnippet("http://127.0.0.1:7788/mcp", "k-1")), { mcpServers: { quillmere: { url: "http://127.0.0.1:7788/mcp", headers: { Authorization: "Bearer k-1" } } } });
  assert.match(P.mcpSnippet("u", "k"), /^\{\n  "mcpServers"/);
});

test("a recording becomes a 16-bit mono WAV file", () => {
  const bytes = P.wavFile(new Float32Array([0, 1, -1, 0.5]));
  const view = new DataView(bytes.buffer);
  assert.equal(new TextDecoder().decode(bytes.slice(0, 4)), "RIFF");
  assert.equal(view.getUint32(24, true), 16000);
  assert.equal(view.getUint16(22, true), 1);
  assert.equal(view.getUint32(40, true), 8);
  assert.deepEqual([1, 2, 3].map((i) => view.getInt16(44 + i * 2, true)), [32767, -32767, 16384]);
  assert.equal(P.peakOf([new Float32Array([0.001, -0.5]), new Float32Array([0.2])]), 0.5);
  assert.equal(P.clock(75), "1:15");
});

table("Ollama settings lines split at their first whitespace; a line without any is dropped", P.settingLines, [
  ["temperature 0.2\nnum_ctx  4096", [["temperature", "0.2"], ["num_ctx", "4096"]]],
  ['stop "<|end|> now"\nlonely\n\n  top_k 40  ', [["stop", '"<|end|> now"'], ["top_k", "40"]]],
  ["", []],
]);

table("Ollama's stored parameters read as name value lines", P.parameterText, [
  ['temperature 0.6\nstop                           "<|end|>"', 'temperature 0.6\nstop "<|end|>"'],
  [{ temperature: 0.6, stop: ["<|end|>", "<|user|>"] }, "temperature 0.6\nstop <|end|>\nstop <|user|>"],
  [null, ""],
]);

table("shellWords splits a pasted start command as a POSIX shell would, running and expanding nothing", P.shellWords, [
  ["npx -y @modelcontextprotocol/server-filesystem /home/me/notes", { words: ["npx", "-y", "@modelcontextprotocol/server-filesystem", "/home/me/notes"], env: {} }],
  ["  uvx   mcp-server-git\t--repository  ~/code  ", { words: ["uvx", "mcp-server-git", "--repository", "~/code"], env: {} }],
  [`node "/opt/My Tools/server.js" 'a b' c\\ d`, { words: ["node", "/opt/My Tools/server.js", "a b", "c d"], env: {} }],
  [`echo "say \\"hi\\" \\$HOME \\n" '\\n' \\$x`, { words: ["echo", 'say "hi" $HOME \\n', "\\n", "$x"], env: {} }],
  ["run $HOME `date` *.txt ~", { words: ["run", "$HOME", "`date`", "*.txt", "~"], env: {} }],
  [`run '' "" a""b 'it'"'"'s'`, { words: ["run", "", "", "ab", "it's"], env: {} }],
  ["npx -y tool \\\n  --flag", { words: ["npx", "-y", "tool", "--flag"], env: {} }],
  ["API_KEY=secret:gh DEBUG=1 npx -y gh-tool x=1", { words: ["npx", "-y", "gh-tool", "x=1"], env: { API_KEY: "secret:gh", DEBUG: "1" } }],
  ["npx tool # the docs' example", { words: ["npx", "tool"], env: {} }],
  ["npx a#b", { words: ["npx", "a#b"], env: {} }],
  ["", { words: [], env: {} }],
  [`npx 'unclosed`, { error: "A single quote is not closed." }],
  [`npx "unclosed`, { error: "A double quote is not closed." }],
  ["npx tool \\", { error: "The command ends with a backslash." }],
  ["npx tool | tee log", { error: "The command holds |, which only a shell understands. Paste one program and its arguments." }],
  ["npx tool; rm -rf ~", { error: "The command holds ;, which only a shell understands. Paste one program and its arguments." }],
  ["npx 'a|b' \"c;d\" e\\&f", { words: ["npx", "a|b", "c;d", "e&f"], env: {} }],
]);

test("shellQuote writes each word so that shellWords reads the same words back", () => {
  const words = ["npx", "", "a b", "it's", "$HOME", "`x`", 'say "hi"', "back\\slash", "a|b", "#not-a-comment", "x=1", "tab\there"];
  for (const w of words) assert.deepEqual(P.shellWords(`run ${P.shellQuote(w)}`).words, ["run", w], w);
  assert.equal(P.shellQuote("/home/me/notes"), "/home/me/notes");
  assert.equal(P.shellQuote("a b"), "'a b'");
});
