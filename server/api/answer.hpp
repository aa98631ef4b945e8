#pragma once

#include "core/base/result.hpp"
#include "core/codec/codec.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How handlers of the HTTP API answer: compact JSON with status 200 and the content type
// "application/json" when they succeed, {"error": text} when they fail. Only the outermost message
// of a failure is sent; its causes stay in the log, if anyone wrote them there.
namespace qlm::api {

using Request = server::http::Request;
using Response = server::http::Response;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// The room every JSON answer starts with; it grows as needed.
inline constexpr std::size_t ANSWER_BUFFER = 128;

// 200 with the value as compact JSON, object members in ascending name order.
Response json_response(json::Value const& value);

// 200 with an array of values, and with an array of texts.
Response json_list_response(std::vector<json::Value> const& values);
Response json_names_response(std::vector<std::string> const& names);

namespace detail {
Response json_text_response(std::string body);
Response write_failure_response(std::string message);
} // namespace detail

// 200 with a record, or a list or map of records, written member by member in declaration order.
// A record holding a path that is not valid UTF-8 cannot be written: that answer is 500 with the
// writer's message as plain text, and nothing of the record is sent.
template <typename T>
Response json_record_response(T const& record)
{
    std::string body;
    body.reserve(ANSWER_BUFFER);
    if constexpr (codec::write_may_fail<T>) {
        auto written = codec::append_json(body, record);
        if (!written)
            return detail::write_failure_response(written.error().message());
    } else {
        codec::append_json(body, record);
    }
    return detail::json_text_response(std::move(body));
}

// {"error": text}.
json::Value error_json(std::string_view text);

// 400 with {"error": the error's outermost message}.
Response error_response(Error const& error);

// {"error": text} with another status in use (401, 403, 404, 409, 410, 500, 502).
Response error_response(std::uint16_t status, std::string_view text);

// The refusal of the sync peer endpoints: 401 with {"error": text}.
Response peer_error_json(std::string_view text);

// The answer of a step that failed inside a handler: a refusal passes unchanged, an error becomes
// its error answer.
inline Response failure_response(Response&& refusal)
{
    return std::move(refusal);
}
inline Response failure_response(Error const& error)
{
    return error_response(error);
}

} // namespace qlm::api

// In a handler: yields the value of a body, query or other step, or returns its failure as the
// handler's answer (a refusal as it is, an Error as the 400 error answer).
//
//     auto body = QLM_API_TRY(api::json_body<SendBody>(request));
#define QLM_API_TRY(expression)                                                                              \
    ({                                                                                                       \
        auto&& qlm_api_try_result_ = (expression);                                                           \
        if (!qlm_api_try_result_) [[unlikely]]                                                               \
            return ::qlm::api::failure_response(::std::move(qlm_api_try_result_).error());                   \
        ::std::move(qlm_api_try_result_).value();                                                            \
    })
