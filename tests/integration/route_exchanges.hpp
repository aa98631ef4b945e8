#pragma once

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Tables of requests with the exact answers a route must give, run one row at a time.
namespace qlm::test_support {

struct Exchange {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer; // the exact body; "*" for any
    http::Headers headers {};
};

// The body of an error answer.
inline std::string error_body(std::string const& text)
{
    return json::to_string(json::Object {{"error", text}});
}

// `call(row)` sends one row and gives the node's answer.
template <class Call>
void run_exchanges(std::vector<Exchange> const& table, Call const& call)
{
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto const answer = call(row);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        if (row.answer != "*") {
            EXPECT_EQ(answer.body, row.answer);
        }
    }
}

} // namespace qlm::test_support
