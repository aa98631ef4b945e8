#pragma once

#include "core/json/json_value.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The team relay on 127.0.0.1, so far its hook page: GET {base}/hook.php?op=drain&box=NAME with
// the header x-qlm-team answers the JSON array of the items posted to that box (each handed out
// once), 403 when the header is not the team's identifier. A box may be given a fixed answer of
// its own (a fault, a body that is not an array).
namespace qlm::fakes {

class FakeRelay {
public:
    explicit FakeRelay(std::string team_id);

    // "http://127.0.0.1:PORT/relay".
    std::string base() const { return m_server.url("/relay"); }
    void add_items(std::string const& box, json::Array items);
    void set_box_answer(std::string const& box, int status, std::string body);
    // The boxes drained, in the order asked.
    std::vector<std::string> drained_boxes() const;
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    struct State {
        std::mutex mutex;
        std::string team_id;
        std::map<std::string, json::Array> items;
        std::map<std::string, FakeReply> answers;
    };
    std::shared_ptr<State> m_state;
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
