/*
 * Scripts the routes of one HTTP server so that it answers as a model hub. Each method turns its
 * arguments into a request path, query included, and the reply that path gets; the class itself
 * keeps nothing but the server, so bodies and file contents live in the routes. JSON routes give a
 * fixed body, while file routes run a handler that reads the Range and If-Range headers of each
 * request. A held download puts a streamed first answer in front of that same handler, so a broken
 * transfer can go on later with the same bytes under the same tag.
 */
#include "tests/fakes/fake_hub.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace qlm::fakes {

namespace {

FakeHeaders json_type()
{
    return {{"content-type", "application/json"}};
}

// The tag depends on the path and the length alone, so a test that needs a new version of a file
// must change its length. Path "a.bin" with 5 bytes gives "a.bin-5", the double quotes being part
// of the value.
std::string entity_tag(std::string_view path, std::string const& content)
{
    return fmt::format("\"{}-{}\"", path, content.size());
}

// The file from a "bytes=N-" range on, unless If-Range names another version of it.
FakeHandler ranged_file(std::string content, std::string etag)
{
    return
        [content = std::move(content), etag = std::move(etag)](RecordedRequest const& request) -> FakeReply {
            FakeHeaders headers {{"etag", etag}, {"content-type", "application/octet-stream"}};
            auto const range = request.header("range");
            auto const if_range = request.header("if-range");
            // A tag that does not match gets the whole file with 200, so that the client does not
            // join bytes of two versions.
            if (!range || (if_range && *if_range != etag))
                return {200, content, headers};
            // Skips the six characters of "bytes="; the number ends at the dash, so "bytes=4-"
            // gives 4, and an end after the dash is not looked at.
            auto const from = std::stoull(range->substr(std::string_view("bytes=").size()));
            if (from >= content.size())
                return {416, {}, {{"content-range", fmt::format("bytes */{}", content.size())}}};
            // The last position is inclusive: 10 bytes asked from 4 give "bytes 4-9/10" and a body
            // of 6 bytes.
            headers.emplace_back(
                "content-range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
            return {206, content.substr(from), headers};
        };
}

std::string file_path(std::string_view repo, std::string_view path)
{
    return fmt::format("/hub/{}/resolve/main/{}", repo, path);
}

} // namespace

void FakeHub::search(std::string body, int status)
{
    // The prefix ends in "?", so a repository's own path, which goes on with "/", does not match
    // it.
    m_server.on_prefix("GET", "/hub/api/models?").reply(status, std::move(body), json_type());
}

void FakeHub::search_tag(std::string_view words, std::string_view tag, std::string body)
{
    m_server
        .on("GET",
            fmt::format(
                "/hub/api/models?search={}&pipeline_tag={}&library=diffusers&sort=downloads&limit=20&full=true",
                words, tag))
        .reply(200, std::move(body), json_type());
}

void FakeHub::listing(std::string_view repo, std::vector<HubFile> const& files, json::Value gated, json::Object card)
{
    constexpr std::uint64_t LFS_FROM = 10'000'000;
    json::Array siblings;
    for (auto const& file : files) {
        // The limit itself counts as LFS: 10,000,000 bytes go into the lfs entry, 9,999,999 stay
        // beside the name.
        if (file.size >= LFS_FROM)
            siblings.push_back(json::Object {{"lfs", json::Object {{"size", file.size}}}, {"rfilename", file.path}});
        else
            siblings.push_back(json::Object {{"rfilename", file.path}, {"size", file.size}});
    }
    auto body = json::to_string(json::Object {{"cardData", std::move(card)}, {"gated", std::move(gated)},
        {"id", std::string(repo)}, {"siblings", std::move(siblings)}});
    m_server.on("GET", fmt::format("/hub/api/models/{}?blobs=true", repo)).reply(200, std::move(body), json_type());
}

void FakeHub::missing(std::string_view repo)
{
    details(repo, R"({"error":"Repository not found"})", 404);
}

void FakeHub::details(std::string_view repo, std::string body, int status)
{
    m_server.on("GET", fmt::format("/hub/api/models/{}", repo)).reply(status, std::move(body), json_type());
}

void FakeHub::tree(std::string_view repo, std::string body, int status)
{
    m_server.on("GET", fmt::format("/hub/api/models/{}/tree/main?recursive=true", repo))
        .reply(status, std::move(body), json_type());
}

void FakeHub::file(std::string_view repo, std::string_view path, std::string content)
{
    // Made before the call below, which moves `content` away.
    auto etag = entity_tag(path, content);
    m_server.on("GET", file_path(repo, path)).handle(ranged_file(std::move(content), std::move(etag)));
}

void FakeHub::held_file(std::string_view repo, std::string_view path, std::string content, std::size_t held,
    std::shared_ptr<Signal> go)
{
    auto etag = entity_tag(path, content);
    // Behind a pointer so that the lambda, which is not mutable, can count its calls, and copies
    // of it share one count.
    auto sent = std::make_shared<int>(0);
    PieceSource source
        = [content, held, go, sent](std::stop_token const& stop) -> std::optional<std::string> {
        switch ((*sent)++) {
        // With "abcdef" and `held` 2 the pieces are "ab", then "c" after the signal; "def" is not
        // sent here although content-length says 6. `held` may not exceed the length, or `substr`
        // throws in the next step.
        case 0: return content.substr(0, held);
        case 1:
            if (!go->wait(stop, std::chrono::minutes(2)))
                return std::nullopt;
            return content.substr(held, 1);
        default: {
            // The rest never comes on this answer: the downloader stops before it.
            Signal never;
            // Waited on only to hold the answer open; whether the stop or the time came first, nothing
            // follows.
            (void)never.wait(stop, std::chrono::minutes(2));
            return std::nullopt;
        }
        }
    };
    // The arguments of `stream` are evaluated before those of `handle`, so the tag and the size
    // are read before both strings are moved; the piece source holds its own copy of the content.
    m_server.on("GET", file_path(repo, path))
        .stream(200, std::move(source),
            {{"etag", etag}, {"content-type", "application/octet-stream"},
                {"content-length", std::to_string(content.size())}})
        .handle(ranged_file(std::move(content), std::move(etag)));
}

} // namespace qlm::fakes
