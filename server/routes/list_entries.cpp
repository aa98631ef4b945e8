/*
 * Builds the JSON for the lists that the routes answer with, out of configuration records, model
 * entries, tool groups, secrets and files on disk. Nothing here keeps state between calls: the
 * caller passes in what it has already read and gets a new value back. What no record holds, such
 * as a runner's status or the tools of a group, is asked for during the call. tool_group_entries
 * shortens tool names and leaves the tools themselves to tool_entries. local_backup_files_step
 * walks a folder and lets its callback choose the entries, a choice that local_backup_file_entry
 * can make for one file.
 */
#include "server/routes/list_entries.hpp"

#include "core/base/text.hpp"
#include "core/builtins/builtins.hpp"
#include "core/builtins/registry.hpp"
#include "core/config/secret_refs.hpp"
#include "core/records/listings.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace qlm::api {

namespace {

// Whether this computer meets a group's need.
bool meets(ToolReadiness const& readiness, builtins::GroupNeed need)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a need is added.
    switch (need) {
    case builtins::GroupNeed::nothing: return true;
    case builtins::GroupNeed::shared_folder: return readiness.folder_shared;
    case builtins::GroupNeed::phone_line: return readiness.phone_set_up;
    case builtins::GroupNeed::media_model: return readiness.media_downloaded;
    case builtins::GroupNeed::mail_account: return readiness.mail_added;
    case builtins::GroupNeed::screen: return readiness.screen_reached;
    }
    // Reached only by a value outside the cases above, which then counts as met.
    return true;
}

// Both the length of the hint and the length a key must exceed to get one, counted in characters
// and not bytes.
constexpr std::size_t HINT_CHARS = 4;

} // namespace

json::Value provider_entry(std::string_view id, config::ProviderConfig const& provider)
{
    json::Array models;
    for (auto const& model : provider.models)
        models.push_back(model);
    return json::Object {
        {"base_url", provider.base_url},
        {"enabled", provider.enabled},
        {"id", std::string(id)},
        {"kind", config::provider_kind_name(provider.kind)},
        {"label", optional_text(provider.label)},
        {"locality", provider.locality == config::Locality::cloud ? "cloud" : "local"},
        {"models", std::move(models)},
        {"needs_secret", optional_text(provider.secret)},
        {"service", optional_text(provider.service)},
        {"workspace_id", optional_text(provider.workspace_id)},
    };
}

json::Value mcp_server_entry(std::string_view id, config::McpServerConfig const& server)
{
    return json::Object {{"config", config::mcp_server_config_to_value(server)}, {"id", std::string(id)}};
}

json::Value node_mcp_server_entry(std::string_view id, config::McpServerConfig const& server)
{
    // Two-way choice: a kind other than http is written as "stdio".
    return json::Object {
        {"description", server.description},
        {"enabled", server.enabled},
        {"id", std::string(id)},
        {"kind", server.kind == config::McpKind::http ? "http" : "stdio"},
    };
}

json::Value runner_entry(config::RunnerConfig const& runner, runners::RunnerTable& table)
{
    auto status = runners::status(table, runner.id);
    // Lines are dropped from the front, so the newest stay: a log of 12 loses its first 7. The
    // size check must come first, because stepping back 5 from the end of a shorter log would pass
    // its beginning. Only this call's copy of the status is cut.
    if (status.log.size() > RUNNER_ENTRY_LOG_LINES)
        status.log.erase(status.log.begin(), std::prev(status.log.end(), RUNNER_ENTRY_LOG_LINES));
    return json::Object {
        {"config", config::runner_config_to_value(runner)},
        {"status", records::runner_status_to_value(status)},
    };
}

json::Value served_model_entry(chat::ModelEntry const& model)
{
    // The id here is the entry's `model` field, while model_names and selected_model_names collect
    // its `key`; the two are not interchangeable.
    return json::Object {{"id", model.model}, {"object", "model"}, {"owned_by", "this computer"}};
}

json::Value tool_group_entries(std::span<std::string const> groups, ToolReadiness const& readiness,
    builtins::BuiltinContext const* context)
{
    json::Array entries;
    for (auto const& group : groups) {
        // Null for a group that is not in the group table. Such a group still gets an entry: it
        // counts as ready, its "missing" is empty and it has none of the page's words.
        auto const* described = builtins::find_group(group);
        bool const ready = !described || meets(readiness, described->need);
        std::string_view const missing = described ? described->missing : std::string_view();
        // The short names: an agent is granted the group, not "builtin__{group}__{tool}".
        auto tools = builtins::catalogue(context, group);
        // For the group "files" the prefix is "builtin__files__", so "builtin__files__read" is
        // listed as "read". A name without the prefix is left as it is.
        auto const prefix = fmt::format("builtin__{}__", group);
        for (auto& tool : tools) {
            if (tool.name.starts_with(prefix))
                tool.name.erase(0, prefix.size());
        }
        json::Object entry {
            {"group", group},
            {"missing", std::string(missing)},
            {"ready", ready},
            {"tools", tool_entries(tools)},
        };
        // The page's words for the group.
        if (described) {
            entry.insert_or_assign("name", std::string(described->name));
            entry.insert_or_assign("explain", std::string(described->explain));
            // The member is left out, not written empty, so a reader can tell by its absence that
            // the group has no separate phone name.
            if (!described->phone_name.empty())
                entry.insert_or_assign("phone_name", std::string(described->phone_name));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

json::Value tool_entries(std::span<chat::ToolDef const> tools)
{
    json::Array entries;
    for (auto const& tool : tools)
        entries.push_back(json::Object {{"description", tool.description}, {"name", tool.name}});
    return entries;
}

json::Value access_key_entries(config::Secrets const& secrets)
{
    json::Array entries;
    for (auto const& [name, key] : secrets) {
        // The secrets also hold entries that are not access keys; the prefix in the name is all
        // that tells them apart here.
        if (!name.starts_with(config::ACCESS_KEY_PREFIX))
            continue;
        std::string hint = "\u2026";
        // A key of 5 characters shows its last 4, a key of 4 shows none. Counting characters keeps
        // a multi-byte character from being cut in half.
        if (text::char_count(key) > HINT_CHARS)
            hint += text::last_chars(key, HINT_CHARS);
        // The label is what follows the prefix: "api_key_laptop" is listed as "laptop". The key
        // itself goes no further than the hint.
        entries.push_back(
            json::Object {{"hint", std::move(hint)}, {"label", name.substr(config::ACCESS_KEY_PREFIX.size())}});
    }
    return entries;
}

json::Value gguf_file_entries(std::span<FoundFile const> files)
{
    json::Array entries;
    // A path on disk may hold bytes that are not valid UTF-8, which JSON text must be. The path is
    // therefore converted, and for such a file the listed text can differ from the name on disk.
    for (auto const& file : files)
        entries.push_back(
            json::Object {{"path", text::to_valid_utf8(file.path.native())}, {"size", file.size}});
    return entries;
}

json::Value dir_file_entries(std::span<FolderFile const> files)
{
    json::Array entries;
    for (auto const& file : files)
        entries.push_back(json::Object {{"name", file.name}, {"size", file.size}});
    return entries;
}

std::set<std::string> model_names(std::span<chat::ModelEntry const> models)
{
    // Models that share a key count once, and the names come out sorted.
    std::set<std::string> names;
    for (auto const& model : models)
        names.insert(model.key);
    return names;
}

std::set<std::string> selected_model_names(std::span<chat::ModelEntry const> models)
{
    std::set<std::string> names;
    for (auto const& model : models) {
        // Where the model runs is the only test; nothing here looks at a choice made by the user.
        if (model.locality == config::Locality::cloud)
            names.insert(model.key);
    }
    return names;
}

json::Value email_account_entry(std::string_view id, config::EmailAccount const& account)
{
    return json::Object {{"address", account.address}, {"display_name", account.display_name},
        {"enabled", account.enabled}, {"id", std::string(id)}, {"imap_host", account.imap_host},
        {"imap_port", account.imap_port}, {"smtp_host", account.smtp_host}, {"smtp_port", account.smtp_port},
        {"user", account.user}};
}

json::Value calendar_account_entry(
    std::string_view id, config::CalendarAccount const& account, config::Secrets const* secrets)
{
    std::string_view const password = account.password;
    // Without readable secrets this is false even for a password written out in the settings, and
    // the null test also guards the lookup below. The server is not asked, so true means that a
    // credential is held, not that it works.
    bool signed_in = !password.empty() && secrets;
    // For a reference, the part after the prefix is the name of the entry to look for. Other text
    // is taken as the password itself and needs no lookup.
    if (signed_in && password.starts_with(config::SECRET_REF_PREFIX))
        signed_in = secrets->contains(std::string(password.substr(config::SECRET_REF_PREFIX.size())));
    return json::Object {{"calendar", account.calendar}, {"enabled", account.enabled}, {"id", std::string(id)},
        {"kind", account.kind}, {"label", account.label.value_or(std::string(id))}, {"signed_in", signed_in},
        {"url", account.url}, {"user", account.user}};
}

json::Value office_agent_entry(std::string_view slug, config::AgentSpec const& spec, std::string_view node_id,
    std::map<std::string, office::OfficeLineStatus, std::less<>> const& lines)
{
    auto const line = lines.find(slug);
    // An agent with no home, or an empty one, belongs to no particular computer and so is not
    // elsewhere.
    bool const elsewhere = spec.home && !spec.home->empty() && *spec.home != node_id;
    // "line" and "office" stay in the object as default json values when there is nothing to tell,
    // so the members are the same for every agent.
    return json::Object {{"elsewhere", elsewhere},
        {"line", line == lines.end() ? json::Value() : office::line_status_to_value(line->second)},
        {"name", spec.name}, {"office", spec.office ? json::Value(*spec.office) : json::Value()},
        {"slug", std::string(slug)}};
}

json::Value agent_name_slug_entry(std::string_view slug, config::AgentSpec const& spec)
{
    return json::Object {{"name", spec.name}, {"slug", std::string(slug)}};
}

std::vector<json::Value> local_backup_files_step(std::filesystem::path const& folder,
    std::function<std::optional<json::Value>(std::filesystem::directory_entry const&)> const& read_entry)
{
    std::vector<json::Value> entries;
    std::error_code code;
    // The error_code overloads report through `code` instead of throwing. A folder that is missing
    // or closed to us sets it here, and the loop never starts.
    std::filesystem::directory_iterator listing(folder, code);
    // An entry that cannot be read ends the listing: the iterator cannot go past it.
    for (; !code && listing != std::filesystem::directory_iterator(); listing.increment(code)) {
        // An entry that the callback turns down is only skipped. Entries gathered before a failing
        // step are kept and returned.
        if (auto entry = read_entry(*listing))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<json::Value> local_backup_file_entry(std::filesystem::directory_entry const& entry, bool mine)
{
    auto name = text::to_valid_utf8(entry.path().filename().native());
    if (!name.ends_with(".qlmbackup"))
        return std::nullopt;
    std::error_code code;
    // A directory with the right ending is listed with size 0, since file_size gives no dependable
    // figure for one. On failure file_size returns the largest possible value, so `code` has to be
    // checked before `size` is used.
    auto const size = entry.is_directory(code) ? std::uintmax_t(0) : entry.file_size(code);
    if (code)
        return std::nullopt;
    auto const written = entry.last_write_time(code);
    if (code)
        return std::nullopt;
    // The epoch of file_clock differs between platforms, so the time is first converted to the
    // system clock, which counts from 1970. floor rounds down where a plain cast rounds towards
    // zero: half a second before 1970 becomes -1 and is refused below, not 0.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written))
                             .time_since_epoch()
                             .count();
    // Must come before the conversion to unsigned, which would turn -1 into a time in the very
    // distant future.
    if (seconds < 0)
        return std::nullopt;
    return json::Value(json::Object {{"file", text::to_valid_utf8(entry.path().native())}, {"mine", mine},
        {"name", std::move(name)}, {"size", std::uint64_t(size)}, {"when", std::uint64_t(seconds)}});
}

json::Value id_name_entries(std::span<account::BackupPart const> parts)
{
    json::Array list;
    for (auto const& part : parts)
        list.push_back(json::Object {{"id", std::string(part.key)}, {"name", std::string(part.label)}});
    return list;
}

} // namespace qlm::api
