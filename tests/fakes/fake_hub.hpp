#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The model hub (Hugging Face) on 127.0.0.1, as far as the node asks it: the search, a
// repository's details and recursive file tree, and its files with Range and If-Range, as a file
// server answers them. Point QLM_BASE_HUB at `base()`.
namespace qlm::fakes {

class FakeHub {
public:
    // "http://127.0.0.1:PORT/hub", with no trailing "/".
    std::string base() const { return m_server.url("/hub"); }

    // The answer of every search, whatever its text.
    void search(std::string body, int status = 200);
    // GET /api/models/<repo>.
    void details(std::string_view repo, std::string body, int status = 200);
    // GET /api/models/<repo>/tree/main?recursive=true.
    void tree(std::string_view repo, std::string body, int status = 200);
    // GET /<repo>/resolve/main/<path>, honouring "Range: bytes=N-".
    void file(std::string_view repo, std::string_view path, std::string content);
    // As `file`, but the first answer sends `held` bytes, waits for `go`, sends one byte more and
    // then holds the rest back until the hub shuts down: a download that the test can act on while
    // it runs, whose next byte arrives when the test says. Later answers are `file`'s.
    void held_file(std::string_view repo, std::string_view path, std::string content, std::size_t held,
        std::shared_ptr<Signal> go);

    FakeHttpServer& server() { return m_server; }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
