#pragma once

#include "server/api/answer.hpp"

#include "core/json/json_value.hpp"
#include "core/util/options.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// What many route handlers say the same way.
namespace qlm::api {

inline constexpr std::string_view API_LOG_TARGET = "zk_server::api";
// How a settings value names an entry of secrets.toml instead of holding the secret.
inline constexpr std::string_view SECRET_REF = "secret:";

// The reference to the entry of that name.
inline std::string secret_ref(std::string_view name)
{
    return std::string(SECRET_REF) + std::string(name);
}

// A key written into a settings field as it stands, not as a reference.
inline bool holds_literal_key(std::string_view field)
{
    return !field.empty() && !field.starts_with(SECRET_REF);
}

// A path parameter of the route, empty when it has none of that name.
inline std::string id_of(Request const& request)
{
    return std::string(request.param("id").value_or(""));
}

inline std::string name_of(Request const& request)
{
    return std::string(request.param("name").value_or(""));
}

// A text member of a request body, empty when it is missing or no text.
inline std::string text_or_empty(json::Value const& body, std::string_view key)
{
    auto const* value = body.is_object() ? body.find(key) : nullptr;
    return value && value->is_string() ? std::string(value->string()) : std::string();
}

// A text, or null where there is none.
inline json::Value optional_text(std::optional<std::string> const& text)
{
    return text ? json::Value(*text) : json::Value(nullptr);
}

// Whether a header's value is text: visible ASCII, spaces and tabs.
inline bool is_visible_header_value(std::string_view value)
{
    return util::header_text(value).has_value();
}

// {"ok": true}: the answer of a change that has nothing more to tell.
inline json::Value ok_value()
{
    return json::Object {{"ok", true}};
}

inline Response ok_response()
{
    return json_response(ok_value());
}

} // namespace qlm::api
