/*
 * Plays a service that a client greets, polls for asks and sends replies to. Handlers and test
 * methods share one state guarded by a mutex, with one condition variable that signals its
 * changes. The inbox is a long poll: it sleeps until the test adds an ask, the time runs out or
 * the fake closes. Replies are recorded on arrival and may then be held or failed, as the setters
 * say. The setters go through `change`, which edits under the lock and wakes the sleepers.
 */
#include "tests/fakes/fake_ro_zezozo.hpp"

#include "core/json/json.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qlm::fakes {

namespace {

FakeHeaders office_json()
{
    return {{"content-type", "application/json"}};
}

} // namespace

// Handlers hold this by shared pointer, apart from the fake object. `closing` ends all the sleeps
// on `changed`.
struct FakeRoZezozo::State {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    bool closing = false;
    int desktop_status = 403;
    // Without a key set, every request passes the check.
    std::optional<std::string> key;
    // 0 means the normal greeting; any other value is sent as the status, before the key is looked
    // at.
    int hello_status = 0;
    int inbox_status = 200;
    std::optional<std::string> files_root;
    // The longest an inbox poll may sleep, however long the client asks for.
    std::chrono::milliseconds hold {std::chrono::seconds(20)};
    std::deque<json::Value> asks;
    int failing_replies = 0;
    bool hanging = false;
    std::vector<json::Value> replies;

    // Call with the mutex held. Once a key is set, a request without the header fails, since a
    // missing value is unequal to any string.
    bool key_ok(RecordedRequest const& request) const
    {
        return !key || request.header("X-Line-Key") == *key;
    }
};

FakeRoZezozo::FakeRoZezozo()
    : m_state(std::make_shared<State>())
{
    install();
}

FakeRoZezozo::FakeRoZezozo(FakeHttpServer::Reach reach)
    : m_state(std::make_shared<State>())
    , m_server(reach)
{
    install();
}

// This body runs before the members are destroyed, so sleeping handlers are woken while the state
// and server still exist. Without it a hanging reply would have nothing left to wake it. The flag
// is set under the lock so that a handler about to sleep cannot miss it.
FakeRoZezozo::~FakeRoZezozo()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
    }
    m_state->changed.notify_all();
}

void FakeRoZezozo::install()
{
    auto state = m_state;
    m_server.on("GET", "/line/desktop.jpg").handle([state](RecordedRequest const&) {
        std::lock_guard lock(state->mutex);
        return FakeReply {state->desktop_status, "jpeg", {{"content-type", "image/jpeg"}}};
    });
    m_server.on("POST", "/line/hello").handle([state](RecordedRequest const& request) {
        std::lock_guard lock(state->mutex);
        if (state->hello_status != 0)
            return FakeReply {state->hello_status, "{}", office_json()};
        if (!state->key_ok(request))
            return FakeReply {403, R"({"error":"key"})", office_json()};
        json::Object caps;
        if (state->files_root)
            caps.insert_or_assign("files_root", *state->files_root);
        return FakeReply {200, json::to_string(json::Value(json::Object {{"caps", std::move(caps)}})), office_json()};
    });
    m_server.on_prefix("GET", "/line/inbox").handle([state](RecordedRequest const& request) {
        std::unique_lock lock(state->mutex);
        if (state->inbox_status != 200)
            return FakeReply {state->inbox_status, "{}", office_json()};
        if (!state->key_ok(request))
            return FakeReply {403, "{}", office_json()};
        // In seconds; without the parameter the poll answers at once. The shorter time wins:
        // wait=30 under the default hold sleeps 20 seconds at most, wait=5 sleeps 5.
        auto wait = std::chrono::seconds(std::stoi(query_value(request.path, "wait").value_or("0")));
        auto limit = std::min<std::chrono::milliseconds>(wait, state->hold);
        // The mutex is released during the sleep, which is what lets `ask` get in. A timeout is no
        // error: the answer is 200 with an empty list.
        state->changed.wait_for(lock, limit, [&] { return state->closing || !state->asks.empty(); });
        json::Array asks;
        // All waiting asks leave with this answer, so each is handed to one poll only.
        while (!state->asks.empty()) {
            asks.push_back(std::move(state->asks.front()));
            state->asks.pop_front();
        }
        return FakeReply {200, json::to_string(json::Value(json::Object {{"asks", std::move(asks)}})), office_json()};
    });
    m_server.on("POST", "/line/reply").handle([state](RecordedRequest const& request) {
        std::unique_lock lock(state->mutex);
        // Recorded before any hang or failure, so a reply that is answered 500 and sent again
        // counts twice. A body that does not parse is kept as a JSON string of its raw text.
        state->replies.push_back(json::parse(request.body).value_or(json::Value(request.body)));
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->closing || !state->hanging; });
        // Counts down once per reply, after any hang: `fail_replies(2)` gives two 500s, then 200.
        if (state->failing_replies > 0) {
            --state->failing_replies;
            return FakeReply {500, "{}", office_json()};
        }
        return FakeReply {200, "{}", office_json()};
    });
}

// `edit` runs with the mutex held and must not call methods of the fake that lock it again, as the
// mutex is not recursive.
void FakeRoZezozo::change(std::function<void(State& state)> const& edit)
{
    {
        std::lock_guard lock(m_state->mutex);
        edit(*m_state);
    }
    m_state->changed.notify_all();
}

void FakeRoZezozo::set_desktop_status(int status)
{
    change([&](State& state) { state.desktop_status = status; });
}

void FakeRoZezozo::set_key(std::optional<std::string> key)
{
    change([&](State& state) { state.key = std::move(key); });
}

void FakeRoZezozo::set_hello_status(int status)
{
    change([&](State& state) { state.hello_status = status; });
}

void FakeRoZezozo::set_inbox_status(int status)
{
    change([&](State& state) { state.inbox_status = status; });
}

void FakeRoZezozo::set_files_root(std::optional<std::string> folder)
{
    change([&](State& state) { state.files_root = std::move(folder); });
}

void FakeRoZezozo::set_hold(std::chrono::milliseconds hold)
{
    // A poll already asleep keeps the limit it worked out at its start; the new hold applies from
    // the next one.
    change([&](State& state) { state.hold = hold; });
}

void FakeRoZezozo::ask(json::Value ask)
{
    change([&](State& state) { state.asks.push_back(std::move(ask)); });
}

void FakeRoZezozo::fail_replies(int count)
{
    change([&](State& state) { state.failing_replies = count; });
}

void FakeRoZezozo::hang_replies(bool hang)
{
    // Setting false lets go every reply now hanging, through the wake-up in `change`.
    change([&](State& state) { state.hanging = hang; });
}

std::vector<json::Value> FakeRoZezozo::replies() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->replies;
}

// `count` is the total since construction, as replies are not cleared. Gives false if a minute
// passes first.
bool FakeRoZezozo::wait_replies(std::size_t count) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(
        lock, std::chrono::minutes(1), [&] { return m_state->replies.size() >= count; });
}

std::vector<RecordedRequest> FakeRoZezozo::requests_to(std::string_view path) const
{
    std::vector<RecordedRequest> found;
    // Compares without the query: "/line/inbox?wait=5" matches "/line/inbox". With no "?" the
    // whole path is taken.
    for (auto& request : m_server.requests())
        if (std::string_view(request.path).substr(0, request.path.find('?')) == path)
            found.push_back(std::move(request));
    return found;
}

// Polls every 10 ms because not every request signals `changed`, the greeting for one. No lock is
// held while `done` runs, so it may call `replies` or `requests_to`.
bool FakeRoZezozo::wait_until(std::function<bool(FakeRoZezozo const& office)> const& done) const
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done(*this)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace qlm::fakes
