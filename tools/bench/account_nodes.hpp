#pragma once

#include "core/account/account.hpp"
#include "core/engine/engine.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Running nodes signed in to one account of the fake account service, for the benchmarks of calls
// between the account's computers.
namespace qlm::bench {

namespace stdfs = std::filesystem;

inline std::unique_ptr<Child> start_node(
    stdfs::path const& root, std::string const& id, std::string const& more)
{
    put(root / "accounts" / "guest" / "config.toml",
        fmt::format("[node]\nid = \"{}\"\nname = \"{}\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "[media]\ndefaults_fixed = true\n{}",
            id, id, more));
    put(root / "logs", "");
    auto child = std::make_unique<Child>(
        node_options(root), node_ready());
    child->wait_ready();
    return child;
}

// What the sign-in routes do, on the running node's folder; then the node reads its settings again.
inline void sign_in(stdfs::path const& root, int port, std::string const& service_url)
{
    {
        config::DataPaths const paths {root / "accounts" / "guest", root};
        auto engine = QLM_MUST(engine::create(paths));
        {
            auto settings = engine->config.write();
            settings->account.service_url = service_url;
            QLM_MUST(config::save_app_config(*settings, paths));
        }
        engine::set_port(*engine, static_cast<std::uint16_t>(port));
        auto answer
            = QLM_MUST(account::call(*engine, "login", json::Object {{"email", "a@example.org"}}, false));
        QLM_MUST(account::handle_sign_in_answer(engine, answer, "bench password"));
    }
    QLM_MUST(http::send(json_post(fmt::format("http://127.0.0.1:{}/api/reload", port), "{}")));
}

// The median milliseconds to the first text frame of `ours` and of `baseline`, asked in turns after
// one of each, so that neither pays for its first connection in the count; printed as `name`.
inline void report_first_frames(
    std::string_view name, http::Request const& ours, http::Request const& baseline, int runs)
{
    std::vector<double> ours_seconds;
    std::vector<double> baseline_seconds;
    seconds_to(ours, R"("type":"text")");
    seconds_to(baseline, R"("type":"text")");
    for (int i = 0; i < runs; ++i) {
        ours_seconds.push_back(seconds_to(ours, R"("type":"text")"));
        baseline_seconds.push_back(seconds_to(baseline, R"("type":"text")"));
    }
    report(name, median(ours_seconds) * 1000, median(baseline_seconds) * 1000, "ms");
}

} // namespace qlm::bench
