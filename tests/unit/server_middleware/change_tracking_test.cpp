#include "server/middleware/change_tracking.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::server::middleware::change_tracking_test {
namespace {

struct Outcome {
    int bumps = 0;
    int nudges = 0;
    std::string asked_for;
};

// A call through a path whose route has these rules, answered with that status.
Outcome run(char const* method, Changes changes, std::uint16_t status, char const* path = "/api/x")
{
    Outcome outcome;
    ChangeTracking const layer([&] { ++outcome.bumps; },
        [&]() -> std::function<void()> { return [&] { ++outcome.nudges; }; },
        [&](std::string_view asked) {
            outcome.asked_for = asked;
            return changes;
        });
    http::Request request {.method = method, .path = path};
    auto response = layer.handle(request, [&](http::Request&) { return http::Response::empty(status); });
    EXPECT_EQ(response.status, status) << "the answer passes unchanged";
    return outcome;
}

TEST(ChangeTracking, WhatCountsAndWhatAsksForSync)
{
    using enum Changes;
    struct Case {
        char const* method;
        Changes changes;
        std::uint16_t status;
        int bumps;
        int nudges;
    };
    Case const cases[] = {
        {"POST", Syncs, 200, 1, 1},
        {"PUT", Syncs, 299, 1, 1},
        {"DELETE", Syncs, 204, 1, 1},
        {"POST", Counts, 200, 1, 0},
        {"PATCH", Counts, 200, 1, 0},
        {"POST", Quiet, 200, 0, 0},
        {"POST", Syncs, 400, 0, 0},
        {"POST", Syncs, 401, 0, 0},
        {"POST", Syncs, 300, 0, 0},
        {"POST", Counts, 199, 0, 0},
        {"GET", Syncs, 200, 0, 0},
        {"HEAD", Syncs, 200, 0, 0},
        {"OPTIONS", Counts, 200, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(static_cast<int>(c.changes)) + " "
            + std::to_string(c.status));
        auto outcome = run(c.method, c.changes, c.status);
        EXPECT_EQ(outcome.bumps, c.bumps);
        EXPECT_EQ(outcome.nudges, c.nudges);
    }
}

TEST(ChangeTracking, TheRuleIsAskedOfThePath)
{
    EXPECT_EQ(run("POST", Changes::Counts, 200, "/api/sessions").asked_for, "/api/sessions");
    EXPECT_EQ(run("POST", Changes::Counts, 200, "").asked_for, "/");
    EXPECT_EQ(run("GET", Changes::Counts, 200, "/api/sessions").asked_for, "") << "reads never ask";
}

TEST(ChangeTracking, TheNudgeIsTakenBeforeTheHandlerRuns)
{
    int current_engine = 1;
    int nudged_for = 0;
    ChangeTracking const layer([] {},
        [&]() -> std::function<void()> {
            return [&nudged_for, engine = current_engine] { nudged_for = engine; };
        },
        [](std::string_view) { return Changes::Syncs; });
    http::Request request {.method = "POST", .path = "/api/sessions"};
    layer.handle(request, [&](http::Request&) {
        current_engine = 2; // an account switch while the request runs
        return http::Response::empty(200);
    });
    EXPECT_EQ(nudged_for, 1);
}

} // namespace
} // namespace qlm::server::middleware::change_tracking_test
