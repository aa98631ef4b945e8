/*
 * Reports on the interface pack and on newer program versions. The version check fetches
 * version.json from the download base worked out from the account's service URL, and update_answer
 * reshapes it without any network call of its own. The program's download is only named in the
 * answer, not fetched.
 */
#include "server/routes/updates.hpp"

#include "core/account/client.hpp"
#include "core/base/version.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/local/local_state.hpp"
#include "core/uipack/uipack.hpp"
#include "core/util/numbers.hpp"
#include "server/api/answer.hpp"

namespace qlm::api {

namespace {

// This computer's download in the version file's "files".
constexpr char PLATFORM_FILE_KEY[] = "linux";

// Returns a copy, so no config handle is held while the callers wait on the network.
std::string service_url(engine::Engine const& engine)
{
    return engine.config.read()->account.service_url;
}

json::Value member_or_null(json::Value const& value, std::string_view key)
{
    auto const* member = value.find(key);
    return member != nullptr ? *member : json::Value();
}

} // namespace

Response get_ui_pack(engine::SharedEngine const&, Request&)
{
    return json_response(uipack::pack_status());
}

Response post_ui_pack(engine::SharedEngine const& engine, Request&)
{
    auto checked = uipack::check_for_pack(engine->paths.data_root, service_url(*engine));
    if (!checked)
        return error_response(checked.error());
    return json_response(*checked);
}

json::Value update_answer(json::Value const& version_file, std::string_view version_url)
{
    auto const* version = version_file.find("version");
    // A missing version, or one that is not text, counts as 0.0.0 instead of failing the check.
    std::string const latest(version != nullptr ? version->as_string().value_or("0.0.0") : "0.0.0");
    // Stays null unless the version file names a download for this platform.
    json::Value file;
    if (auto const* files = version_file.find("files"); files != nullptr && files->is_object()) {
        auto const name = (*files)[PLATFORM_FILE_KEY].as_string().value_or("");
        if (!name.empty()) {
            // Keeps the URL up to and including its last slash: "a/b/version.json" gives "a/b/",
            // and the file "x" becomes "a/b/downloads/x". Without a slash, rfind's npos plus 1
            // wraps to 0 and the folder is empty.
            auto const folder = version_url.substr(0, version_url.rfind('/') + 1);
            file = std::string(folder) + "downloads/" + std::string(name);
        }
    }
    return json::Object {
        {"current", PROGRAM_VERSION},
        {"file", std::move(file)},
        {"latest", latest},
        {"newer", util::version_is_newer(latest, PROGRAM_VERSION)},
        {"notes", member_or_null(version_file, "notes")},
        {"runtime_build", member_or_null(version_file, "runtime_build")},
        {"url", member_or_null(version_file, "url")},
    };
}

Response get_update_check(engine::SharedEngine const& engine, Request&)
{
    auto const url = local::download_base_of(service_url(*engine)) + "/version.json";
    http::Request request;
    request.url = url;
    request.options = account::service_client();
    // The status is not looked at: any JSON body is taken.
    auto answer = http::send(request);
    if (!answer)
        return error_response(answer.error());
    // An error page that is not JSON fails here; one that is JSON but lacks the expected members
    // gives version 0.0.0 and nulls.
    auto version_file = json::parse(answer->body);
    if (!version_file)
        return error_response(version_file.error());
    return json_response(update_answer(*version_file, url));
}

} // namespace qlm::api
