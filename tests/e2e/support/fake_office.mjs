// The RO Zezozo's side of the office line on 127.0.0.1, as tests/fakes' C++ office answers it, for
// the browser suites: /line/hello answers 403 without the right X-Line-Key once `setKey` set one,
// else {"caps": {}}; /line/inbox answers {"asks": []} after holding the request a short while
// (never longer than the node's own `wait`), 403 without the key; /line/desktop.jpg 403;
// /line/reply {}. Every request is kept with its path and key.
import { createServer } from "node:http";

const HOLD_MS = 1000;

export async function startFakeOffice() {
  let key = null;
  const requests = [];
  const held = new Set();
  const json = (res, status, body) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(body));
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://office");
      const given = req.headers["x-line-key"] ?? null;
      requests.push({ method: req.method, path: url.pathname, agent: url.searchParams.get("agent"), key: given, body });
      const keyOk = !key || given === key;
      if (url.pathname === "/line/desktop.jpg") return res.writeHead(403, { "content-type": "image/jpeg" }).end("jpeg");
      if (url.pathname === "/line/hello" && req.method === "POST") return keyOk ? json(res, 200, { caps: {} }) : json(res, 403, { error: "key" });
      if (url.pathname === "/line/inbox" && req.method === "GET") {
        if (!keyOk) return json(res, 403, {});
        const wait = Math.min(HOLD_MS, 1000 * Number(url.searchParams.get("wait") ?? 0));
        const timer = setTimeout(() => (held.delete(timer), json(res, 200, { asks: [] })), wait);
        held.add(timer);
        return;
      }
      if (url.pathname === "/line/reply" && req.method === "POST") return json(res, 200, {});
      res.writeHead(404).end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    setKey: (k) => (key = k),
    requests: (path) => requests.filter((r) => !path || r.path === path),
    close: () => new Promise((r) => {
      for (const t of held) clearTimeout(t);
      server.closeAllConnections();
      server.close(r);
    }),
  };
}
