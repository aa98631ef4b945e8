// The public model library on 127.0.0.1 as the node reads it (its address goes to the node as
// QLM_BASE_HUB): the model search with its expanded members (narrowed to a pipeline tag when one is
// asked), one model's record (with "?blobs=true" its files' sizes, the big ones as lfs sizes), a
// repository's file tree, and the files themselves, whole or from a "bytes=N-" range on. Anything
// else, or a repository it does not hold, is a 404. A file may be held
// half-way until the test lets it go, so a download is seen running however busy the machine is.
import { createServer } from "node:http";

// `models`: [{id, downloads, gated (false, "auto" or "manual"), pipeline_tag, tags, gguf, ...}] as
// the search answers them; `trees`: {repo: [{path, size, bytes?}]} (bytes: the file's content, else
// `size` zero bytes are served), which also give a record's listing of files.
export async function startModelHub({ models = [], trees = {} } = {}) {
  const requests = [];
  const holds = new Map();
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://hub");
    requests.push(url.pathname + url.search);
    const send = (status, value) => (res.writeHead(status, { "content-type": "application/json" }), res.end(JSON.stringify(value)));
    if (url.pathname === "/api/models") {
      const words = (url.searchParams.get("search") ?? "").toLowerCase();
      const limit = Number(url.searchParams.get("limit") ?? 1000);
      const tag = url.searchParams.get("pipeline_tag");
      const found = models.filter((m) => m.id.toLowerCase().includes(words) && (!tag || m.pipeline_tag === tag));
      if (url.searchParams.get("sort") === "downloads") found.sort((a, b) => (b.downloads ?? 0) - (a.downloads ?? 0));
      return send(200, found.slice(0, limit));
    }
    const tree = url.pathname.match(/^\/api\/models\/(.+)\/tree\/main$/);
    if (tree) return trees[tree[1]] ? send(200, trees[tree[1]].map(({ path, size }) => ({ type: "file", path, size, oid: "0" }))) : send(404, { error: "Repository not found" });
    const one = url.pathname.match(/^\/api\/models\/(.+)$/);
    if (one) {
      const found = models.find((m) => m.id === one[1]);
      if (!found) return send(404, { error: "Repository not found" });
      const blobs = url.searchParams.get("blobs") === "true";
      // Files from 10 MB on are kept in LFS: their size is told as the lfs entry's.
      const siblings = (trees[found.id] ?? []).map(({ path, size }) => (!blobs ? { rfilename: path } : size >= 10_000_000 ? { rfilename: path, lfs: { size } } : { rfilename: path, size }));
      return send(200, { ...found, siblings });
    }
    const file = url.pathname.match(/^\/(.+?\/[^/]+)\/resolve\/main\/(.+)$/);
    const entry = file && trees[file[1]]?.find((f) => f.path === decodeURIComponent(file[2]));
    if (!entry) return send(404, { error: "Entry not found" });
    const bytes = entry.bytes ?? Buffer.alloc(entry.size);
    const from = Number(/^bytes=(\d+)-$/.exec(req.headers.range ?? "")?.[1] ?? 0);
    res.writeHead(from ? 206 : 200, {
      "content-type": "application/octet-stream",
      "content-length": String(bytes.length - from),
      ...(from ? { "content-range": `bytes ${from}-${bytes.length - 1}/${bytes.length}` } : {}),
    });
    const hold = holds.get(entry.path);
    const half = Math.max(from, Math.floor(bytes.length / 2));
    if (!hold || from >= half) return res.end(bytes.subarray(from));
    res.write(bytes.subarray(from, half));
    hold.reached();
    // A downloader reports progress as pieces arrive, so small ones follow the half until three
    // quarters have gone; the rest waits for the release.
    let at = half;
    const stop = Math.floor((bytes.length * 3) / 4);
    const trickle = setInterval(() => {
      if (at >= stop || res.destroyed) return clearInterval(trickle);
      res.write(bytes.subarray(at, Math.min(stop, at + 4096)));
      at = Math.min(stop, at + 4096);
    }, 100);
    hold.gate.then(() => (clearInterval(trickle), res.destroyed || res.end(bytes.subarray(at))));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    // The next downloads of `path` stop at half-way until `release()`; `reached()` is true once one
    // did.
    hold(path) {
      let release;
      let at = false;
      const gate = new Promise((r) => (release = r));
      holds.set(path, { gate, reached: () => (at = true) });
      return { reached: () => at, release: () => (holds.delete(path), release()) };
    },
    stop: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}
