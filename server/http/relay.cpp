/*
 * Passes an HTTP client's answer on as a response of this server. client_stream_body wraps the
 * client's stream as a body producer, and relayed_response filters the headers and attaches such a
 * producer, so the body is pulled only when the response is sent.
 */
#include "server/http/relay.hpp"

#include "server/http/fields.hpp"

#include <algorithm>
#include <array>

namespace qlm::server::http {

BodyProducer client_stream_body(qlm::http::Stream stream)
{
    // The lambda owns the stream, so dropping the producer drops the stream with it.
    return [stream = std::move(stream)](std::stop_token const&) mutable { return stream.next_chunk(); };
}

} // namespace qlm::server::http

namespace qlm::api {

namespace {

// Meaningful for one connection only; the length is replaced by this server's own framing.
constexpr std::array<std::string_view, 10> NOT_RELAYED = {
    "connection",
    "content-length",
    "keep-alive",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "proxy-authenticate",
    "proxy-authorization",
};

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace

server::http::Response relayed_response(
    int status, qlm::http::Headers const& headers, server::http::BodyProducer body)
{
    server::http::Response response;
    response.status = status >= 100 && status <= 999 ? static_cast<std::uint16_t>(status) : 200;
    for (auto const& header : headers) {
        if (!server::http::is_field_name(header.name) || !server::http::is_field_value(header.value))
            return server::http::Response::empty(502);
        // Lowered before the lookup because the table is in lower case and is compared exactly:
        // "Keep-Alive" is left out too.
        auto name = lower_ascii(header.name);
        if (std::find(NOT_RELAYED.begin(), NOT_RELAYED.end(), name) != NOT_RELAYED.end())
            continue;
        response.headers.add(std::move(name), header.value);
    }
    // Attached only after every header has passed; on the 502 above, the producer is destroyed
    // without being called.
    response.stream = std::move(body);
    return response;
}

} // namespace qlm::api
