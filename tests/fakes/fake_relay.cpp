#include "tests/fakes/fake_relay.hpp"

#include "core/json/json.hpp"

namespace qlm::fakes {

FakeRelay::FakeRelay(std::string team_id)
    : m_state(std::make_shared<State>())
{
    m_state->team_id = std::move(team_id);
    m_server.on_prefix("GET", "/relay/hook.php").handle([state = m_state](RecordedRequest const& request) {
        std::lock_guard lock(state->mutex);
        if (request.header("x-qlm-team") != state->team_id)
            return FakeReply {403, R"({"error":"not this team"})", {{"content-type", "application/json"}}};
        if (query_value(request.path, "op") != "drain")
            return FakeReply {400, R"({"error":"no such op"})", {}};
        auto const box = query_value(request.path, "box").value_or("");
        if (auto answer = state->answers.find(box); answer != state->answers.end())
            return answer->second;
        json::Array items;
        if (auto found = state->items.find(box); found != state->items.end()) {
            items = std::move(found->second);
            state->items.erase(found);
        }
        return FakeReply {200, json::to_string(json::Value(std::move(items))), {{"content-type", "application/json"}}};
    });
}

void FakeRelay::add_items(std::string const& box, json::Array items)
{
    std::lock_guard lock(m_state->mutex);
    auto& stored = m_state->items[box];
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
    for (auto const& request : m_server.requests())
        if (auto box = query_value(request.path, "box"))
            out.push_back(*box);
    return out;
}

} // namespace qlm::fakes
