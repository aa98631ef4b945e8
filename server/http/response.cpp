/*
 * Builds the common kinds of response; a field not named keeps its default, so only streamed()
 * sets a producer.
 */
#include "server/http/response.hpp"

#include <utility>

namespace qlm::server::http {

Response Response::empty(std::uint16_t status)
{
    return Response {.status = status};
}

Response Response::plain_text(std::uint16_t status, std::string text)
{
    return Response {
        .status = status,
        .headers = {{"content-type", std::string(PLAIN_TEXT)}},
        .body = std::move(text),
    };
}

// The body stays empty, so no first piece is sent with the head.
Response Response::streamed(std::uint16_t status, Headers headers, BodyProducer stream)
{
    return Response {.status = status, .headers = std::move(headers), .stream = std::move(stream)};
}

} // namespace qlm::server::http
