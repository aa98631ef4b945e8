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
#include "tools/bench/account_nodes.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int RUNS = 25;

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

    qlm::bench::Scratch const root_folder("qlm-bench-relay");
    auto const& root = root_folder.path();
    auto lab = bench::start_node(root / "lab", "lab",
        fmt::format(
            "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"cloud\"\nmodels = "
            "[\"m\"]\n",
            provider.url("/v1")));
    auto desk = bench::start_node(root / "desk", "desk", "");
    bench::sign_in(root / "lab", lab->port(), service.base_url());
    bench::sign_in(root / "desk", desk->port(), service.base_url());
    auto const lab_base = fmt::format("http://127.0.0.1:{}", lab->port());
    auto const desk_base = fmt::format("http://127.0.0.1:{}", desk->port());

    auto created = QLM_MUST(http::send(
        bench::json_post(desk_base + "/api/sessions", R"({"agent":"assistant","model":"@lab/fake/m"})")));
    auto const chat = std::string(*QLM_MUST(json::parse(created.body))["id"].as_string());

    auto const relayed = bench::json_post(desk_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    auto const there = bench::json_post(lab_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    bench::report_first_frames("relay-first-frame", relayed, there, RUNS);
    desk.reset();
    lab.reset();
    return 0;
}
