#pragma once

#include "core/json/json.hpp"
#include "tests/integration/route_exchanges.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A suite of one node of the guest account on 127.0.0.1 and a free port, in a folder of its own
// with a home folder of its own, and the calls its route tests make.
namespace qlm::test_support {

class RouteSuite : public LocalNodeTest {
protected:
    // config.toml is the node and server sections, then `extra`; HOME is home(), then `env`.
    void start_node(std::string const& extra = {}, std::map<std::string, std::string> env = {})
    {
        std::filesystem::create_directories(home());
        write_config(extra);
        env.try_emplace("HOME", home().string());
        ASSERT_NE(launch(std::move(env)).port(), 0);
    }

    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path scratch() const { return m_dir.path() / "scratch"; }
    std::filesystem::path models() const { return root() / "models"; }
    std::filesystem::path account() const { return config_path().parent_path(); }

    // A body goes as JSON unless the headers name its type.
    http::Response call(
        std::string method, std::string_view path, std::string body = {}, http::Headers headers = {})
    {
        if (!body.empty() && !headers.contains("content-type"))
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The answer's JSON, expected with status 200; null when it is not JSON.
    json::Value value(std::string method, std::string_view path, std::string body = {})
    {
        auto answer = call(std::move(method), path, std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return json::parse(answer.body).value_or(json::Value());
    }

    void run(std::vector<Exchange> const& table)
    {
        run_exchanges(
            table, [this](Exchange const& row) { return call(row.method, row.path, row.body, row.headers); });
    }
};

} // namespace qlm::test_support
