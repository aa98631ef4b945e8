#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// The pieces of the first-frame benchmarks: a fake model service's reply pieces, the JSON posts to
// the node and the time to the first arrival of a marker.
namespace qlm::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds FIRST_PIECE_AFTER {20};

inline std::string reply_piece(std::string const& text)
{
    return "data: "
        + qlm::json::to_string(qlm::json::Object {{"choices",
            qlm::json::Array {qlm::json::Object {{"delta", qlm::json::Object {{"content", text}}}}}}})
        + "\n\n";
}

inline qlm::http::Request json_post(std::string url, std::string body)
{
    qlm::http::Request request {.method = "POST", .url = std::move(url), .body = std::move(body)};
    request.headers.add("content-type", "application/json");
    request.options = {.connect_timeout = std::chrono::seconds(10), .idle_timeout = std::chrono::seconds(30)};
    return request;
}

// Seconds from sending the request to the first arrival holding `marker`.
inline double seconds_to(qlm::http::Request const& request, std::string_view marker)
{
    auto const start = Clock::now();
    auto stream = QLM_MUST(qlm::http::open(request));
    std::string seen;
    while (seen.find(marker) == std::string::npos) {
        auto piece = QLM_MUST(stream.next_chunk());
        if (!piece) {
            std::fprintf(stderr, "the answer ended without %.*s: %s\n", int(marker.size()), marker.data(),
                seen.c_str());
            std::exit(1);
        }
        seen += *piece;
    }
    double const took = std::chrono::duration<double>(Clock::now() - start).count();
    // The rest of the reply, so that the next run finds the chat idle.
    while (QLM_MUST(stream.next_chunk())) { }
    return took;
}

} // namespace qlm::bench
