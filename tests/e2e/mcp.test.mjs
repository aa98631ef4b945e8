// The node's MCP endpoint as other programs reach it: the official SDK's client against the real
// `quillmere --headless` with a key from its secrets.toml, a fake model service on 127.0.0.1 and,
// for the whole chain, the reference filesystem server started by the node over stdio.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { startFakeOpenAI, FAKE_ECHO, FAKE_INTRO, FAKE_REPLY, FAKE_TOOL } from "./support/fake_openai.mjs";
import { PROGRAM, startNode } from "./support/node_process.mjs";

const SUITE_MS = 180000;
const KEY = "qlm-e2e-desk-key";
const FILESYSTEM_SERVER = fileURLToPath(new URL("../../node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", import.meta.url));
const NOTES = "Remember: the boat leaves at nine.";

let node = null;
let provider = null;

const AGENTS = [
  { slug: "ada", spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:time"] } },
  { slug: "reader", spec: { name: "Reader", role: "Reads the notes", default_model: "fake/fake-chat-1", tools: ["mcp:fs"] } },
];

before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is built`);
  assert.ok(existsSync(FILESYSTEM_SERVER), `${FILESYSTEM_SERVER} is installed (tools/setup)`);
  provider = await startFakeOpenAI({ pieceMs: 10 });
  node = await startNode({
    providerUrl: provider.url,
    moreConfig: ({ shared }) => ["[mcp.fs]", 'kind = "stdio"', 'command = "node"', `args = [${JSON.stringify(FILESYSTEM_SERVER)}, ${JSON.stringify(shared)}]`, ""],
    moreSecrets: [`api_key_Desk = "${KEY}"`, 'api_key_Blank = ""'],
    agents: AGENTS,
  });
  assert.equal(node.notServing, undefined);
  await writeFile(join(node.shared, "notes.txt"), NOTES);
});

after(async () => {
  await node?.stop?.();
  await provider?.close();
});

// The SDK's client over streamable HTTP; `seen` records every HTTP exchange it makes.
async function connect() {
  const seen = [];
  const transport = new StreamableHTTPClientTransport(new URL("/mcp", node.url), {
    requestInit: { headers: { Authorization: `Bearer ${KEY}` } },
    fetch: async (url, init = {}) => {
      const r = await fetch(url, init);
      seen.push({ method: init.method ?? "GET", body: typeof init.body === "string" ? JSON.parse(init.body) : null, status: r.status });
      return r;
    },
  });
  const client = new Client({ name: "quillmere-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, seen };
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

describe("the SDK's client on the node's endpoint", { timeout: SUITE_MS }, () => {
  test("connects, lists the four tools, reads agents and chats and asks an agent", async () => {
    const { client, seen } = await connect();
    try {
      assert.deepEqual(client.getServerVersion(), { name: "Quillmere", version: "1.0.0" });
      assert.match(client.getInstructions(), /^This is Desk's connection to Quillmere\./);
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.deepEqual(seen.slice(0, 2).map((s) => [s.method, s.body?.method, s.status]), [["POST", "initialize", 200], ["POST", "notifications/initialized", 202]]);
      // The client asks for an event stream once it is initialised; the node has none to give.
      while (!seen.some((s) => s.method === "GET")) await new Promise((r) => setTimeout(r, 20));
      assert.equal(seen.find((s) => s.method === "GET").status, 405);

      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ["list_agents", "ask_agent", "list_chats", "read_chat"]);
      assert.deepEqual(tools[1].inputSchema.required, ["agent", "message"]);

      const agents = await client.callTool({ name: "list_agents", arguments: {} });
      assert.equal(agents.isError, false);
      assert.equal(textOf(agents), JSON.stringify([{ name: "Ada", role: "Research assistant", slug: "ada" }, { name: "Reader", role: "Reads the notes", slug: "reader" }], null, 2));

      const asked = await client.callTool({ name: "ask_agent", arguments: { agent: "ada", message: "How is the lake?" } });
      assert.equal(asked.isError, false, textOf(asked));
      assert.equal(textOf(asked), FAKE_REPLY.join(""));
      const chatId = asked.structuredContent.chat_id;
      assert.deepEqual(asked.structuredContent, { chat_id: chatId, reply: FAKE_REPLY.join("") });
      const stored = (await (await fetch(new URL("/api/sessions", node.url))).json()).find((s) => s.id === chatId);
      assert.equal(stored?.title, "From Desk");
      assert.equal(stored?.agent, "ada");

      const chats = JSON.parse(textOf(await client.callTool({ name: "list_chats", arguments: { agent: "ada" } })));
      assert.deepEqual(chats.map((c) => [c.chat_id, c.title, c.agent]), [[chatId, "From Desk", "ada"]]);
      assert.deepEqual(Object.keys(chats[0]), ["agent", "chat_id", "title", "updated_at"]);

      const messages = JSON.parse(textOf(await client.callTool({ name: "read_chat", arguments: { chat_id: chatId } })));
      assert.deepEqual(messages.map((m) => [m.role, m.text]), [["user", "How is the lake?"], ["assistant", FAKE_REPLY.join("")]]);
      assert.deepEqual(Object.keys(messages[0]), ["at", "role", "text"]);

      // Continuing the chat: the same chat, one more exchange.
      const again = await client.callTool({ name: "ask_agent", arguments: { agent: "ada", message: "And tomorrow?", chat_id: chatId } });
      assert.equal(again.structuredContent.chat_id, chatId);
      const last = JSON.parse(textOf(await client.callTool({ name: "read_chat", arguments: { chat_id: chatId, last: 2 } })));
      assert.deepEqual(last.map((m) => m.text), ["And tomorrow?", FAKE_REPLY.join("")]);

      const refused = await client.callTool({ name: "ask_agent", arguments: { agent: "ada", message: "" } });
      assert.deepEqual([refused.isError, textOf(refused)], [true, "agent and message are both needed."]);
      for (const args of [{}, { chat_id: "" }]) {
        const unnamed = await client.callTool({ name: "read_chat", arguments: args });
        assert.deepEqual([unnamed.isError, textOf(unnamed)], [true, "chat_id is needed."]);
      }
      await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (e) => e.code === -32602 && /Unknown tool: no_such_tool/.test(e.message));
    } finally {
      await client.close();
    }
  });

  test("an agent answers with a file that the node's stdio filesystem server read", async (t) => {
    provider.tool = "mcp__fs__read_text_file";
    provider.toolInput = { path: join(node.shared, "notes.txt") };
    provider.echoTool = true;
    t.after(() => Object.assign(provider, { tool: FAKE_TOOL, toolInput: {}, echoTool: false }));
    const { client } = await connect();
    try {
      const asked = await client.callTool({ name: "ask_agent", arguments: { agent: "reader", message: "What do my notes say?" } });
      assert.equal(asked.isError, false, textOf(asked));
      assert.ok(textOf(asked).startsWith(FAKE_INTRO + FAKE_ECHO), textOf(asked));
      assert.ok(textOf(asked).includes(NOTES), textOf(asked));
      // The model was offered the server's tool and given its result.
      const calls = provider.requests.filter((r) => r.url.endsWith("/chat/completions")).map((r) => JSON.parse(r.body));
      const toolTurn = calls.at(-1);
      assert.ok(toolTurn.messages.some((m) => m.role === "tool" && String(m.content).includes(NOTES)));
      assert.ok(calls.at(-2).tools.some((d) => d.function.name === "mcp__fs__read_text_file"));
    } finally {
      await client.close();
    }
  });
});

// Raw requests through the framing table, from this computer: the node asks for the key here too.
describe("raw requests to /mcp", { timeout: SUITE_MS }, () => {
  const KEY_REQUIRED = '{"error":{"code":-32001,"message":"A key is required. Make one for this app under Settings › Tools and servers › Connect an app."},"id":null,"jsonrpc":"2.0"}';
  const notFound = (id, method) => `{"error":{"code":-32601,"message":"Method not found: ${method}"},"id":${id},"jsonrpc":"2.0"}`;
  const cases = [
    { name: "no key", auth: null, body: '{"id":1,"method":"ping"}', status: 401, text: KEY_REQUIRED },
    { name: "lower-case scheme", auth: `bearer ${KEY}`, body: '{"id":1,"method":"ping"}', status: 401, text: KEY_REQUIRED },
    { name: "two blanks", auth: `Bearer  ${KEY}`, body: '{"id":1,"method":"ping"}', status: 401, text: KEY_REQUIRED },
    { name: "an empty key against an empty stored key", auth: "Bearer ", body: '{"id":1,"method":"ping"}', status: 401, text: KEY_REQUIRED },
    { name: "ping", body: '{"jsonrpc":"2.0","id":7,"method":"ping"}', status: 200, text: '{"id":7,"jsonrpc":"2.0","result":{}}' },
    { name: "empty batch", body: "[]", status: 202, text: "" },
    { name: "notifications only", body: '[{"method":"notifications/a"},{"method":"notifications/b","id":2}]', status: 202, text: "" },
    { name: "mixed batch", body: '[{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":2,"method":"nope"}]', status: 200, text: `[{"id":1,"jsonrpc":"2.0","result":{}},${notFound(2, "nope")}]` },
    { name: "a number", body: "5", status: 200, text: notFound("null", "") },
    { name: "an unknown method", body: '{"id":"x","method":"resources/list"}', status: 200, text: notFound('"x"', "resources/list") },
    { name: "an unknown tool", body: '{"id":3,"method":"tools/call","params":{"name":"rm"}}', status: 200, text: '{"error":{"code":-32602,"message":"Unknown tool: rm"},"id":3,"jsonrpc":"2.0"}' },
    { name: "trailing bytes", body: '{"id":1,"method":"ping"}x', status: 200, prefix: '{"error":{"code":-32700,"message":"The request is not JSON: ' },
    { name: "an empty body", body: "", status: 200, prefix: '{"error":{"code":-32700,"message":"The request is not JSON: ' },
    { name: "a body over the server's limit", body: " ".repeat(2097153), status: 413, text: "Failed to buffer the request body: length limit exceeded" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const headers = { "content-type": "application/json" };
      if (c.auth !== null) headers.authorization = c.auth ?? `Bearer ${KEY}`;
      const r = await fetch(new URL("/mcp", node.url), { method: "POST", headers, body: c.body });
      const text = await r.text();
      assert.equal(r.status, c.status, text);
      if (c.prefix) assert.ok(text.startsWith(c.prefix) && text.endsWith('"},"id":null,"jsonrpc":"2.0"}'), text);
      else assert.equal(text, c.text);
      assert.equal(r.headers.get("www-authenticate"), c.status === 401 ? "Bearer" : null);
      assert.equal(r.headers.get("access-control-allow-origin"), "*");
    });
  }

  test("initialize answers its own version and names the key", async () => {
    const r = await fetch(new URL("/mcp", node.url), { method: "POST", headers: { authorization: `Bearer ${KEY}` }, body: '{"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' });
    const text = await r.text();
    assert.ok(text.startsWith('{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"This is Desk\'s connection'), text);
    assert.ok(text.endsWith('"protocolVersion":"2025-06-18","serverInfo":{"name":"Quillmere","version":"1.0.0"}}}'), text);
  });

  test("other methods get the server's own refusal", async () => {
    const r = await fetch(new URL("/mcp", node.url), { headers: { authorization: `Bearer ${KEY}` } });
    assert.equal(r.status, 405);
    assert.equal(r.headers.get("allow"), "POST");
  });
});
