// signin-time: POST /api/account/login through a running node, signed in to the fake account
// service (the account's folder is already current, so no switch), against the two PBKDF2
// derivations of the password alone in this process. Target: at most 1.3.

#include "core/account/account.hpp"
#include "core/http/http_client.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/first_frame.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int RUNS = 7;
constexpr char PASSWORD[] = "a bench password";

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("signin-time", argc, argv))
        return 0;
    fakes::FakeAccountService service;
    qlm::bench::Scratch const root_folder("qlm-bench-signin");
    auto const& root = root_folder.path();
    bench::put(root / "accounts" / "guest" / "config.toml",
        fmt::format(
            "[node]\nid = \"bench-node\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "[sync]\nenabled = false\n[account]\nservice_url = \"{}\"\n",
            service.base_url()));
    bench::put(root / "logs", "");
    double ours = 0;
    {
        bench::Child node(bench::node_options(root), bench::node_ready());
        node.wait_ready();
        auto const login = [&] {
            auto answer = QLM_MUST(
                http::send(bench::json_post(fmt::format("http://127.0.0.1:{}/api/account/login", node.port()),
                    fmt::format(R"({{"email":"a@example.org","password":"{}"}})", PASSWORD))));
            if (answer.status != 200) {
                std::fprintf(stderr, "login answered %d: %s\n", answer.status, answer.body.c_str());
                std::exit(1);
            }
        };
        // The first sign-in makes the starter agent and records the account; later ones only sign in.
        login();
        ours = bench::best_seconds(RUNS, login);
    }
    double const baseline = bench::best_seconds(RUNS, [] {
        auto wrap = account::derive_key(PASSWORD, "acc-1", account::KeyPurpose::Wrap);
        auto backup = account::derive_key(PASSWORD, "acc-1", account::KeyPurpose::Backup);
        if (wrap == backup)
            std::exit(1);
    });
    bench::report("signin-time", ours, baseline, "s");
    return 0;
}
