#pragma once

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <string>
#include <string_view>

// The pieces every part of the fake account service answers with.
namespace qlm::fakes::account_replies {

inline FakeReply json_reply(int status, json::Value const& value)
{
    return FakeReply {status, json::to_string(value), {{"content-type", "application/json"}}};
}

// A text member of a request's object, empty when missing or of another kind.
inline std::string text_of(json::Value const& object, std::string_view key)
{
    auto const* value = object.is_object() ? object.find(key) : nullptr;
    return value && value->is_string() ? std::string(value->string()) : std::string();
}

} // namespace qlm::fakes::account_replies
