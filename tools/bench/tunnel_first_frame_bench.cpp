// tunnel-first-frame: three nodes signed in to one account of the fake account service; two labs
// hold a chat each, their fake model service taking 500 ms to its first piece. The time from a send
// on the desk to the reply's first text frame when the lab is reached through the tunnel (the
// account lists it without an address), against the same send to the lab reached directly.

#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tools/bench/account_nodes.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace qlm;
    namespace stdfs = std::filesystem;
    if (!bench::selected("tunnel-first-frame", argc, argv))
        return 0;
    // Each tunnelled send waits half a second for the model, so fewer runs than the direct bench.
    int const runs = 9;
    fakes::FakeAccountService service;
    service.hide_addresses("far");
    fakes::FakeHttpServer provider;
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {bench::reply_piece("Hello"), bench::reply_piece(" there") + "data: [DONE]\n\n"},
            std::chrono::milliseconds(500));
    auto const model = fmt::format(
        "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n",
        provider.url("/v1"));

    qlm::bench::Scratch const root_folder("qlm-bench-tunnel");
    auto const& root = root_folder.path();
    auto near = bench::start_node(root / "near", "near", model);
    auto far = bench::start_node(root / "far", "far", model);
    auto desk = bench::start_node(root / "desk", "desk", "");
    bench::sign_in(root / "near", near->port(), service.base_url());
    bench::sign_in(root / "far", far->port(), service.base_url());
    bench::sign_in(root / "desk", desk->port(), service.base_url());
    auto const desk_base = fmt::format("http://127.0.0.1:{}", desk->port());

    auto const send_to = [&](std::string const& lab) {
        auto created = QLM_MUST(http::send(bench::json_post(
            desk_base + "/api/sessions", fmt::format(R"({{"agent":"assistant","model":"@{}/fake/m"}})", lab))));
        auto const chat = std::string(*QLM_MUST(json::parse(created.body))["id"].as_string());
        return bench::json_post(desk_base + "/api/sessions/" + chat + "/send", R"({"text":"Hi"})");
    };
    auto const tunnelled = send_to("far");
    auto const direct = send_to("near");
    bench::report_first_frames("tunnel-first-frame", tunnelled, direct, runs);
    desk.reset();
    far.reset();
    near.reset();
    return 0;
}
