// A stand-in for the node's chat, agent and model routes, serving the real web/ files, so that the
// page tests can set up states the real node reaches only slowly (a computer away, a chat gone). It
// answers in the node's own shapes; the few routes the node does not offer yet (speech and media
// settings) answer as their screens will read them. Projects, tool groups and folders are tested
// on the real node (node.test.mjs); here the groups give only the words the page shows. Everything
// lives in memory and is reset per instance.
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

const NODE_ID = "n-desk";

// The built-in tool groups as GET /api/tools/groups describes them to the page (their tools left
// out: the page reads only the words).
const TOOL_GROUPS = [
  ["files", "Files (read, write, search, move)", "Read, write, search and move files in the folders you share; delete goes to the Trash."],
  ["media", "Make images, video and music", "Make pictures, video clips and music with the models you chose."],
  ["desktop", "Full desktop control (screen, mouse and keyboard)", "See the screen and use the mouse and keyboard, asking first unless you say otherwise.", "Full desktop control of the computer the chat runs on"],
  ["time", "Clock and calendar", "Know the date and time, and read and add calendar entries."],
  ["browser", "Web browsing", "Open web pages, read them and click through sites."],
  ["phone", "Calls and texts", "Make and take phone calls and send texts on the phone line."],
  ["email", "Email (read and send)", "List, read and send email from the accounts under Settings › Email."],
  ["shell", "Run commands on this computer", "Run commands and programs in a terminal, the way you would.", "Run commands on the computer the chat runs on"],
  ["ssh", "SSH to other machines", "Sign in to another machine over SSH with a key or password you give the agent, and run commands there. It is for machines that do not run this app; the account's own computers are reached without it."],
  ["memory", "Memory (remember facts across chats)", "Keep facts it learns and use them in later chats."],
].map(([group, name, explain, phone_name]) => ({ group, missing: "", ready: true, tools: [], name, explain, ...(phone_name ? { phone_name } : {}) }));

// An agent as GET /api/agents lists it: the spec with its defaults filled in, the ones left out
// when none as the node leaves them out.
function agentEntry(slug, spec) {
  const full = {
    name: "", role: "", default_model: null, allowed_models: [], locality: null, home: NODE_ID, tools: [],
    can_write_team_memory: false, can_read_team_memory: true, voice: null, directs: [], summary: "", ...spec,
  };
  for (const key of ["folders", "desktop_mode", "office"]) if (full[key] == null) delete full[key];
  return { slug, spec: full, dir: `/home/robin/.local/share/quillmere/accounts/guest/agents/${slug}`, has_avatar: false };
}

// A chat's row as GET /api/sessions lists it.
function sessionRow(id, agent, model, title = "New chat", at = new Date().toISOString()) {
  return { id, agent, project: null, title, model, created_at: at, updated_at: at };
}

// A stored message as GET /api/sessions/:id/messages gives it; `data` only when it has some.
function message(session, id, role, content, { model = null, kind = "text", data } = {}) {
  return { id, session_id: session, role, content, created_at: new Date().toISOString(), model, kind, ...(data ? { data } : {}) };
}

const provider = (id, label, kind, locality, base_url) => ({ base_url, enabled: true, id, kind, label, locality, models: [], needs_secret: null, service: null, workspace_id: null });

export function standInState() {
  return {
    stamp: 1,
    node: {
      account_folder: "guest",
      compact_at: 80,
      data_dir: "/home/robin/.local/share/quillmere/accounts/guest",
      default_model: "fake/fake-chat-1",
      default_skipped: [],
      mcp: [],
      me_avatar: null,
      media_dir: "/media",
      node: { id: NODE_ID, name: "Studio desk" },
      os: "linux",
      port: 8600,
      providers: [provider("fake", "Fake Cloud", "openai_compat", "cloud", "http://127.0.0.1:9/v1")],
      shared_dir: "/home/robin/.local/share/quillmere",
      store: "",
      tool_roots: [],
      version: "1.0.0",
    },
    agents: [
      agentEntry("ada", { name: "Ada", role: "Research assistant", default_model: "fake/fake-chat-1", tools: ["builtin:files", "builtin:browser", "builtin:time"], summary: "Finds, reads and sums up what you need." }),
      agentEntry("bram", { name: "Bram", role: "Developer who writes and reviews code", tools: ["builtin:files", "builtin:shell"] }),
      agentEntry("cleo", { name: "Cleo", role: "Writes letters and keeps the calendar", tools: ["*"] }),
    ],
    models: [
      { key: "fake/fake-chat-1", provider: "fake", model: "fake-chat-1", locality: "cloud", tools: true },
      { key: "fake/fake-chat-2-mini", provider: "fake", model: "fake-chat-2-mini", locality: "cloud", tools: true, vision: true },
      { key: "local/qwen-2-5-7b-instruct", provider: "local", model: "qwen-2-5-7b-instruct", locality: "local", size_bytes: 4.7e9, tools: true },
    ],
    sessions: [sessionRow("s-old", "ada", { provider: "fake", model: "fake-chat-1" }, "Reading list for spring")],
    messages: {
      "s-old": [
        message("s-old", "m1", "user", "Which three books should I read first about lakes?"),
        message("s-old", "m2", "assistant", "Three to start with:\n\n1. **The Living Lake** — how a lake breathes through the seasons.\n2. *Still Water* — essays on the edges of ponds.\n3. A field guide for your own region.\n\nShall I look for copies in the library near you?", { model: "fake/fake-chat-1" }),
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
  { type: "tool_result", id: "t1", name: "builtin__files__read_file", output: "# Lakes\n- Windermere\n- Coniston", is_error: false },
  { type: "text", text: "Your notes name **Windermere** and **Coniston**. " },
  { type: "text", text: "Both are in the Lake District." },
  { type: "done", input_tokens: 180, output_tokens: 24 },
];

// Makes the next replies stop after their event number `at` (0: the first piece of text) until
// the release it gives is called, so a test sees a reply mid-way however busy the machine is.
export function holdReplies(state, at = 0) {
  let release;
  const hold = { at, wait: new Promise((r) => (release = r)) };
  state.holds = [...(state.holds ?? []), hold];
  return () => {
    state.holds = state.holds.filter((h) => h !== hold);
    release();
  };
}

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
        const slug = String(b.slug).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
        const entry = agentEntry(slug, b.spec);
        // What the page sent stays beside the entry, for the tests to read.
        state.agents.push({ ...entry, prompt: b.prompt, sent: b.spec });
        state.stamp++;
        return json(res, 200, entry);
      }
      if (p === "/api/agents") return json(res, 200, state.agents.map(({ prompt, sent, ...entry }) => entry));
      if (p === "/api/models") return json(res, 200, state.models);
      if (p === "/api/models/elsewhere") return json(res, 200, []);
      if (p === "/api/tools/groups") return json(res, 200, { builtin: TOOL_GROUPS, mcp: [] });
      if (p === "/api/changes") return json(res, 200, { stamp: state.stamp });
      if (p === "/api/account") return json(res, 200, { signed_in: true, name: "Robin", email: "robin@example.org", share_chats: false, report_errors: false, service_url: "https://account.example.org/", backup: false, last_backup: null, linked: true, pending: false, node_id: NODE_ID, node_name: "Studio desk", signed_out_elsewhere: false, link_error: null, accounts_here: [] });
      if (p === "/api/account/nodes") return json(res, 200, { nodes: [{ node_id: NODE_ID, name: "Studio desk", kind: "desktop", online: true, wrapped_key: "" }] });
      if (p === "/api/speech/config") return json(res, 200, {});
      if (p === "/api/media/config") return json(res, 200, { config: {} });
      if ((m = /^\/api\/agents\/([^/]+)\/prompt$/.exec(p))) return method === "GET" ? (res.writeHead(200, { "content-type": "text/plain" }), res.end("Be kind.")) : json(res, 200, {});
      if (p === "/api/sessions" && method === "GET") return json(res, 200, state.sessions);
      if (p === "/api/sessions" && method === "POST") {
        const b = await body(req);
        const [provider, ...rest] = (b.model || state.node.default_model).split("/");
        const row = { ...sessionRow(`s-${++counter}`, b.agent, { provider, model: rest.join("/") }), project: b.project ?? null };
        state.sessions.unshift(row);
        state.messages[row.id] = [];
        state.stamp++;
        return json(res, 200, row);
      }
      if ((m = /^\/api\/sessions\/([^/]+)$/.exec(p))) {
        const at = state.sessions.findIndex((s) => s.id === decodeURIComponent(m[1]));
        if (at < 0) return json(res, 400, { error: "That chat was not found." });
        if (method === "GET") return json(res, 200, state.sessions[at]);
        if (method === "DELETE") {
          const [gone] = state.sessions.splice(at, 1);
          state.stamp++;
          return json(res, 200, { ok: true, summary: `The chat "${gone.title}" was deleted.` });
        }
      }
      if ((m = /^\/api\/sessions\/([^/]+)\/(messages|live|ratings|context|participants|interview|files-on|send|title|model)$/.exec(p))) {
        const id = decodeURIComponent(m[1]);
        const messages = state.messages[id];
        if (!messages) return json(res, 400, { error: "no such session" });
        switch (m[2]) {
          case "messages":
            return json(res, 200, messages);
          case "live": {
            const live = state.live[id];
            return json(res, 200, { count: messages.length, last: messages.at(-1)?.id ?? "", partial: live ?? "", running: !!live });
          }
          case "ratings":
            return json(res, 200, {});
          case "context":
            return json(res, 200, { compact_at: 80, limit: 32000, live: messages.length, messages: messages.length, summary: null, used: 1200 + 800 * messages.length });
          case "participants": {
            state.participants ??= {};
            if (method === "POST") {
              const own = state.sessions.find((s) => s.id === id).agent;
              state.participants[id] = [...new Set((await body(req)).agents ?? [])].filter((a) => a !== own);
              state.stamp++;
              return json(res, 200, { agents: state.participants[id], ok: true });
            }
            return json(res, 200, { agents: state.participants[id] ?? [] });
          }
          case "interview":
            return json(res, 200, { on: false });
          case "files-on":
            return json(res, 200, { elsewhere: false });
          case "title": {
            const b = await body(req);
            state.sessions.find((s) => s.id === id).title = String(b.title ?? "").trim();
            state.stamp++;
            return json(res, 200, { ok: true });
          }
          case "model":
            return json(res, 200, { ok: true });
          case "send": {
            const b = await body(req);
            if (!String(b.text ?? "").trim()) return json(res, 400, { error: "empty message" });
            if (state.away) return json(res, 409, state.away);
            messages.push(message(id, `u${++counter}`, "user", b.text));
            const session = state.sessions.find((s) => s.id === id);
            if (session.title === "New chat") session.title = b.text.slice(0, 60);
            session.updated_at = new Date().toISOString();
            state.stamp++;
            res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "x-accel-buffering": "no" });
            let text = "";
            let partial = "";
            const key = `${session.model.provider}/${session.model.model}`;
            const holds = [...(state.holds ?? [])];
            for (const [at, ev] of REPLY.entries()) {
              await new Promise((r) => setTimeout(r, state.replyDelayMs));
              if (ev.type === "text") {
                text += ev.text;
                partial += ev.text;
                state.live[id] = partial;
              }
              if (ev.type === "tool_call") {
                messages.push(message(id, `a${++counter}`, "assistant", text, { model: key }));
                text = "";
              }
              if (ev.type === "tool_result")
                messages.push(message(id, `t${++counter}`, "tool", `${ev.name}: ${ev.output}`, { kind: "tool", data: { id: ev.id, input: { path: "notes/lakes.md" }, is_error: false, name: ev.name, output: ev.output } }));
              res.write(`data: ${JSON.stringify(ev)}\n\n`);
              for (const hold of holds) if (hold.at === at) await hold.wait;
            }
            messages.push(message(id, `a${++counter}`, "assistant", text, { model: key }));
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
