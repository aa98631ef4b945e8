#pragma once

#include "core/http/http_client.hpp"
#include "server/http/response.hpp"

namespace qlm::server::http {

// The body of an HTTP client's answer, piece by piece as it arrives; a broken transfer breaks the
// body off. A wait for the next piece ends when bytes come or the client's own time limits pass;
// the stop token cannot cut it short.
BodyProducer client_stream_body(qlm::http::Stream stream);

} // namespace qlm::server::http

namespace qlm::api {

// Another computer's answer passed on as this node's own: its status when it lies from 100 to 999,
// else 200; its headers in order, names in lower case, repeated names kept, without the hop-by-hop
// headers and without its length (this server frames the body itself); its body as it arrives.
// When a name is not a valid field name, or a value holds a control character other than tab, the
// answer is 502 with no headers and an empty body, and the body is dropped unread.
server::http::Response relayed_response(
    int status, qlm::http::Headers const& headers, server::http::BodyProducer body);

} // namespace qlm::api
