#pragma once

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The model hub (Hugging Face) on 127.0.0.1, as far as the node asks it: the search (whole, or one
// pipeline tag's), a repository's details, its listing of files with their sizes, its recursive
// file tree, and its files with Range and If-Range, as a file server answers them. Point
// QLM_BASE_HUB at `base()`.
namespace qlm::fakes {

// One file of a repository's listing.
struct HubFile {
    std::string path;
    std::uint64_t size = 0;
};

class FakeHub {
public:
    // "http://127.0.0.1:PORT/hub", with no trailing "/".
    std::string base() const { return m_server.url("/hub"); }

    // The answer of every search, whatever its text.
    void search(std::string body, int status = 200);
    // The search of `words` (as the node encodes them) narrowed to one pipeline tag, for the
    // diffusers library by downloads, 20 at most: the node asks one such search per tag.
    void search_tag(std::string_view words, std::string_view tag, std::string body);
    // GET /api/models/<repo>.
    void details(std::string_view repo, std::string body, int status = 200);
    // GET /api/models/<repo>?blobs=true as the hub lists it: files from 10 MB on are kept in LFS and
    // carry their size in the lfs entry only, smaller ones their own size; `gated` is false,
    // "auto" or "manual"; `card` the model card's members (license, license_name).
    void listing(std::string_view repo, std::vector<HubFile> const& files, json::Value gated = json::Value(false),
        json::Object card = {});
    // A repository the hub does not hold: its details answer 404 with the hub's error.
    void missing(std::string_view repo);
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
