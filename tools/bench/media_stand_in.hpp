#pragma once

#include "core/process/process.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Pieces of the media benchmarks, whose engine has a fixed port.
namespace qlm::bench {

// The program again, in a network namespace of its own (QLM_IN_OWN_NETNS is then set); returns
// only when that cannot be done.
inline int run_in_own_netns(char const* own_netns, int argc, char** argv)
{
    ::execv(own_netns,
        (std::vector<char*> {const_cast<char*>(own_netns), argv[0], argc > 1 ? argv[1] : nullptr, nullptr})
            .data());
    std::perror("own_netns");
    return 1;
}

// Runs a program to its end; a failure ends the benchmark.
inline void run_or_exit(std::string program, std::vector<std::string> args)
{
    ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto ran = QLM_MUST(Process::run(std::move(options), {.time_limit = std::chrono::minutes(5)}));
    if (!ran.status.success()) {
        std::fprintf(stderr, "%s\n", ran.stderr_bytes.c_str());
        std::exit(1);
    }
}

// A stand-in engine: every look-up answers "have it", and a make writes `blocks` blocks of
// `block_bytes` bytes where it is told.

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
