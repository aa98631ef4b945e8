/*
 * Plays a relay with three pages over one shared state: a hook page that hands out posted items,
 * an address book and a mailbox. The route handlers and the test's helper methods read and change
 * the same maps, each under the state's mutex, so a test can plant data, let nodes talk to the
 * relay, and then look at what they left. Faults are switches and fixed answers in that state,
 * consulted by the handlers at each request. The helpers act for the team given at construction,
 * while the book and mailbox pages serve whatever team the header names.
 */
#include "tests/fakes/fake_relay.hpp"

#include "core/json/json.hpp"

#include <algorithm>

namespace qlm::fakes {

FakeRelay::FakeRelay(std::string team_id)
    : m_state(std::make_shared<State>())
{
    m_state->team_id = std::move(team_id);
    add_routes();
}

FakeRelay::FakeRelay(std::string team_id, FakeHttpServer::Reach reach)
    : m_state(std::make_shared<State>())
    , m_server(reach)
{
    m_state->team_id = std::move(team_id);
    add_routes();
}

// Only the host differs from `base()`; port and path are those of the same server.
std::string FakeRelay::base_at(std::string const& address) const
{
    return "http://" + address + ":" + std::to_string(m_server.port()) + "/relay";
}

// Each handler captures the shared state rather than `this` and holds the mutex for its whole
// answer, so a test's helper call falls before or after a request, not in the middle of one.
void FakeRelay::add_routes()
{
    m_server.on_prefix("GET", "/relay/hook.php").handle([state = m_state](RecordedRequest const& request) {
        std::lock_guard lock(state->mutex);
        // A request without the header compares unequal to any identifier, an empty one too, and
        // is refused as well.
        if (request.header("x-qlm-team") != state->team_id)
            return FakeReply {403, R"({"error":"not this team"})", {{"content-type", "application/json"}}};
        if (query_value(request.path, "op") != "drain")
            return FakeReply {400, R"({"error":"no such op"})", {}};
        auto const box = query_value(request.path, "box").value_or("");
        // Looked up before the items, so a box with a fixed answer keeps its items undrained.
        if (auto answer = state->answers.find(box); answer != state->answers.end())
            return answer->second;
        json::Array items;
        if (auto found = state->items.find(box); found != state->items.end()) {
            // Taking the items and erasing the box together is what hands each out once: the next
            // drain answers an empty array.
            items = std::move(found->second);
            state->items.erase(found);
        }
        return FakeReply {200, json::to_string(json::Value(std::move(items))), {{"content-type", "application/json"}}};
    });
    m_server.on_prefix("*", "/relay/book.php").handle([state = m_state](RecordedRequest const& request) {
        std::lock_guard lock(state->mutex);
        auto const team = request.header("x-qlm-team").value_or("");
        auto const node = query_value(request.path, "node").value_or("");
        auto const op = query_value(request.path, "op");
        // No team is refused here: an unknown one, or none (kept under ""), gets an empty book of
        // its own, so its first get answers 404.
        auto& book = state->book[team];
        if (op == "set" && request.method == "POST") {
            book[node] = request.body;
            return FakeReply {200, "ok", {}};
        }
        if (op == "get" && request.method == "GET") {
            auto const found = book.find(node);
            if (found == book.end())
                return FakeReply {404, "no entry", {}};
            return FakeReply {200, found->second, {{"content-type", "application/octet-stream"}}};
        }
        return FakeReply {400, "no such op", {}};
    });
    m_server.on_prefix("*", "/relay/relay.php").handle([state = m_state](RecordedRequest const& request) {
        std::lock_guard lock(state->mutex);
        auto& boxes = state->mailbox[request.header("x-qlm-team").value_or("")];
        auto const op = query_value(request.path, "op");
        if (op == "put" && request.method == "POST") {
            auto const to = query_value(request.path, "to").value_or("");
            // One counter serves all teams and nodes: a put for one node may be "item-1" and the
            // next, for another node, "item-2". The sender is not told the name; the reader learns
            // it from the list.
            boxes[to].emplace_back("item-" + std::to_string(state->next_item++), request.body);
            return FakeReply {200, "ok", {}};
        }
        // A node that nothing was sent to gets an empty box here, so its list is an empty array
        // rather than an error.
        auto& box = boxes[query_value(request.path, "for").value_or("")];
        auto const name = query_value(request.path, "name").value_or("");
        // Used by get and del below; it stays valid because the lock is held and the box is
        // unchanged until the erase. Where names repeat, it is the first of them.
        auto const found = std::find_if(box.begin(), box.end(), [&](auto const& item) { return item.first == name; });
        if (op == "list") {
            // Kept by node alone, so the fixed answer holds for that node in every team.
            if (auto fixed = state->list_answers.find(query_value(request.path, "for").value_or(""));
                fixed != state->list_answers.end())
                return fixed->second;
            json::Array names;
            for (auto const& item : box)
                names.push_back(json::Value(item.first));
            return FakeReply {200, json::to_string(json::Value(std::move(names))), {{"content-type", "application/json"}}};
        }
        if (op == "get") {
            // Comes before the planned failure, so an item that is not there answers 404 even when
            // its name is the failing one.
            if (found == box.end())
                return FakeReply {404, "no item", {}};
            if (name == state->failing_fetch)
                return FakeReply {500, "broken", {}};
            return FakeReply {200, found->second, {{"content-type", "application/octet-stream"}}};
        }
        if (op == "del") {
            // Checked before the erase, so the item stays and is listed again. Without the fault,
            // deleting an item that is already gone still answers 200.
            if (state->deletes_fail)
                return FakeReply {500, "broken", {}};
            if (found != box.end())
                box.erase(found);
            return FakeReply {200, "ok", {}};
        }
        return FakeReply {400, "no such op", {}};
    });
}

std::optional<std::string> FakeRelay::book_entry(std::string const& node) const
{
    std::lock_guard lock(m_state->mutex);
    // Although the method is const, the lookup may add an empty book for the team, which reads the
    // same as having none.
    auto const& book = m_state->book[m_state->team_id];
    auto const found = book.find(node);
    return found == book.end() ? std::nullopt : std::optional(found->second);
}

void FakeRelay::set_book_entry(std::string const& node, std::string body)
{
    std::lock_guard lock(m_state->mutex);
    m_state->book[m_state->team_id][node] = std::move(body);
}

std::vector<std::string> FakeRelay::item_names(std::string const& node) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<std::string> names;
    for (auto const& item : m_state->mailbox[m_state->team_id][node])
        names.push_back(item.first);
    return names;
}

std::optional<std::string> FakeRelay::item_body(std::string const& node, std::string const& name) const
{
    std::lock_guard lock(m_state->mutex);
    for (auto const& item : m_state->mailbox[m_state->team_id][node])
        if (item.first == name)
            return item.second;
    return std::nullopt;
}

void FakeRelay::add_item(std::string const& node, std::string name, std::string body)
{
    std::lock_guard lock(m_state->mutex);
    // The name is neither checked against the box nor taken from the counter, so two items may
    // share one; `item_body` and the get page then give the first.
    m_state->mailbox[m_state->team_id][node].emplace_back(std::move(name), std::move(body));
}

void FakeRelay::fail_deletes(bool failing)
{
    std::lock_guard lock(m_state->mutex);
    m_state->deletes_fail = failing;
}

void FakeRelay::fail_fetch(std::string name)
{
    std::lock_guard lock(m_state->mutex);
    m_state->failing_fetch = std::move(name);
}

void FakeRelay::set_list_answer(std::string const& node, std::optional<FakeReply> answer)
{
    std::lock_guard lock(m_state->mutex);
    if (answer)
        m_state->list_answers[node] = std::move(*answer);
    else
        m_state->list_answers.erase(node);
}

void FakeRelay::add_items(std::string const& box, json::Array items)
{
    std::lock_guard lock(m_state->mutex);
    auto& stored = m_state->items[box];
    // Adds to what is still waiting in the box, so several calls before a drain come out together,
    // in order.
    for (auto& item : items)
        stored.push_back(std::move(item));
}

void FakeRelay::set_box_answer(std::string const& box, int status, std::string body)
{
    std::lock_guard lock(m_state->mutex);
    m_state->answers[box] = FakeReply {status, std::move(body), {{"content-type", "application/json"}}};
}

std::vector<std::string> FakeRelay::drained_boxes() const
{
    std::vector<std::string> out;
    // Every recorded request with a "box" parameter counts, whatever it was answered, so refused
    // drains show up too. The mailbox page uses "to" and "for" and stays out of the list.
    for (auto const& request : m_server.requests())
        if (auto box = query_value(request.path, "box"))
            out.push_back(*box);
    return out;
}

} // namespace qlm::fakes
