#include "server/middleware/change_tracking.hpp"

#include <gtest/gtest.h>

namespace qlm::server::middleware::change_tracking_test {
namespace {

struct Outcome {
    int bumps = 0;
    int nudges = 0;
};

Outcome run(char const* method, char const* path, std::uint16_t status)
{
    Outcome outcome;
    ChangeTracking const layer(
        [&] { ++outcome.bumps; }, [&]() -> std::function<void()> { return [&] { ++outcome.nudges; }; });
    http::Request request {.method = method, .path = path};
    auto response = layer.handle(request, [&](http::Request&) { return http::Response::empty(status); });
    EXPECT_EQ(response.status, status) << "the answer passes unchanged";
    return outcome;
}

TEST(ChangeTracking, WhatCountsAndWhatAsksForSync)
{
    struct Case {
        char const* method;
        char const* path;
        std::uint16_t status;
        int bumps;
        int nudges;
    };
    Case const cases[] = {
        {"POST", "/api/sessions", 200, 1, 1},
        {"POST", "/api/sessions/s1/send", 200, 1, 1},
        {"POST", "/api/agents/import-team", 200, 1, 1},
        {"POST", "/api/agents/a/projects/p/delete", 204, 1, 1},
        {"POST", "/api/trash/t1/restore", 200, 1, 1},
        {"DELETE", "/api/sessionsx", 200, 1, 1},
        {"POST", "/api/account/login", 200, 1, 0},
        {"PUT", "/api/agents/a", 299, 1, 1},
        {"POST", "/api/sessions", 400, 0, 0},
        {"POST", "/api/sessions", 401, 0, 0},
        {"POST", "/api/sessions", 300, 0, 0},
        {"GET", "/api/sessions", 200, 0, 0},
        {"HEAD", "/api/sessions", 200, 0, 0},
        {"OPTIONS", "/api/sessions", 200, 0, 0},
        {"POST", "/api/sync/now", 200, 0, 0},
        {"PUT", "/api/sync/peers/x", 200, 0, 0},
        {"POST", "/api/auth/keys", 200, 0, 0},
        {"POST", "/api/hooks/x", 200, 0, 0},
        {"POST", "/api/via/laptop/api/sessions", 200, 0, 0},
        {"POST", "/api/serve/v1/chat/completions", 200, 0, 0},
        {"POST", "/api/media/try", 200, 0, 0},
        {"POST", "/api/media/make", 200, 0, 0},
        {"POST", "/api/phone/events", 200, 0, 0},
        {"POST", "/api/changes", 200, 0, 0},
        {"POST", "/api/providers/p1/test", 200, 0, 0},
        {"POST", "/api/sessions/s1/live", 200, 0, 0},
        {"POST", "/app.js", 200, 0, 0},
        {"PATCH", "/api/secrets", 200, 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.status));
        auto outcome = run(c.method, c.path, c.status);
        EXPECT_EQ(outcome.bumps, c.bumps);
        EXPECT_EQ(outcome.nudges, c.nudges);
    }
}

TEST(ChangeTracking, TheNudgeIsTakenBeforeTheHandlerRuns)
{
    int current_engine = 1;
    int nudged_for = 0;
    ChangeTracking const layer([] {},
        [&]() -> std::function<void()> {
            return [&nudged_for, engine = current_engine] { nudged_for = engine; };
        });
    http::Request request {.method = "POST", .path = "/api/sessions"};
    layer.handle(request, [&](http::Request&) {
        current_engine = 2; // an account switch while the request runs
        return http::Response::empty(200);
    });
    EXPECT_EQ(nudged_for, 1);
}

} // namespace
} // namespace qlm::server::middleware::change_tracking_test
