#pragma once

#include <string>

// The stand-in media engine of the media benchmarks: every look-up answers "have it", and a make
// writes `blocks` blocks of `block_bytes` bytes where it is told.
namespace qlm::bench {

inline std::string media_stand_in(int blocks, int block_bytes)
{
    return R"(#!/bin/sh
exec /usr/bin/python3 -c '
import http.server as h, json
class H(h.BaseHTTPRequestHandler):
    def log_message(s, *a): pass
    def reply(s, body):
        b = json.dumps(body).encode()
        s.send_response(200); s.send_header("Content-Length", str(len(b))); s.end_headers(); s.wfile.write(b)
    def do_GET(s): s.reply({"have": True, "ok": True})
    def do_POST(s):
        body = json.loads(s.rfile.read(int(s.headers["Content-Length"])))
        with open(body["out"], "wb") as f:
            block = bytes(range(250)) * )"
        + std::to_string(block_bytes / 250) + R"(
            for _ in range()"
        + std::to_string(blocks) + R"(): f.write(block)
        s.reply({"file": body["out"]})
h.ThreadingHTTPServer(("127.0.0.1", 7792), H).serve_forever()'
)";
}

} // namespace qlm::bench
