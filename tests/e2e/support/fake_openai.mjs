// A fake OpenAI-compatible service on 127.0.0.1: a model list and streamed chat completions. A
// message offered the file reader first gets a short text and a call that reads `toolInput.path`,
// then, with the tool's result, the fixed reply in pieces; a message that says "fail" has its key
// refused. `tool` names the tool it calls (the file reader unless set); with `echoTool` the reply
// after a tool's result is FAKE_ECHO followed by that result. After `hold()` the next replies stop after their first piece until the test calls the
// release it gave, so a test sees a reply being written however busy the machine is. `refuse` is
// how many of the next replies have their key refused, whatever the message says; with `intro`
// null a tool is called without any text first.
import { createServer } from "node:http";

export const FAKE_MODELS = ["fake-chat-1", "fake-chat-2-mini"];
export const FAKE_INTRO = "Let me look at your notes first.";
export const FAKE_TOOL = "builtin__files__read_file";
export const FAKE_REPLY = ["The lake ", "is calm ", "today."];
export const FAKE_ECHO = "The tool said: ";

const frame = (delta, finish) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, ...(finish ? { finish_reason: finish } : {}) }] })}\n\n`;

export async function startFakeOpenAI({ pieceMs = 150 } = {}) {
  const requests = [];
  let calls = 0;
  let held = null;
  const fake = {
    tool: FAKE_TOOL,
    echoTool: false,
    toolInput: {},
    intro: FAKE_INTRO,
    refuse: 0,
    pieceMs,
    hold() {
      let release;
      const wait = new Promise((r) => (release = r));
      held = wait;
      return () => {
        if (held === wait) held = null;
        release();
      };
    },
  };
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString("utf8");
    requests.push({ method: req.method, url: req.url, body: text });
    if (req.url.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ object: "list", data: FAKE_MODELS.map((id) => ({ id, object: "model" })) }));
    }
    if (req.url.endsWith("/chat/completions")) {
      let body = {};
      try {
        body = JSON.parse(text);
      } catch {}
      const last = body.messages?.at(-1) ?? {};
      const said = typeof last.content === "string" ? last.content : JSON.stringify(last.content ?? "");
      const refused = fake.refuse > 0;
      if (refused) fake.refuse--;
      if (refused || (last.role === "user" && /\bfail\b/i.test(said))) {
        res.writeHead(401, { "content-type": "application/json" });
        // The service's own words name no "invalid key": only the 401 around them says it.
        return res.end(JSON.stringify({ error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } }));
      }
      const offersTool = (body.tools ?? []).some((t) => t.function?.name === fake.tool);
      res.writeHead(200, { "content-type": "text/event-stream" });
      if (last.role === "user" && offersTool) {
        if (fake.intro) {
          res.write(frame({ content: fake.intro }));
          await new Promise((r) => setTimeout(r, fake.pieceMs));
        }
        const call = { index: 0, id: `call_${++calls}`, type: "function", function: { name: fake.tool, arguments: JSON.stringify(fake.toolInput) } };
        res.write(frame({ tool_calls: [call] }));
        res.write(frame({}, "tool_calls"));
        return res.end("data: [DONE]\n\n");
      }
      const gate = held;
      const pieces = fake.echoTool && last.role === "tool" ? [FAKE_ECHO + said] : FAKE_REPLY;
      for (const [i, piece] of pieces.entries()) {
        res.write(frame({ content: piece }));
        if (i === 0 && gate) await gate;
        await new Promise((r) => setTimeout(r, fake.pieceMs));
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: 6 } })}\n\n`);
      return res.end("data: [DONE]\n\n");
    }
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "not found" } }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return Object.assign(fake, { url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((r) => (server.close(r), server.closeAllConnections())) });
}
