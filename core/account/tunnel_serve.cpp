#include "core/account/tunnel.hpp"

#include "core/account/client.hpp"
#include "core/account/nodes.hpp"
#include "core/base/encoding.hpp"
#include "core/log/log.hpp"
#include "core/threads/channel.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/own_names.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

namespace qlm::account {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PART_BYTES = 65'536;
constexpr auto FLUSH_EVERY = std::chrono::milliseconds(150);
constexpr auto SERVE_LIMIT = std::chrono::seconds(600);

// ASCII letters only: no other letter may turn into one of the methods.
std::string ascii_case(std::string_view text, bool upper)
{
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string method_of(json::Value const& request)
{
    auto const* method = request.find("method");
    auto upper = ascii_case(method && method->is_string() ? method->string() : std::string_view("GET"), true);
    return upper == "POST" || upper == "PUT" || upper == "DELETE" ? upper : std::string("GET");
}

std::string text_member(json::Value const& request, std::string_view name, std::string_view otherwise)
{
    auto const* value = request.find(name);
    return std::string(value && value->is_string() ? value->string() : otherwise);
}

// Relayed headers with the last value of a repeated name, lower-cased names.
json::Object relayed_headers(http::Headers const& headers)
{
    json::Object out;
    for (auto const& header : headers) {
        if (!keep_relayed_header(header.name))
            continue;
        if (auto pair = tunnel_header(header.name, header.value))
            out.insert_or_assign(ascii_case(pair->first, false), std::move(pair->second));
    }
    return out;
}

class Responder {
public:
    Responder(OpTarget target, std::string id, std::uint16_t status, json::Object headers)
        : m_target(std::move(target))
        , m_id(std::move(id))
        , m_status(status)
        , m_headers(std::move(headers))
    {
    }

    Result<> send(std::string& bytes, bool done)
    {
        QLM_TRY(tunnel_respond(m_target, m_id, m_seq, m_status, m_headers, bytes, done));
        ++m_seq;
        bytes.clear();
        return {};
    }

private:
    OpTarget m_target;
    std::string m_id;
    std::uint16_t m_status;
    json::Object m_headers;
    std::uint32_t m_seq = 0;
};

using Piece = Result<std::optional<std::string>>;

// An event stream leaves at the latest one flush interval after its bytes came: a reader thread
// hands the pieces over, so that the deadline is kept while no piece comes.
Result<> relay_stream(std::unique_ptr<http::Stream> stream, Responder& responder)
{
    auto [sender, receiver] = make_channel<Piece>(4);
    QLM_TRY(spawn_detached("tunnel-read", [stream = std::move(stream), sender = std::move(sender)]() mutable {
        while (true) {
            auto piece = stream->next_chunk();
            bool const last = !piece || !*piece;
            if (!sender.send(std::move(piece)) || last)
                return;
        }
    }));
    std::string buffer;
    auto deadline = Clock::now() + FLUSH_EVERY;
    while (true) {
        auto const now = Clock::now();
        auto next = receiver.recv_for(deadline > now ? deadline - now : Clock::duration::zero());
        if (!next) {
            if (!next.error().is(ErrorKind::Timeout))
                return std::unexpected(next.error());
            if (!buffer.empty())
                QLM_TRY(responder.send(buffer, false));
            deadline = Clock::now() + FLUSH_EVERY;
            continue;
        }
        auto piece = QLM_TRY(std::move(*next));
        if (!piece)
            return responder.send(buffer, true);
        buffer += *piece;
        if (buffer.size() > PART_BYTES || Clock::now() >= deadline) {
            QLM_TRY(responder.send(buffer, false));
            deadline = Clock::now() + FLUSH_EVERY;
        }
    }
}

Result<> serve(OpTarget const& target, std::string const& id, json::Value const& request, std::uint16_t port)
{
    auto const path = text_member(request, "path", "/");
    // A dot segment would climb out of the two prefixes once the path is folded.
    if (util::has_dot_segment(path) || (!path.starts_with("/api/") && !path.starts_with("/brand/"))) {
        std::string none;
        return Responder(target, id, 403, {}).send(none, true);
    }
    http::Request call {.method = method_of(request),
        .url = fmt::format("http://127.0.0.1:{}{}", port, path),
        .options = {.total_timeout = SERVE_LIMIT, .follow_redirects = false, .path_as_is = true}};
    if (auto const* headers = request.find("headers"); headers && headers->is_object()) {
        for (auto const& [name, value] : headers->object()) {
            auto const lower = ascii_case(name, false);
            if (value.is_string() && lower != "host" && lower != "content-length"
                && lower != util::TUNNELLED_HEADER)
                call.headers.add(std::string(name), std::string(value.string()));
        }
    }
    // Whatever the caller sent, the node sees the call as one from another computer.
    call.headers.add(util::TUNNELLED_HEADER, "1");
    auto const body = text_member(request, "body", "");
    if (!body.empty()) {
        if (auto decoded = encoding::base64_decode(body))
            call.body.assign(decoded->begin(), decoded->end());
    }
    auto opened = http::open(call);
    if (!opened) {
        std::string text = opened.error().message();
        return Responder(target, id, 502, {}).send(text, true);
    }
    auto stream = std::make_unique<http::Stream>(std::move(*opened));
    auto headers = relayed_headers(stream->headers());
    bool const event_stream = [&] {
        auto const* type = headers.find("content-type");
        return type && type->is_string() && type->string().find("event-stream") != std::string_view::npos;
    }();
    Responder responder(target, id, static_cast<std::uint16_t>(stream->status()), std::move(headers));
    if (event_stream)
        return relay_stream(std::move(stream), responder);
    return send_plain_parts([&] { return stream->next_chunk(); },
        [&](std::string& bytes, bool done) { return responder.send(bytes, done); });
}

} // namespace

Result<> send_plain_parts(PieceSource const& next, PartSink const& send)
{
    std::string buffer;
    while (true) {
        auto piece = QLM_TRY(next());
        if (!piece)
            return send(buffer, true);
        buffer += *piece;
        if (buffer.size() > PART_BYTES)
            QLM_TRY(send(buffer, false));
    }
}

Result<> tunnel_respond(OpTarget const& target, std::string_view tunnel_id, std::uint32_t seq,
    std::uint16_t status, json::Object const& headers, std::string_view bytes, bool done)
{
    json::Value const part
        = json::Object {{"body", encoding::base64_encode(bytes)}, {"done", done}, {"headers", headers},
            {"id", std::string(tunnel_id)}, {"seq", std::uint64_t(seq)}, {"status", std::uint64_t(status)}};
    QLM_TRY(call(target, "tunnel_respond", part, true));
    return {};
}

void serve_tunnelled_request(
    OpTarget const& target, std::string const& tunnel_id, json::Value const& request, std::uint16_t port)
{
    if (auto served = serve(target, tunnel_id, request, port); !served)
        log::warn(LOG_TARGET, "tunnel request {}: {}", tunnel_id, served.error().message());
}

} // namespace qlm::account
