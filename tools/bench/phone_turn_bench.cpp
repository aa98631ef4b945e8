/*
 * Times one transcribed sentence of a phone call going through `phone::handle_event` against the
 * same sentence given straight to `engine::answer`, and reports the best run of each in
 * milliseconds. Both sides share one engine and one fake model service but write to separate
 * chats, so neither adds to the other's history. A stored entry ties the call to its chat and has
 * to exist before the first event. Errors in the timed parts only set a flag, which is read
 * together with the fake carrier's action count before anything is reported.
 */
#include "core/engine/engine.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/phone/phone.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_carrier.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/scratch.hpp"
#include "tools/bench/bench.hpp"

#include <cstdio>
#include <cstdlib>

using namespace qlm;

int main(int argc, char** argv)
{
    if (!bench::selected("phone-turn", argc, argv))
        return 0;
    // Also the number of carrier actions expected at the end, one for each phone turn.
    constexpr int RUNS = 15;
    fakes::FakeHttpServer model;
    // 20 ms to the first piece, then the rest of the reply.
    model.on("POST", "/v1/chat/completions")
        .stream(200,
            {fakes::openai_chunk(json::Object {{"content", "Sure, a table for two "}}),
                fakes::openai_chunk(json::Object {{"content", "at eight."}}) + fakes::openai_chunk(json::Object {}, "stop")
                    + "data: [DONE]\n\n"},
            std::chrono::milliseconds(20), {{"content-type", "text/event-stream"}});
    // Has to be running before its address is put in the environment, which is done before the
    // engine is created.
    fakes::FakeCarrier carrier;
    ::setenv("ZK_TELNYX_BASE", carrier.base().c_str(), 1);
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::put(dir.path() / "config.toml",
        "[node]\nid = \"n\"\nname = \"N\"\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
        "\"openai_compat\"\nbase_url = \""
            + model.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"desk\"]\n[phone]\napi_secret = \"k\"\n");
    auto engine = engine::create(paths);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().full_text().c_str());
        return 1;
    }
    config::AgentSpec spec;
    spec.name = "Desk";
    spec.default_model = "fake/desk";
    if (!agents::save_spec(paths, "desk", spec))
        return 1;
    auto phone_chat = engine::new_chat(**engine, "desk", std::nullopt, std::nullopt, std::nullopt);
    auto direct_chat = engine::new_chat(**engine, "desk", std::nullopt, std::nullopt, std::nullopt);
    // The key ends in the call's id, the same `b` that is passed to `handle_event`.
    if (!phone_chat || !direct_chat || !store::kv_set((*engine)->store, "phone.call.b", phone_chat->id))
        return 1;
    // The quiet time is the caller's silence, not the line's work: it is left out.
    phone::set_timing({.monotonic = {}, .now = {}, .sleep = [](std::chrono::nanoseconds) {},
        .carrier_limit = std::chrono::milliseconds(30'000)});
    // Parsed once, outside the timed part. The transcript is the same text the baseline sends.
    auto const payload = *json::parse(R"({"transcription_data":{"transcript":"a table for two"}})");
    bool failed = false;
    double const ours = bench::best_seconds(RUNS, [&] {
        // After one failure the `||` skips the remaining calls, which makes those runs almost
        // free. The best time is then meaningless, so `failed` must be checked before the report.
        failed = failed || !phone::handle_event(*engine, "call.transcription", "b", payload);
    });
    double const baseline = bench::best_seconds(RUNS, [&] {
        auto events = engine::answer(*engine, direct_chat->id, "a table for two", {});
        if (!events) {
            failed = true;
            return;
        }
        // Reads until the stream closes, so the baseline covers the complete reply.
        while (events->recv()) {
        }
    });
    if (failed || carrier.actions().size() != static_cast<std::size_t>(RUNS)) {
        std::fprintf(stderr, "a phone turn failed\n");
        return 1;
    }
    bench::report("phone-turn", ours * 1000, baseline * 1000, "ms");
    return 0;
}
