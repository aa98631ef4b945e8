#pragma once

#include "core/json/json_value.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

// The team relay on 127.0.0.1. Its hook page: GET {base}/hook.php?op=drain&box=NAME with the
// header x-qlm-team answers the JSON array of the items posted to that box (each handed out once),
// 403 when the header is not the team's identifier. A box may be given a fixed answer of its own
// (a fault, a body that is not an array).
// Its address book (book.php: set, get with 404 for none) and mailbox (relay.php: put, list in put
// order, get, del) keep every team apart by x-qlm-team; the helpers below work on the team given
// at construction.
namespace qlm::fakes {

class FakeRelay {
public:
    explicit FakeRelay(std::string team_id);
    // Listening where `reach` says: the relay of computers in network namespaces.
    FakeRelay(std::string team_id, FakeHttpServer::Reach reach);

    // "http://127.0.0.1:PORT/relay".
    std::string base() const { return m_server.url("/relay"); }
    // The same relay as reached at `address`.
    std::string base_at(std::string const& address) const;
    void add_items(std::string const& box, json::Array items);
    void set_box_answer(std::string const& box, int status, std::string body);
    // The boxes drained, in the order asked.
    std::vector<std::string> drained_boxes() const;
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

    std::optional<std::string> book_entry(std::string const& node) const;
    void set_book_entry(std::string const& node, std::string body);
    // Items for a node, by name in put order, and their bodies as stored.
    std::vector<std::string> item_names(std::string const& node) const;
    std::optional<std::string> item_body(std::string const& node, std::string const& name) const;
    // An item as another computer (or a stranger) left it; a name of the caller's choosing.
    void add_item(std::string const& node, std::string name, std::string body);
    // Deletes answer 500 and remove nothing (true) or work again (false).
    void fail_deletes(bool failing);
    // Fetches of this item answer 500 until cleared with an empty name.
    void fail_fetch(std::string name);
    // Lists for this node give this answer until cleared with std::nullopt.
    void set_list_answer(std::string const& node, std::optional<FakeReply> answer);

private:
    struct State {
        std::mutex mutex;
        std::string team_id;
        std::map<std::string, json::Array> items;
        std::map<std::string, FakeReply> answers;
        // By team, then node.
        std::map<std::string, std::map<std::string, std::string>> book;
        std::map<std::string, std::map<std::string, std::vector<std::pair<std::string, std::string>>>> mailbox;
        std::uint64_t next_item = 1;
        bool deletes_fail = false;
        std::string failing_fetch;
        std::map<std::string, FakeReply> list_answers;
    };
    void add_routes();
    std::shared_ptr<State> m_state;
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
