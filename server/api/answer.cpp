/*
 * Turns values, lists and error texts into JSON answers; an error is first built as a 200 answer
 * like any other value and then given its own status.
 */
#include "server/api/answer.hpp"

namespace qlm::api {

namespace detail {

Response json_text_response(std::string body)
{
    return Response {
        .status = 200,
        .headers = {{"content-type", std::string(JSON_CONTENT_TYPE)}},
        .body = std::move(body),
    };
}

Response write_failure_response(std::string message)
{
    return Response::plain_text(500, std::move(message));
}

} // namespace detail

Response json_response(json::Value const& value)
{
    std::string body;
    body.reserve(ANSWER_BUFFER);
    json::write_compact(body, value);
    return detail::json_text_response(std::move(body));
}

Response json_list_response(std::vector<json::Value> const& values)
{
    // The template in the header writes the array straight into the body, without wrapping the
    // vector in a json::Value first.
    return json_record_response(values);
}

Response json_names_response(std::vector<std::string> const& names)
{
    return json_record_response(names);
}

json::Value error_json(std::string_view text)
{
    json::Object object;
    object.insert_or_assign("error", json::Value(text));
    return json::Value(std::move(object));
}

Response error_response(Error const& error)
{
    return error_response(400, error.message());
}

Response error_response(std::uint16_t status, std::string_view text)
{
    auto response = json_response(error_json(text));
    // json_response has set 200; only the status changes, so the content type and body stay those
    // of a JSON answer.
    response.status = status;
    return response;
}

Response peer_error_json(std::string_view text)
{
    return error_response(401, text);
}

} // namespace qlm::api
