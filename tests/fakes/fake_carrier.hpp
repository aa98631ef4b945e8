#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <string>
#include <vector>

// The phone carrier's call-control API on 127.0.0.1, reached through ZK_TELNYX_BASE = base():
// POST /calls answers {"data": {"call_control_id": "call-N"}}, every call action 204 with no body,
// POST /messages {"data": {"id": "msg-N"}}; and, for the error cases, /refused-401 (401 without
// "errors"), /refused-422 (422 with a detail), /not-json (200 with a body that is not JSON) and
// /held (never answered). Every request is recorded with its headers and body.
namespace qlm::fakes {

struct CarrierAction {
    // The call id's path segment as sent, still percent-encoded.
    std::string call_segment;
    std::string action;
    std::string body;
};

class FakeCarrier {
public:
    FakeCarrier();

    std::string base() const { return m_server.url(BASE); }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    // The call actions in the order received.
    std::vector<CarrierAction> actions() const;
    bool wait_for_requests(std::size_t count) const { return m_server.wait_for_requests(count); }
    FakeHttpServer& server() { return m_server; }

    static constexpr char BASE[] = "/v2";
    static constexpr char DETAIL[] = "The destination number is not valid.";

private:
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
