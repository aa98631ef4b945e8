// The maker's download service on 127.0.0.1, in front of the fake account service: the node finds
// the download service beside the account service's address (its parent folder), so this server
// answers /version.json and the interface packs under /ui/ itself and passes everything under
// /account/ on to the account service unchanged. Packs are gzip-compressed tar archives signed with
// the test key pair that `quillmere-test-key` trusts.
import { createHash, createPrivateKey, sign } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { gzipSync } from "node:zlib";

// The private seed of the test key pair (tests/support/pack_signer.hpp holds the same one).
const TEST_PACK_SEED_HEX = "a66df33b6e36e5d66da6d9f241e1029145e07331380bf553c06e1abcb00dd8ba";
const APP = "1.0.0";

// A ustar archive of plain files, each {name, data}.
export function tarOf(files) {
  const blocks = [];
  for (const { name, data } of files) {
    const body = Buffer.from(data);
    const head = Buffer.alloc(512);
    head.write(name, 0, 100, "utf8");
    head.write("0000644\0", 100);
    head.write("0000000\0", 108);
    head.write("0000000\0", 116);
    head.write(body.length.toString(8).padStart(11, "0") + "\0", 124);
    head.write(Math.floor(Date.now() / 1000).toString(8).padStart(11, "0") + "\0", 136);
    head.write("        ", 148);
    head.write("0", 156);
    head.write("ustar\0", 257);
    head.write("00", 263);
    let sum = 0;
    for (const b of head) sum += b;
    head.write(sum.toString(8).padStart(6, "0") + "\0 ", 148);
    blocks.push(head, body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return Buffer.concat(blocks);
}

function signPack(seq, sha256) {
  const der = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), Buffer.from(TEST_PACK_SEED_HEX, "hex")]);
  const key = createPrivateKey({ key: der, format: "der", type: "pkcs8" });
  return sign(null, Buffer.from(`qlm-ui-pack|${APP}|${seq}|${sha256}`), key).toString("base64");
}

// Gives {url (the account service address the node's config takes), setVersion(doc), publishPack(seq,
// notes, files), requests, stop}. `account` is the fake account service of account_service.mjs; the result
// stands in for it wherever the node is given one.
export async function startDownloadService(account) {
  const target = new URL(account.url);
  let version = { version: APP };
  let index = { packs: [] };
  const archives = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (path.startsWith("/account/")) {
      const forward = httpRequest({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      forward.on("error", () => (res.writeHead(502), res.end()));
      req.pipe(forward);
      return;
    }
    requests.push(path);
    const send = (status, type, body) => (res.writeHead(status, { "content-type": type }), res.end(body));
    if (path === "/version.json") return send(200, "application/json", JSON.stringify(version));
    if (path === "/ui/pack.json") return send(200, "application/json", JSON.stringify(index));
    const archive = path.startsWith("/ui/") && archives.get(path.slice(4));
    if (archive) return send(200, "application/gzip", archive);
    send(404, "text/plain", "not here");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    ...account,
    url: `${base}/account/`,
    downloads: base,
    requests,
    setVersion: (doc) => (version = doc),
    publishPack(seq, notes, files) {
      const archive = gzipSync(tarOf(files));
      const sha256 = createHash("sha256").update(archive).digest("hex");
      const file = `pack-${seq}.tar.gz`;
      archives.set(file, archive);
      index = { packs: [...index.packs, { app: APP, seq, sha256, sig: signPack(seq, sha256), file, notes }] };
    },
    // The account service behind it is the caller's to stop.
    stop: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}
