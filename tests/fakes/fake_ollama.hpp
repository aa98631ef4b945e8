#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// An Ollama server on 127.0.0.1, as far as the node's model routes ask it: the pull with its
// progress records one JSON object a line, sent in pieces the test cuts where it likes (a piece
// may end inside a line, inside a character or between "\r" and "\n"); show; and delete.
namespace qlm::fakes {

class FakeOllama {
public:
    // "http://127.0.0.1:PORT", the provider's base_url.
    std::string base() const { return m_server.url(); }

    // POST /api/pull answers 200 with these pieces in order. Each piece after the first waits
    // until the test has let it go with `release(index)`, so that it reaches the node on its own;
    // with `drop` the connection breaks after the last piece instead of ending the body.
    void pull(std::vector<std::string> pieces, bool drop = false);
    void release(std::size_t piece);
    // POST /api/pull refused with this status.
    void pull_refused(
        int status, std::string body = R"({"error":"pull model manifest: file does not exist"})");
    // POST /api/show.
    void show(std::string body, int status = 200);
    // DELETE /api/delete.
    void remove(int status = 200);

    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    FakeHttpServer m_server;
    std::vector<std::shared_ptr<Signal>> m_releases;
};

} // namespace qlm::fakes
