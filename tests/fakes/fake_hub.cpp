#include "tests/fakes/fake_hub.hpp"

#include <fmt/format.h>

namespace qlm::fakes {

namespace {

FakeHeaders json_type()
{
    return {{"content-type", "application/json"}};
}

} // namespace

void FakeHub::search(std::string body, int status)
{
    m_server.on_prefix("GET", "/hub/api/models?").reply(status, std::move(body), json_type());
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
    auto const etag = fmt::format("\"{}-{}\"", path, content.size());
    m_server.on("GET", fmt::format("/hub/{}/resolve/main/{}", repo, path))
        .handle([content = std::move(content), etag](RecordedRequest const& request) -> FakeReply {
            FakeHeaders headers {{"etag", etag}, {"content-type", "application/octet-stream"}};
            auto const range = request.header("range");
            auto const if_range = request.header("if-range");
            if (!range || (if_range && *if_range != etag))
                return {200, content, headers};
            auto const from = std::stoull(range->substr(std::string_view("bytes=").size()));
            if (from >= content.size())
                return {416, {}, {{"content-range", fmt::format("bytes */{}", content.size())}}};
            headers.emplace_back(
                "content-range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
            return {206, content.substr(from), headers};
        });
}

} // namespace qlm::fakes
