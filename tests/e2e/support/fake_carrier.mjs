// The phone carrier's call-control API on 127.0.0.1, as tests/fakes' C++ carrier answers it, for
// the browser suites: the node reaches it through ZK_TELNYX_BASE = `base`. POST /v2/calls answers
// {"data": {"call_control_id": "call-N"}}, every call action 204, POST /v2/messages
// {"data": {"id": "msg-N"}}. Every request is kept with its path, authorization and body.
import { createServer } from "node:http";

export async function startFakeCarrier() {
  const requests = [];
  let calls = 0;
  let messages = 0;
  const json = (res, body) => res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body));
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null, body: body ? JSON.parse(body) : null });
      if (req.method !== "POST") return res.writeHead(404).end();
      if (req.url === "/v2/calls") return json(res, { data: { call_control_id: `call-${++calls}` } });
      if (req.url.startsWith("/v2/calls/")) return res.writeHead(204).end();
      if (req.url === "/v2/messages") return json(res, { data: { id: `msg-${++messages}` } });
      res.writeHead(404).end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}/v2`,
    requests: (path) => requests.filter((r) => !path || r.path === path),
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}
