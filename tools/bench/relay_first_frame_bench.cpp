// relay-first-frame: two nodes signed in to one account of the fake account service; a chat lives
// on the lab, whose fake model service takes 20 ms to its first piece. The time from a send on the
// desk (relayed to the lab directly on 127.0.0.1) to the reply's first text frame, against the same
// send made on the lab itself.

#include "core/account/account.hpp"
#include "core/engine/engine.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int RUNS = 25;

std::unique_ptr<bench::Child> start_node(
    stdfs::path const& root, std::string const& id, std::string const& more)
{
    bench::put(root / "accounts" / "guest" / "config.toml",
        fmt::format("[node]\nid = \"{}\"\nname = \"{}\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "[media]\ndefaults_fixed = true\n{}",
            id, id, more));
    bench::put(root / "logs", "");
    auto child = std::make_unique<bench::Child>(
        bench::node_options(root), bench::node_ready());
    child->wait_ready();
    return child;
}

// What the sign-in routes do, on the running node's folder; then the node reads its settings again.
void sign_in(stdfs::path const& root, int port, std::string const& service_url)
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
    QLM_MUST(http::send(bench::json_post(fmt::format("http://127.0.0.1:{}/api/reload", port), "{}")));
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("relay-first-frame", argc, argv))
        return 0;
    fakes::FakeAccountService service;
    fakes::FakeHttpServer provider;
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {bench::reply_piece("Hello"), bench::reply_piece(" there") + "data: [DONE]\n\n"},
            bench::FIRST_PIECE_AFTER);

    auto const root = stdfs::temp_directory_path() / ("qlm-bench-relay-" + std::to_string(::getpid()));
    auto lab = start_node(root / "lab", "lab",
        fmt::format(
            "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"cloud\"\nmodels = "
            "[\"m\"]\n",
            provider.url("/v1")));
    auto desk = start_node(root / "desk", "desk", "");
    sign_in(root / "lab", lab->port(), service.base_url());
    sign_in(root / "desk", desk->port(), service.base_url());
    auto const lab_base = fmt::format("http://127.0.0.1:{}", lab->port());
    auto const desk_base = fmt::format("http://127.0.0.1:{}", desk->port());

    auto created = QLM_MUST(http::send(
        bench::json_post(desk_base + "/api/sessions", R"({"agent":"assistant","model":"@lab/fake/m"})")));
    auto const chat = std::string(*QLM_MUST(json::parse(created.body))["id"].as_string());

    auto const relayed = bench::json_post(desk_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    auto const there = bench::json_post(lab_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    std::vector<double> ours;
    std::vector<double> baseline;
    // One of each first, so that neither pays for its first connection in the count.
    bench::seconds_to(relayed, R"("type":"text")");
    bench::seconds_to(there, R"("type":"text")");
    for (int i = 0; i < RUNS; ++i) {
        ours.push_back(bench::seconds_to(relayed, R"("type":"text")"));
        baseline.push_back(bench::seconds_to(there, R"("type":"text")"));
    }
    bench::report("relay-first-frame", bench::median(ours) * 1000, bench::median(baseline) * 1000, "ms");
    desk.reset();
    lab.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
    return 0;
}
