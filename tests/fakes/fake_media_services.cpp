#include "tests/fakes/fake_media_services.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"

#include <memory>
#include <mutex>

namespace qlm::fakes {

namespace {

// Answers in turn, the last one repeated.
FakeHandler replies_in_turn(std::vector<FakeReply> replies)
{
    // Shared by all copies of the handler, so they advance one position; the lock keeps requests
    // that arrive together from taking the same step. The position starts at 0.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    return [state, replies = std::move(replies)](RecordedRequest const&) {
        std::lock_guard lock(state->first);
        // Three replies are given as 0, 1, 2, 2, 2 and so on. The list needs at least one reply:
        // with none, `size() - 1` wraps and the index falls outside the vector.
        auto const at = std::min(state->second++, replies.size() - 1);
        return replies[at];
    };
}

FakeHeaders media_json_type()
{
    return {{"content-type", "application/json"}};
}

} // namespace

void FakeImageApi::answer(int status, std::string body)
{
    m_server.on("POST", "/v1/images/generations").reply(status, std::move(body), media_json_type());
}

void FakeImageApi::file(std::string const& path, std::string bytes, int status, std::string content_type)
{
    FakeHeaders headers;
    // With an empty type no content-type entry is added, which lets a test serve bytes of
    // undeclared type.
    if (!content_type.empty())
        headers.emplace_back("content-type", std::move(content_type));
    m_server.on("GET", path).reply(status, std::move(bytes), std::move(headers));
}

std::string FakeImageApi::inline_pictures(std::vector<std::string> const& pictures)
{
    json::Array data;
    for (auto const& picture : pictures)
        data.push_back(json::Object {{"b64_json", encoding::base64_encode(picture)}});
    return json::to_string(json::Value(json::Object {{"data", std::move(data)}}));
}

void FakeFalQueue::job(std::string const& model, std::vector<std::string> statuses, std::string result,
    std::string status_url, std::string response_url)
{
    // The number is the count of requests the server has recorded so far, "req-0" before the
    // first. Jobs set up with no request in between get the same id, and the model in the path
    // tells them apart.
    auto const id = "req-" + std::to_string(m_server.requests().size());
    auto const status_path = "/" + model + "/requests/" + id + "/status";
    auto const result_path = "/" + model + "/requests/" + id;
    // An address passed in changes only what the submission answer names; the routes below are
    // still registered under this server's own paths.
    if (status_url.empty())
        status_url = m_server.url(status_path);
    if (response_url.empty())
        response_url = m_server.url(result_path);
    m_server.on("POST", "/" + model)
        .reply(200,
            json::to_string(json::Value(json::Object {
                {"request_id", id}, {"status_url", status_url}, {"response_url", response_url}})),
            media_json_type());
    std::vector<FakeReply> replies;
    for (auto& status : statuses)
        replies.push_back(FakeReply {200, std::move(status), media_json_type()});
    // `statuses` must hold at least one entry, as `replies_in_turn` requires.
    m_server.on("GET", status_path).handle(replies_in_turn(std::move(replies)));
    m_server.on("GET", result_path).reply(200, std::move(result), media_json_type());
}

void FakeFalQueue::refuse(std::string const& model, int status, std::string body)
{
    m_server.on("POST", "/" + model).reply(status, std::move(body));
}

void FakeFalQueue::file(std::string const& path, std::string bytes, std::string content_type)
{
    FakeHeaders headers;
    if (!content_type.empty())
        headers.emplace_back("content-type", std::move(content_type));
    m_server.on("GET", path).reply(200, std::move(bytes), std::move(headers));
}

void FakeComfyUi::queue(int status, std::string body)
{
    m_server.on("POST", "/prompt").reply(status, std::move(body), media_json_type());
}

void FakeComfyUi::history(std::string const& prompt_id, std::vector<std::string> histories)
{
    std::vector<FakeReply> replies;
    for (auto& history : histories)
        replies.push_back(FakeReply {200, std::move(history), media_json_type()});
    m_server.on("GET", "/history/" + prompt_id).handle(replies_in_turn(std::move(replies)));
}

void FakeComfyUi::view(std::string const& filename, std::string bytes)
{
    // The closing "&" ends the name, so "a.png" does not also match "a.png2". The request must
    // therefore put filename first and have another parameter after it.
    m_server.on_prefix("GET", "/view?filename=" + filename + "&").reply(200, std::move(bytes));
}

} // namespace qlm::fakes
