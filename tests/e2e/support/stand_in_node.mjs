// A stand-in for the node's chat, agent and model routes, serving the real web/ files. The page
// tests use it for the screens whose routes the node does not offer yet; everything lives in
// memory and is reset per instance.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = fileURLToPath(new URL("../../../web/", import.meta.url));
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png", ".webp": "image/webp", ".woff2": "font/woff2", ".md": "text/markdown" };

function json(res, status, value) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function standInState() {
  const now = new Date().toISOString();
  return {
    stamp: 1,
    node: {
      node: { id: "n-desk", name: "Studio desk" },
      version: "0.1.0",
      os: "linux",
      default_model: "fake/fake-chat-1",
      providers: [{ id: "fake", label: "Fake Cloud" }],
      me_avatar: false,
    },
    agents: [
      { slug: "ada", has_avatar: false, avatar_v: 0, spec: { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:files", "builtin:browser", "builtin:time"], summary: "Finds, reads and sums up what you need." } },
      { slug: "bram", has_avatar: false, avatar_v: 0, spec: { name: "Bram", role: "Developer who writes and reviews code", tools: ["builtin:files", "builtin:shell"] } },
      { slug: "cleo", has_avatar: false, avatar_v: 0, spec: { name: "Cleo", role: "Writes letters and keeps the calendar", tools: ["*"] } },
    ],
    projects: { ada: [{ slug: "thesis", file_count: 3, spec: { name: "Thesis", description: "", archived: false } }, { slug: "garden", file_count: 0, spec: { name: "Garden plans", archived: false } }] },
    models: [
      { key: "fake/fake-chat-1", provider: "fake", model: "fake-chat-1", locality: "cloud", tools: true },
      { key: "fake/fake-chat-2-mini", provider: "fake", model: "fake-chat-2-mini", locality: "cloud", tools: true, vision: true },
      { key: "local/qwen-2-5-7b-instruct", provider: "local", model: "qwen-2-5-7b-instruct", locality: "local", size_bytes: 4.7e9, tools: true },
    ],
    sessions: [{ id: "s-old", title: "Reading list for spring", agent: "ada", project: null, model: { provider: "fake", model: "fake-chat-1" }, updated: now }],
    messages: {
      "s-old": [
        { id: "m1", role: "user", kind: "text", content: "Which three books should I read first about lakes?", model: "", data: null },
        { id: "m2", role: "assistant", kind: "text", content: "Three to start with:\n\n1. **The Living Lake** — how a lake breathes through the seasons.\n2. *Still Water* — essays on the edges of ponds.\n3. A field guide for your own region.\n\nShall I look for copies in the library near you?", model: "fake/fake-chat-1", data: null },
      ],
    },
    live: {},
    replyDelayMs: 60,
  };
}

// A reply of text, one tool round and more text, sent in small pieces.
const REPLY = [
  { type: "text", text: "Let me look " },
  { type: "text", text: "at your notes first." },
  { type: "tool_call", id: "t1", name: "builtin__files__read_file", input: { path: "notes/lakes.md" } },
  { type: "tool_result", id: "t1", output: "# Lakes\n- Windermere\n- Coniston", is_error: false },
  { type: "text", text: "Your notes name **Windermere** and **Coniston**. " },
  { type: "text", text: "Both are in the Lake District." },
  { type: "done", output_tokens: 24 },
];

// withoutRoutes: every path answers with the page, as a node that lacks the routes does.
export async function startStandIn({ state = standInState(), port = 0, withoutRoutes = false } = {}) {
  let counter = 0;
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const p = url.pathname;
    const method = req.method;
    let m;
    try {
      if (!p.startsWith("/api/") || withoutRoutes) {
        const name = normalize(decodeURIComponent(p)).replace(/^\/+/, "") || "index.html";
        let bytes;
        try {
          bytes = await readFile(join(WEB, name));
        } catch {
          bytes = await readFile(join(WEB, "index.html"));
          res.writeHead(200, { "content-type": "text/html" });
          return res.end(bytes);
        }
        res.writeHead(200, { "content-type": TYPES[extname(name)] ?? "application/octet-stream" });
        return res.end(bytes);
      }
      if (p === "/api/node") return json(res, 200, state.node);
      if (p === "/api/agents" && method === "POST") {
        const b = await body(req);
        const slug = String(b.slug).toLowerCase().replace(/[^a-z0-9]+/g, "-");
        state.agents.push({ slug, has_avatar: false, avatar_v: 0, spec: b.spec, prompt: b.prompt });
        state.stamp++;
        return json(res, 200, { slug });
      }
      if (p === "/api/agents") return json(res, 200, state.agents);
      if (p === "/api/models") return json(res, 200, state.models);
      if (p === "/api/models/elsewhere") return json(res, 200, []);
      if (p === "/api/changes") return json(res, 200, { stamp: state.stamp });
      if (p === "/api/account") return json(res, 200, { signed_in: true, name: "Robin", email: "robin@example.org", pending: false, linked: true, accounts_here: [] });
      if (p === "/api/speech/config") return json(res, 200, {});
      if (p === "/api/tools/groups") return json(res, 200, { builtin: [{ group: "files", ready: true }, { group: "email", ready: false, missing: "No mail account" }], mcp: [] });
      if (p === "/api/folders") return json(res, 200, { folders: ["/home/robin/Documents"], home: "/home/robin" });
      if (p === "/api/media/config") return json(res, 200, { config: {} });
      if ((m = /^\/api\/agents\/([^/]+)\/projects$/.exec(p))) return json(res, 200, state.projects[m[1]] ?? []);
      if ((m = /^\/api\/agents\/([^/]+)\/prompt$/.exec(p))) return method === "GET" ? (res.writeHead(200, { "content-type": "text/plain" }), res.end("Be kind.")) : json(res, 200, {});
      if (p === "/api/sessions" && method === "GET") return json(res, 200, state.sessions);
      if (p === "/api/sessions" && method === "POST") {
        const b = await body(req);
        const [provider, ...rest] = (b.model || state.node.default_model).split("/");
        const row = { id: `s-${++counter}`, title: "New chat", agent: b.agent, project: b.project ?? null, model: { provider, model: rest.join("/") } };
        state.sessions.unshift(row);
        state.messages[row.id] = [];
        state.stamp++;
        return json(res, 200, row);
      }
      if ((m = /^\/api\/sessions\/([^/]+)\/(messages|live|ratings|context|participants|interview|files-on|send|title|model)$/.exec(p))) {
        const id = decodeURIComponent(m[1]);
        const messages = state.messages[id];
        if (!messages) return json(res, 400, { error: "no such chat" });
        switch (m[2]) {
          case "messages":
            return json(res, 200, messages);
          case "live": {
            const live = state.live[id];
            return json(res, 200, { count: messages.length, last: messages.at(-1)?.id ?? null, running: !!live, partial: live ?? "" });
          }
          case "ratings":
            return json(res, 200, {});
          case "context":
            return json(res, 200, { used: 1200 + 800 * messages.length, limit: 32000, compact_at: 80, summary: null });
          case "participants": {
            state.participants ??= {};
            if (method === "POST") {
              state.participants[id] = (await body(req)).agents ?? [];
              state.stamp++;
            }
            return json(res, 200, { agents: state.participants[id] ?? [] });
          }
          case "interview":
            return json(res, 200, { on: false });
          case "files-on":
            return json(res, 200, { elsewhere: false });
          case "title": {
            const b = await body(req);
            state.sessions.find((s) => s.id === id).title = b.title;
            state.stamp++;
            return json(res, 200, {});
          }
          case "model":
            return json(res, 200, {});
          case "send": {
            const b = await body(req);
            if (!String(b.text ?? "").trim()) return json(res, 400, { error: "empty message" });
            if (state.away) return json(res, 409, state.away);
            messages.push({ id: `u${++counter}`, role: "user", kind: "text", content: b.text, model: "", data: null });
            const session = state.sessions.find((s) => s.id === id);
            if (session.title === "New chat") session.title = b.text.slice(0, 40);
            state.stamp++;
            res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
            let text = "";
            let partial = "";
            const key = `${session.model.provider}/${session.model.model}`;
            for (const ev of REPLY) {
              await new Promise((r) => setTimeout(r, state.replyDelayMs));
              if (ev.type === "text") {
                text += ev.text;
                partial += ev.text;
                state.live[id] = partial;
              }
              if (ev.type === "tool_call") {
                messages.push({ id: `a${++counter}`, role: "assistant", kind: "text", content: text, model: key, data: null });
                text = "";
              }
              if (ev.type === "tool_result") messages.push({ id: `t${++counter}`, role: "tool", kind: "tool", content: "", model: key, data: { id: ev.id, name: "builtin__files__read_file", input: { path: "notes/lakes.md" }, output: ev.output, is_error: false } });
              res.write(`data: ${JSON.stringify(ev)}\n\n`);
            }
            messages.push({ id: `a${++counter}`, role: "assistant", kind: "text", content: text, model: key, data: null });
            delete state.live[id];
            state.stamp++;
            return res.end();
          }
        }
      }
      return json(res, 404, { error: `no route for ${method} ${p}` });
    } catch (e) {
      return json(res, 500, { error: String(e) });
    }
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return { server, state, url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => (server.close(r), server.closeAllConnections())) };
}

// Run alone: node tests/e2e/support/stand_in_node.mjs [port]
if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const s = await startStandIn({ port: Number(process.argv[2] ?? 0) });
  console.log(s.url);
}
