// A fake OpenAI-compatible service on 127.0.0.1: a model list and streamed chat completions that
// answer with a fixed text in pieces.
import { createServer } from "node:http";

export const FAKE_MODELS = ["fake-chat-1", "fake-chat-2-mini"];
export const FAKE_REPLY = ["The lake ", "is calm ", "today."];

export async function startFakeOpenAI() {
  const requests = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    requests.push({ method: req.method, url: req.url, body: Buffer.concat(chunks).toString("utf8") });
    if (req.url.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ object: "list", data: FAKE_MODELS.map((id) => ({ id, object: "model" })) }));
    }
    if (req.url.endsWith("/chat/completions")) {
      res.writeHead(200, { "content-type": "text/event-stream" });
      for (const piece of FAKE_REPLY) {
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] })}\n\n`);
        await new Promise((r) => setTimeout(r, 150));
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: 6 } })}\n\n`);
      return res.end("data: [DONE]\n\n");
    }
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "not found" } }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((r) => (server.close(r), server.closeAllConnections())) };
}
