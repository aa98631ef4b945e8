/*
 * Answers small upkeep requests about settings, secrets, the avatar and the log. Text that callers
 * send is escaped before it is logged, through one helper shared by the interface line and the
 * query map. The two differ in where they cut: the line before escaping, the map after it.
 */
#include "server/routes/housekeeping.hpp"

#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/log/log.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/account.hpp"
#include "server/middleware/access_key.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qlm::api {

namespace {

constexpr std::array AVATAR_EXTENSIONS = {"png", "jpg", "jpeg", "webp", "svg"};

// Control characters as escapes; `quoted` also puts a backslash before '"' and '\'.
void append_escaped(std::string& out, std::string_view text, bool quoted)
{
    for (char const c : text) {
        // Plain char may be signed, which would make the bytes of non-ASCII letters negative and
        // so less than 0x20; the cast lets them through unchanged.
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        // Here continue moves on to the next character of the loop, past the general test below
        // the switch.
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '"':
        case '\\':
            if (quoted)
                out += '\\';
            out += c;
            continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f)
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        else
            out += c;
    }
}

} // namespace

std::string interface_log_text(std::string_view line)
{
    std::string out;
    // The limit counts characters as sent, so the escaped result can be longer than 400.
    append_escaped(out, text::first_chars(line, INTERFACE_LINE_CHARS), false);
    return out;
}

// A map of a to 1 and b to x"y gives {"a": "1", "b": "x\"y"}; an empty map gives {}.
std::string debug_map(std::map<std::string, std::string> const& values)
{
    std::string out = "{";
    bool first = true;
    for (auto const& [name, value] : values) {
        if (!first)
            out += ", ";
        first = false;
        out += '"';
        append_escaped(out, name, true);
        out += "\": \"";
        append_escaped(out, value, true);
        out += '"';
    }
    out += '}';
    return out;
}

Response get_auth_check(engine::SharedEngine const& engine, Request&)
{
    auto const server = config::server_config(*engine->config.read());
    bool const required = server.require_auth || !server::middleware::is_loopback_bind(server.bind);
    return json_response(json::Object {{"auth_required", required}, {"ok", true}});
}

Response delete_me_avatar(engine::SharedEngine const& engine, Request&)
{
    auto const folder = engine->paths.account_dir / "me";
    // Every extension is tried, as pictures of several types may lie side by side. The error code
    // keeps remove from throwing, so one failure does not stop the rest.
    for (char const* extension : AVATAR_EXTENSIONS) {
        std::error_code ignored;
        std::filesystem::remove(folder / fmt::format("avatar.{}", extension), ignored);
    }
    return ok_response();
}

Response get_secrets(engine::SharedEngine const& engine, Request&)
{
    // A store that fails to load is answered as an error, not as an empty list.
    auto secrets = config::load_secrets(engine->paths.account_dir);
    if (!secrets)
        return error_response(secrets.error());
    std::vector<std::string> names;
    names.reserve(secrets->size());
    // The map keeps its names in byte order already.
    for (auto const& [name, value] : *secrets)
        names.push_back(name);
    return json_names_response(names);
}

Response post_reload(engine::SharedEngine const& engine, Request&)
{
    if (auto reloaded = engine::reload_config(*engine); !reloaded)
        return error_response(reloaded.error());
    return ok_response();
}

Response post_log(engine::SharedEngine const&, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LogLine>(request));
    log::warn(API_LOG_TARGET, "interface: {}", interface_log_text(body.line));
    return ok_response();
}

Response get_selftest(engine::SharedEngine const&, Request& request)
{
    // The cut comes last, so escapes count towards the limit and a long report may end without its
    // closing brace.
    log::info(
        API_LOG_TARGET, "selftest: {}", text::first_chars(debug_map(query_map(request)), SELFTEST_CHARS));
    return ok_response();
}

} // namespace qlm::api
