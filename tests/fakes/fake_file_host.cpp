/*
 * Serves byte strings held in memory over HTTP, whole or from the offset a Range header asks for,
 * and counts recorded requests by path prefix.
 */
#include "tests/fakes/fake_file_host.hpp"

#include <fmt/format.h>

#include <utility>

namespace qlm::fakes {

void FakeFileHost::add_file(std::string path, std::string bytes)
{
    m_server.on("GET", std::move(path)).handle([bytes = std::move(bytes)](RecordedRequest const& request) {
        auto range = request.header("range");
        constexpr std::string_view UNIT = "bytes=";
        if (!range || !range->starts_with(UNIT))
            return FakeReply {200, bytes, {}};
        // Parsing stops at the dash: for a 10-byte file, bytes=4- gives 4, and the reply's
        // content-range is bytes 4-9/10.
        auto from = std::stoull(range->substr(UNIT.size()));
        // An offset equal to the size is refused too, so an empty file answers 416 to bytes=0- and
        // size() - 1 below cannot wrap.
        if (from >= bytes.size())
            return FakeReply {416, "", {}};
        return FakeReply {206, bytes.substr(from),
            {{"content-range", fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size())}}};
    });
}

void FakeFileHost::add_llama_release(std::string_view build, std::string_view archive_name, std::string bytes)
{
    add_file(
        fmt::format("/ggml-org/llama.cpp/releases/download/{}/{}", build, archive_name), std::move(bytes));
}

void FakeFileHost::set_version_document(std::string body, int status)
{
    m_server.on("GET", "/version.json")
        .reply(status, std::move(body), {{"content-type", "application/json"}});
}

std::size_t FakeFileHost::requests_for(std::string_view prefix) const
{
    std::size_t count = 0;
    for (auto const& request : m_server.requests())
        count += request.path.starts_with(prefix) ? 1 : 0;
    return count;
}

} // namespace qlm::fakes
