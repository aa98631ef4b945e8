// The hosted copy's side of the fake account service: the interface's files under /app/ with
// window.QLM_HOSTED set, and the tunnel that carries a request to a computer of the account: the
// request waits for that computer's "tunnel_poll", its answer's parts for the caller's
// "tunnel_more", each long poll held while nothing waits.
#include "tests/fakes/fake_account_service.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qlm::fakes {

namespace {

using account_replies::json_reply;
using account_replies::text_of;

// The first matching ending wins, and the match is case-sensitive: "app.js" gives
// "text/javascript", while "LOGO.PNG" falls through to the plain byte type.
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
    // The folder is copied under the lock and the file is read after the lock is released, so a
    // slow read does not hold up other requests.
    std::filesystem::path folder;
    {
        std::lock_guard lock(m_mutex);
        folder = m_web;
    }
    if (folder.empty())
        return FakeReply {404, "no web copy here"};
    // The query is cut off before the path names a file: "app.js?v=3" becomes "app.js", and a path
    // with no '?' is kept whole.
    auto relative = std::string(path.substr(0, path.find('?')));
    if (relative.empty())
        relative = "index.html";
    // Two dots anywhere in the path are refused, even inside a plain name such as "a..b.js".
    if (relative.find("..") != std::string::npos)
        return FakeReply {404, "no such file"};
    std::ifstream in(folder / relative, std::ios::binary);
    if (!in)
        return FakeReply {404, "no such file"};
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto body = bytes.str();
    if (relative == "index.html") {
        // The setting goes in front of the page's first script tag, because scripts that run later
        // must already find window.QLM_HOSTED. Only index.html is changed; other files go out byte
        // for byte.
        auto const setting = fmt::format("<script>window.QLM_HOSTED = {};</script>\n",
            json::to_string(json::Object {{"account", base_url()}}));
        body.insert(body.find("<script"), setting);
    }
    return FakeReply {200, std::move(body), {{"content-type", content_type_of(relative)}}};
}

// A long poll already waiting keeps the deadline it started with; the new hold counts from the
// next wait.
void FakeAccountService::set_tunnel_hold(std::chrono::milliseconds hold)
{
    std::lock_guard lock(m_mutex);
    m_tunnel_hold = hold;
}

// The number is compared with the part's seq alone, so the same part is damaged in every tunnel
// until another number is set.
void FakeAccountService::damage_tunnel_part(std::uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    m_damaged_part = seq;
}

void FakeAccountService::withhold_tunnel_parts(std::uint64_t from_seq)
{
    std::lock_guard lock(m_mutex);
    m_withheld_from = from_seq;
}

std::optional<FakeReply> FakeAccountService::handle_tunnel_op(
    std::string const& op, json::Value const& body, std::unique_lock<std::mutex>& lock)
{
    // Gives copies in the order of arrival, not sorted by seq. An unknown id gives an empty list,
    // so "tunnel_more" for one waits out the hold and still answers 200.
    auto const chunks_after = [&](std::string const& id, std::int64_t after) {
        json::Array out;
        if (auto found = m_tunnel_map.find(id); found != m_tunnel_map.end()) {
            for (auto const& chunk : found->second.chunks) {
                if (chunk["seq"].as_i64().value_or(0) > after)
                    out.push_back(chunk);
            }
        }
        return out;
    };
    auto const wait_for_chunks = [&](std::string const& id, std::int64_t after) {
        // The wait releases the lock, which lets "tunnel_respond" store a part meanwhile. When the
        // hold runs out the answer is an empty "chunks" list, and the caller asks again.
        m_changed.wait_for(lock, m_tunnel_hold, [&] { return m_stopping || !chunks_after(id, after).empty(); });
        return json_reply(200, json::Object {{"chunks", chunks_after(id, after)}, {"id", id}});
    };
    if (op == "tunnel_request") {
        auto const node_id = text_of(body, "node_id");
        if (!m_nodes.contains(node_id))
            return json_reply(404, json::Object {{"error", "That computer is not on your account any more."}});
        auto const id = fmt::format("tun-{}", ++m_tunnels);
        json::Object request;
        // A field the caller left out stays absent from the request instead of turning up as null.
        for (auto const* name : {"body", "headers", "method", "path"}) {
            if (auto const* value = body.find(name))
                request.insert_or_assign(name, *value);
        }
        m_tunnel_map[id] = Tunnel {node_id, json::Value(std::move(request)), {}};
        m_waiting[node_id].push_back(id);
        // Pollers and callers wait on the same condition variable, so all are woken and each
        // checks its own predicate.
        m_changed.notify_all();
        // Parts count from seq 0, so -1 lets the first one through.
        return wait_for_chunks(id, -1);
    }
    if (op == "tunnel_more") {
        auto const* after = body.find("after");
        return wait_for_chunks(text_of(body, "id"), after ? after->as_i64().value_or(-1) : -1);
    }
    if (op == "tunnel_poll") {
        auto& waiting = m_waiting[text_of(body, "node_id")];
        m_changed.wait_for(lock, m_tunnel_hold, [&] { return m_stopping || !waiting.empty(); });
        json::Array requests;
        for (auto const& id : waiting)
            requests.push_back(json::Object {{"id", id}, {"request", m_tunnel_map.at(id).request}});
        // Each request is handed out once. Its entry in m_tunnel_map stays, since "tunnel_respond"
        // and "tunnel_more" still look it up by id.
        waiting.clear();
        return json_reply(200, json::Object {{"requests", std::move(requests)}});
    }
    if (op == "tunnel_respond") {
        auto found = m_tunnel_map.find(text_of(body, "id"));
        if (found == m_tunnel_map.end())
            return json_reply(404, json::Object {{"error", "no such tunnel"}});
        auto const seq = body["seq"].as_u64().value_or(0);
        // The sender is told all is well although the part is dropped. With 2 set, parts 0 and 1
        // reach the caller, and 2 and later do not.
        if (m_withheld_from && seq >= *m_withheld_from)
            return json_reply(200, json::Object {{"ok", true}});
        json::Value chunk = body;
        // Only the body is replaced; the seq stays, so the caller receives the part in its place
        // and fails on decoding it.
        if (m_damaged_part && seq == *m_damaged_part)
            chunk.object().insert_or_assign("body", "not base64 at all!");
        found->second.chunks.push_back(std::move(chunk));
        m_changed.notify_all();
        return json_reply(200, json::Object {{"ok", true}});
    }
    // No value means the op is not a tunnel op, and handle_account_op goes on to its remaining
    // ops.
    return std::nullopt;
}

} // namespace qlm::fakes
