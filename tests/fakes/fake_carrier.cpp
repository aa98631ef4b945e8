/*
 * Installs canned routes on the HTTP server member and reads call actions back from that server's
 * own request record, so there is no second list to keep in step.
 */
#include "tests/fakes/fake_carrier.hpp"

#include <atomic>
#include <fmt/format.h>
#include <memory>

namespace qlm::fakes {

namespace {

FakeHeaders carrier_json()
{
    return {{"content-type", "application/json"}};
}

} // namespace

FakeCarrier::FakeCarrier()
{
    // The handlers run after this constructor has returned, so they share ownership of the
    // counters; the increment comes before the formatting, so ids start at call-1 and msg-1.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto messages = std::make_shared<std::atomic<int>>(0);
    std::string const base = BASE;
    m_server.on("POST", base + "/calls").handle([calls](RecordedRequest const&) {
        return FakeReply {200, fmt::format(R"({{"data":{{"call_control_id":"call-{}"}}}})", ++*calls), carrier_json()};
    });
    m_server.on_prefix("POST", base + "/calls/").reply(204);
    m_server.on("POST", base + "/messages").handle([messages](RecordedRequest const&) {
        return FakeReply {200, fmt::format(R"({{"data":{{"id":"msg-{}"}}}})", ++*messages), carrier_json()};
    });
    m_server.on("POST", base + "/refused-401").reply(401, R"({"message":"no"})", carrier_json());
    m_server.on("POST", base + "/refused-422")
        .reply(422, fmt::format(R"({{"errors":[{{"code":"10001","detail":"{}"}}]}})", DETAIL), carrier_json());
    m_server.on("POST", base + "/not-json").reply(200, "<html>fine</html>");
    m_server.on("POST", base + "/held").never_answer();
}

std::vector<CarrierAction> FakeCarrier::actions() const
{
    std::vector<CarrierAction> out;
    std::string const prefix = std::string(BASE) + "/calls/";
    for (auto const& request : m_server.requests()) {
        if (!request.path.starts_with(prefix))
            continue;
        auto const rest = request.path.substr(prefix.size());
        auto const marker = rest.find("/actions/");
        if (marker == std::string::npos)
            continue;
        // For /v2/calls/call-1/actions/answer, rest is call-1/actions/answer and marker is 6; the
        // 9 is the length of /actions/, so the action starts at 15 and reads answer.
        out.push_back({rest.substr(0, marker), rest.substr(marker + 9), request.body});
    }
    return out;
}

} // namespace qlm::fakes
