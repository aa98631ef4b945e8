// chat-read-memory-100k: the node's resident memory settled (two readings 5 s apart agree) after it
//                        answered GET /api/sessions/:id/messages twice for a chat of 100,000
//                        messages, against its own settled before the first plus 32 MiB: what large
//                        work may leave behind. A ratio of 1 or less is within it.
// chat-read-peak-again-100k: the node's peak during the second answer against its peak during the
//                        first: a repeated read takes no more than the first.
#include "core/http/http_client.hpp"
#include "core/store/store.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr int MESSAGES = 100'000;
constexpr double LEFT_AFTER_KIB = 32 * 1024;

[[noreturn]] void die(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void fill(stdfs::path const& database)
{
    auto store = qlm::store::open(database, "node-reading");
    if (!store)
        die("cannot open the store: " + store.error().message());
    std::vector<qlm::records::SessionRow> const chats {{"chat-long", "maya", std::nullopt, "A long chat",
        "anthropic", "claude", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "node-reading"}};
    std::vector<qlm::records::MessageRow> messages;
    for (int n = 0; n < MESSAGES; ++n) {
        messages.push_back({"m-" + std::to_string(n), "chat-long", n % 2 ? "assistant" : "user",
            "A message of a long chat, long enough to be a sentence or two of a real chat. "
                + std::to_string(n),
            std::nullopt, "text", std::nullopt,
            fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:06}Z", n / 3600 % 24, n / 60 % 60, n % 60, n),
            "node-reading"});
    }
    if (!qlm::store::apply_sync_batch(*store, chats, messages, {}))
        die("cannot fill the store");
}

// The answer's length; the peak resident memory while it was made is read afterwards.
std::size_t read_chat(int pid, std::string const& base)
{
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    qlm::http::Request request {.url = base + "/api/sessions/chat-long/messages"};
    request.options.total_timeout = std::chrono::minutes(2);
    auto const answer = qlm::http::send(request);
    if (!answer || answer->status != 200)
        die("the messages were not answered: "
            + (answer ? answer->body.substr(0, 200) : answer.error().message()));
    return answer->body.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("chat-read-memory-100k", argc, argv)
        && !qlm::bench::selected("chat-read-peak-again-100k", argc, argv))
        return 0;
    qlm::bench::Scratch const root_folder("qlm-bench-chat-read");
    auto const& root = root_folder.path();
    auto const account = root / "accounts" / "guest";
    qlm::bench::put(account / "config.toml",
        "[node]\nid = \"node-reading\"\nname = \"Reading\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
        "require_auth = false\n[sync]\nenabled = true\ninterval_secs = 3600\n");
    qlm::bench::put(root / "logs", "a file where the log folder would go\n");
    fill(account / "koltrane.db");
    {
        qlm::bench::Child node(qlm::bench::node_options(root), qlm::bench::node_ready());
        node.wait_ready();
        auto const base = fmt::format("http://127.0.0.1:{}", node.port());
        qlm::bench::make_first_rounds(node.port());
        double const idle = qlm::bench::settled_kib({node.pid()})[0];
        auto const length = read_chat(node.pid(), base);
        double const first_peak = qlm::bench::status_kib(node.pid(), "VmHWM");
        if (read_chat(node.pid(), base) != length)
            die("the two answers differ in length");
        double const second_peak = qlm::bench::status_kib(node.pid(), "VmHWM");
        double const after = qlm::bench::settled_kib({node.pid()})[0];
        qlm::bench::report("chat-read-memory-100k", after, idle + LEFT_AFTER_KIB, "kB");
        qlm::bench::report("chat-read-peak-again-100k", second_peak, first_peak, "kB");
    }
    return 0;
}
