#pragma once

#include "core/json/json_value.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The RO Zezozo's side of the office line on 127.0.0.1: /line/desktop.jpg answers the status the
// test sets; /line/hello answers 403 without the right X-Line-Key (when the test set one) and
// announces caps.files_root; /line/inbox hands out the asks the test queued, holding the request up
// to its `wait` seconds (at most `hold`) while there are none; /line/reply records each body and
// can fail or never answer.
//
//     FakeRoZezozo office;
//     office.ask(json::Object {{"id", 1}, {"text", "Hello"}});
//     ... OfficeConfig.address = office.url() ...
//     office.wait_until([](auto const& office) { return office.replies().size() == 1; });
namespace qlm::fakes {

class FakeRoZezozo {
public:
    FakeRoZezozo();
    explicit FakeRoZezozo(FakeHttpServer::Reach reach);
    FakeRoZezozo(FakeRoZezozo const&) = delete;
    FakeRoZezozo& operator=(FakeRoZezozo const&) = delete;
    ~FakeRoZezozo();

    std::string url() const { return m_server.url(); }
    unsigned short port() const { return m_server.port(); }

    void set_desktop_status(int status);
    // None: every hello is taken.
    void set_key(std::optional<std::string> key);
    // A status answered to every hello instead of the usual ones; 0 goes back to them.
    void set_hello_status(int status);
    void set_inbox_status(int status);
    void set_files_root(std::optional<std::string> folder);
    // The longest an inbox request is held while no ask waits.
    void set_hold(std::chrono::milliseconds hold);
    void ask(json::Value ask);
    // The next `count` replies answer 500.
    void fail_replies(int count);
    // Replies are read and never answered until this is set false again.
    void hang_replies(bool hang);

    // Every reply body received, failed ones included, in order.
    std::vector<json::Value> replies() const;
    // Waits (a minute at most) on the office's own signal until this many replies have come.
    bool wait_replies(std::size_t count) const;
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    // The requests to this path (without the query), in order.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t accepted_connections() const { return m_server.accepted_connections(); }
    bool wait_for_closed_connections(std::size_t count) const
    {
        return m_server.wait_for_closed_connections(count, std::chrono::minutes(1));
    }
    // Polls (a minute at most) until `done` holds for the office.
    bool wait_until(std::function<bool(FakeRoZezozo const& office)> const& done) const;

private:
    struct State;
    void install();
    // Changes the state under its lock and wakes whoever waits on it.
    void change(std::function<void(State& state)> const& edit);

    std::shared_ptr<State> m_state;
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
