/*
 * Answers the pull, show and delete requests of a model server with what the test sets. A pull is
 * streamed piece by piece under the test's control: `pull` makes one signal for each piece after
 * the first, the stream waits on them in order, and `release` fires them.
 */
#include "tests/fakes/fake_ollama.hpp"

#include <gtest/gtest.h>

namespace qlm::fakes {

namespace {

FakeHeaders ndjson_type()
{
    return {{"content-type", "application/x-ndjson"}};
}

FakeHeaders ollama_json_type()
{
    return {{"content-type", "application/json; charset=utf-8"}};
}

} // namespace

void FakeOllama::pull(std::vector<std::string> pieces, bool drop)
{
    // A new pull drops the old signals, so `release` then acts on the new pieces only. Three
    // pieces make two signals.
    m_releases.clear();
    for (std::size_t i = 1; i < pieces.size(); ++i)
        m_releases.push_back(std::make_shared<Signal>());
    auto route = m_server.on("POST", "/api/pull");
    route.stream(
        200,
        [pieces = std::move(pieces), releases = m_releases, next = std::size_t {0}](
            std::stop_token const& stop) mutable -> std::optional<std::string> {
            if (next >= pieces.size())
                return std::nullopt;
            // Piece 2 waits on signal 1. A wait that fails ends the stream without the remaining
            // pieces.
            if (next > 0 && !releases[next - 1]->wait(stop, std::chrono::minutes(1)))
                return std::nullopt;
            return pieces[next++];
        },
        ndjson_type());
    if (drop)
        route.then_drop();
}

void FakeOllama::release(std::size_t piece)
{
    // Piece 0 has no signal, as it goes out at once. A failed assertion returns from here before
    // the index is used.
    ASSERT_GE(piece, 1U);
    ASSERT_LE(piece, m_releases.size());
    m_releases[piece - 1]->notify();
}

void FakeOllama::pull_refused(int status, std::string body)
{
    m_server.on("POST", "/api/pull").reply(status, std::move(body), ollama_json_type());
}

void FakeOllama::show(std::string body, int status)
{
    m_server.on("POST", "/api/show").reply(status, std::move(body), ollama_json_type());
}

void FakeOllama::remove(int status)
{
    m_server.on("DELETE", "/api/delete").reply(status, {}, ollama_json_type());
}

} // namespace qlm::fakes
