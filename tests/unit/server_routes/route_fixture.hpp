#pragma once

#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// An Engine on a fresh account folder, and requests built by hand for the handlers.
namespace qlm::api::test {

using test_support::get;
using test_support::put;

inline constexpr char NODE_TOML[] = "[node]\nid = \"node-me\"\nname = \"Desk\"\n";

class RouteTest : public testing::Test {
protected:
    // config.toml is `root` (keys of the top table), NODE_TOML, then `more`.
    void start(std::string const& more = "", std::string const& root = "")
    {
        std::filesystem::create_directories(paths.account_dir / "agents");
        put(paths.account_dir / "config.toml", root + NODE_TOML + more);
        auto made = engine::create(paths);
        ASSERT_TRUE(made) << made.error().full_text();
        engine = *made;
    }

    static server::http::Request request(std::string method, std::string body = "",
        std::vector<server::http::PathParam> params = {}, std::optional<std::string> query = std::nullopt)
    {
        server::http::Request out;
        out.method = std::move(method);
        out.body = std::move(body);
        out.query = std::move(query);
        out.params = std::move(params);
        out.headers.add("content-type", "application/json");
        return out;
    }

    static std::string body_of(server::http::Response const& response) { return response.body; }

    static json::Value json_of(server::http::Response const& response)
    {
        auto parsed = json::parse(body_of(response));
        EXPECT_TRUE(parsed) << body_of(response);
        return parsed ? *parsed : json::Value();
    }

    std::string config_text() const { return get(paths.account_dir / "config.toml"); }
    std::string secrets_text() const { return get(paths.account_dir / "secrets.toml"); }

    test_support::TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    test_support::LastHolder<engine::Engine> engine;
};

} // namespace qlm::api::test
