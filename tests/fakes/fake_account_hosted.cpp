// The hosted copy's side of the fake account service: the interface's files under /app/ with
// window.QLM_HOSTED set, and the tunnel that carries a request to a computer of the account. Until
// the account service's own tunnel exists, the fake carries it to the computer's 127.0.0.1 port.
#include "tests/fakes/fake_account_service.hpp"

#include "core/base/encoding.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qlm::fakes {

namespace {

using account_replies::text_of;

std::string content_type_of(std::string_view path)
{
    constexpr std::pair<std::string_view, std::string_view> TYPES[] = {{".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}, {".woff2", "font/woff2"},
        {".json", "application/json"}, {".webp", "image/webp"}, {".md", "text/markdown"}};
    for (auto const& [end, type] : TYPES) {
        if (path.ends_with(end))
            return std::string(type);
    }
    return "application/octet-stream";
}

} // namespace

void FakeAccountService::serve_web(std::filesystem::path folder)
{
    std::lock_guard lock(m_mutex);
    m_web = std::move(folder);
}

FakeReply FakeAccountService::handle_web(std::string_view path) const
{
    std::filesystem::path folder;
    {
        std::lock_guard lock(m_mutex);
        folder = m_web;
    }
    if (folder.empty())
        return FakeReply {404, "no web copy here"};
    auto relative = std::string(path.substr(0, path.find('?')));
    if (relative.empty())
        relative = "index.html";
    if (relative.find("..") != std::string::npos)
        return FakeReply {404, "no such file"};
    std::ifstream in(folder / relative, std::ios::binary);
    if (!in)
        return FakeReply {404, "no such file"};
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto body = bytes.str();
    if (relative == "index.html") {
        auto const setting = fmt::format("<script>window.QLM_HOSTED = {};</script>\n",
            json::to_string(json::Object {{"account", base_url()}}));
        body.insert(body.find("<script"), setting);
    }
    return FakeReply {200, std::move(body), {{"content-type", content_type_of(relative)}}};
}

// The whole answer as one chunk.
FakeReply FakeAccountService::tunnel_request(json::Value const& body, unsigned port)
{
    http::Request request {
        .method = text_of(body, "method").empty() ? std::string("GET") : text_of(body, "method"),
        .url = fmt::format("http://127.0.0.1:{}{}", port, text_of(body, "path")),
        .body = text_of(body, "body")};
    if (auto const* headers = body.find("headers"); headers && headers->is_object()) {
        for (auto const& [name, value] : headers->object()) {
            if (value.is_string())
                request.headers.add(std::string(name), std::string(value.string()));
        }
    }
    request.options = {.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(60)};
    auto answer = http::send(request);
    if (!answer)
        return FakeReply {502, json::to_string(json::Object {{"error", "the computer did not answer"}}),
            {{"content-type", "application/json"}}};
    json::Object headers;
    for (auto const& header : answer->headers) {
        if (header.name == "content-type" || header.name == "Content-Type")
            headers.insert_or_assign("content-type", header.value);
    }
    auto const id = fmt::format("tun-{}", ++m_tunnels);
    json::Array chunks {json::Object {{"body", encoding::base64_encode(answer->body)}, {"done", true},
        {"headers", std::move(headers)}, {"seq", 0}, {"status", answer->status}}};
    return FakeReply {200, json::to_string(json::Object {{"chunks", std::move(chunks)}, {"id", id}}),
        {{"content-type", "application/json"}}};
}

} // namespace qlm::fakes
