// office-ask: from the moment the fake RO Zezozo answers its inbox with an ask to the moment the
// reply is posted back, against the same turn started directly with engine::start_turn; the model
// service takes 20 ms to its first piece either way.

#include "bench.hpp"

#include "core/agents/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/office/office.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_ro_zezozo.hpp"
#include "tests/support/scratch.hpp"

#include <cstdio>
#include <thread>

namespace {

using namespace qlm;
using namespace std::chrono_literals;

// Counted runs. Both loops go from 0 to RUNS inclusive and drop turn 0, so 16 turns are made and
// 15 are kept.
constexpr int RUNS = 15;

// One server-sent event holding a single choice; the blank line at the end closes the event.
// `finish_reason` is left out altogether unless `finish` is given, so a text piece carries no such
// field.
std::string chunk(json::Value delta, std::optional<std::string> finish = {})
{
    json::Object choice {{"delta", std::move(delta)}, {"index", 0}};
    if (finish)
        choice.insert_or_assign("finish_reason", *finish);
    return "data: " + json::to_string(json::Value(json::Object {{"choices", json::Array {std::move(choice)}}}))
        + "\n\n";
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("office-ask", argc, argv))
        return 0;
    // The fakes and the folder are declared before the engine and so are destroyed after it, which
    // keeps the addresses and files in the config valid for as long as the engine lives.
    fakes::FakeHttpServer model;
    model.on("POST", "/v1/chat/completions")
        .stream(200,
            {chunk(json::Object {{"content", "It is noon."}}) + chunk(json::Object {}, "stop") + "data: [DONE]\n\n"},
            20ms, {{"content-type", "text/event-stream"}});
    fakes::FakeRoZezozo office;
    test_support::TempDir dir;
    test_support::put(dir.path() / "config.toml",
        "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[office]\naddress = \"" + office.url()
            + "\"\nenabled = true\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"" + model.url("/v1")
            + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
    config::DataPaths paths {dir.path(), dir.path()};
    auto engine = engine::create(paths);
    if (!engine) {
        std::fprintf(stderr, "office-ask: %s\n", engine.error().full_text().c_str());
        return 1;
    }
    config::AgentSpec spec;
    spec.name = "Desk";
    spec.office = "Front Desk";
    spec.default_model = "fake/m";
    // `fake/m` joins the `[providers.fake]` table and the model `m` of the config above. The agent
    // is saved before the loop starts, so it is there for the first ask.
    if (!agents::save_spec(paths, "desk", spec, "You work at the front desk.")) {
        std::fprintf(stderr, "office-ask: the agent could not be saved\n");
        return 1;
    }

    // The loop gets its own thread because this one plays the office. From here to the join there
    // must be no return: destroying a thread that is still joinable ends the program, so failures
    // below only break out of their loops.
    std::thread loop([&] { office::line_loop(*engine, {}); });
    std::vector<double> ours;
    // The first ask makes the chat and the connections; it is not counted.
    for (int i = 0; i <= RUNS; ++i) {
        auto start = std::chrono::steady_clock::now();
        office.ask(json::Object {{"id", i}, {"text", "What time is it?"}});
        // The count covers all replies since the start, not just this ask: ask 0 waits for 1
        // reply, ask 15 for 16.
        if (!office.wait_replies(static_cast<std::size_t>(i) + 1)) {
            std::fprintf(stderr, "office-ask: no reply\n");
            break;
        }
        if (i > 0)
            ours.push_back(seconds_since(start));
    }
    // The join further down returns only once `line_loop` has returned, and no other call here
    // tells the loop to stop.
    engine::retire(**engine);

    auto chat = engine::new_chat(**engine, "desk", std::nullopt, std::nullopt, std::nullopt);
    std::vector<double> baseline;
    // A chat that could not be made skips the loop and leaves `baseline` empty, so that failure is
    // handled after the join.
    for (int i = 0; chat && i <= RUNS; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto events = engine::start_turn(*engine, chat->id, "What time is it?\n(The owner is in the office; nobody else is near.)", {});
        if (!events)
            break;
        // Drained to the end of the stream, so the time covers the whole turn and not just its
        // start.
        while (events->recv()) {
        }
        if (i > 0)
            baseline.push_back(seconds_since(start));
    }
    loop.join();
    // A list is empty when its loop stopped before turn 1 was finished; there is then no median to
    // report.
    if (ours.empty() || baseline.empty())
        return 1;
    bench::report("office-ask", bench::median(ours), bench::median(baseline), "s");
    return 0;
}
