/*
 * Turns an office tool call into a JSON command and queues it in the Engine's office state under
 * the chat's id. A file argument is first resolved against the places where the office's folder
 * may be found, which come from the root the office announced and the tool folders, and becomes a
 * path relative to that folder. The root and the queue have separate mutexes, each held just for
 * one copy or one push. The tool descriptions for the model are at the end and must agree with the
 * inputs read here.
 */
#include "core/engine/turn/office_tools.hpp"

#include "core/base/text.hpp"
#include "core/builtins/builtins.hpp"
#include "core/engine/engine.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <system_error>

namespace qlm::office {

namespace {

constexpr char LEAVES[] = "the path cannot leave the office's files folder";

std::unexpected<Error> refused(std::string text)
{
    return fail(std::move(text), ErrorKind::InvalidInput);
}

// The path's parts, without the empty ones of doubled or trailing separators.
std::vector<std::string> parts_of(std::filesystem::path const& path)
{
    // "/data/files/" gives "/", "data" and "files": the root is a part of its own, which keeps
    // absolute and relative paths apart when they are compared.
    std::vector<std::string> parts;
    for (auto const& part : path)
        if (!part.empty())
            parts.push_back(part.string());
    return parts;
}

// The last part, none for a root alone: "/" here, or a drive such as "C:" of a Windows office.
std::optional<std::string> last_name(std::filesystem::path const& path)
{
    auto parts = parts_of(path);
    if (parts.empty() || parts.back() == "/" || (parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':'))
        return std::nullopt;
    return parts.back();
}

std::string forward_slashes(std::string_view text)
{
    std::string out(text);
    std::ranges::replace(out, '\\', '/');
    return out;
}

bool is_folder(std::filesystem::path const& path)
{
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // folder.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The rest of `path` after `place` when it lies inside it part by part, "/" between the parts.
std::optional<std::string> inside(std::filesystem::path const& path, std::filesystem::path const& place)
{
    auto whole = parts_of(path);
    auto start = parts_of(place);
    // Comparing parts rather than text keeps "/data/files2/a" out of "/data/files". A place
    // without parts contains nothing, or it would match every path.
    if (start.empty() || start.size() > whole.size() || !std::equal(start.begin(), start.end(), whole.begin()))
        return std::nullopt;
    // Stays empty when the path is the place itself, which is still a match and differs from none.
    std::string rest;
    for (auto it = whole.begin() + static_cast<std::ptrdiff_t>(start.size()); it != whole.end(); ++it) {
        if (!rest.empty())
            rest += '/';
        rest += *it;
    }
    return rest;
}

} // namespace

// The announced folder comes first, and resolve_office_file takes the folder's name from it. The
// others are likely copies of it: a tool folder with the same last name, or a folder of that name
// directly inside one. For "C:\Office\Files" and the tool folder "/mnt/work" the list is
// "C:/Office/Files", then "/mnt/work/Files" if that is a folder.
std::vector<std::filesystem::path> office_places(
    std::optional<std::string> const& files_root, std::vector<std::filesystem::path> const& folders)
{
    std::vector<std::filesystem::path> places;
    if (!files_root || files_root->empty())
        return places;
    // An office on Windows announces its folder with backslashes.
    auto office = config::expand_home(forward_slashes(*files_root));
    places.push_back(office);
    auto name = last_name(office);
    if (!name)
        return places;
    for (auto const& folder : folders) {
        if (last_name(folder) == name)
            places.push_back(folder);
        else if (is_folder(folder / *name))
            places.push_back(folder / *name);
    }
    return places;
}

std::vector<std::filesystem::path> add_office_folder(
    engine::Engine const& engine, std::vector<std::filesystem::path> const& folders)
{
    // Copied under the lock, so that the disk checks in office_places run without holding it.
    std::optional<std::string> files_root;
    {
        std::lock_guard lock(engine.office_state->files_root_mutex);
        files_root = engine.office_state->files_root;
    }
    return office_places(files_root, folders);
}

// Gives the path relative to the office's folder with forward slashes, or a refusal worded for the
// model. An empty result stands for the folder itself.
Result<std::string> resolve_office_file(std::string_view file, std::vector<std::filesystem::path> const& places)
{
    auto trimmed = text::trim(file);
    if (trimmed.empty())
        return refused("say which file");
    auto given = forward_slashes(trimmed);
    auto expanded = config::expand_home(given);
    std::string relative;
    // The test for a colon catches drive paths such as "C:/Office/Files/a.pdf" on systems where
    // std::filesystem sees them as relative.
    if (expanded.is_absolute() || expanded.has_root_name() || (given.size() > 1 && given[1] == ':')) {
        std::optional<std::string> rest;
        for (auto const& place : places)
            if ((rest = inside(expanded, place)))
                break;
        if (!rest)
            return refused(
                fmt::format("{} is outside the office's files folder, which is all the office can show", given));
        relative = std::move(*rest);
    } else {
        std::string_view path = given;
        while (path.starts_with("./"))
            path.remove_prefix(2);
        // Models may put the folder's own name in front: with a folder "Files",
        // "./Files/Reports/a.docx" becomes "Reports/a.docx".
        if (!places.empty())
            if (auto name = last_name(places.front()); name && path.starts_with(*name + "/"))
                path.remove_prefix(name->size() + 1);
        // Tested after the stripping, because "Files//etc" turns into "/etc" only once the
        // folder's name is gone.
        if (path.starts_with("/"))
            return refused(LEAVES);
        relative = std::string(path);
    }
    // Holds for both branches, as the rest of an absolute path can contain ".." too. Whole parts
    // are compared, so "a..b.txt" passes while "a/../b" is refused even though it would end up
    // inside.
    for (auto part : std::views::split(std::string_view(relative), '/'))
        if (std::string_view(part.begin(), part.end()) == "..")
            return refused(LEAVES);
    for (auto const& place : places) {
        // Places that are not folders on this computer are skipped. The first one that is decides
        // alone: a file missing there is not looked for in the later places.
        if (!is_folder(place))
            continue;
        if (relative.empty())
            return relative;
        // A link inside the folder may lead anywhere: the file must stay inside once links are followed.
        auto joined = fs::contained_path(place, relative);
        if (!joined)
            return refused(LEAVES);
        std::error_code error;
        if (!std::filesystem::exists(*joined, error))
            return refused(fmt::format(
                "there is no file at {} in the office's files folder; find it with the file tools first", relative));
        return relative;
    }
    // None of the places is a folder on this computer, so existence and links cannot be checked
    // and the path goes on as it is.
    return relative;
}

bool is_office_chat(engine::Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, store::OFFICE_CHAT_PREFIX + std::string(chat_id));
    // The key's presence is what marks the chat, whatever its value. A failed read counts as no
    // office chat.
    return value && value->has_value();
}

// Either spelling of theater counts, in upper or lower case. Anything else, a missing screen
// included, means the projector, so the result is one of the two names.
std::string screen_target(json::Value const& input)
{
    auto screen = input["screen"].as_string();
    if (screen) {
        auto lower = text::to_lower(*screen);
        if (lower == "theater" || lower == "theatre")
            return "theater";
    }
    return "projector";
}

std::uint64_t office_page(json::Value const& input)
{
    auto const& page = input["page"];
    // A page not held as an unsigned integer, or not given, becomes 1, and 0 is raised to 1.
    if (page.kind() != json::Kind::U64)
        return 1;
    return std::max<std::uint64_t>(*page.as_u64(), 1);
}

tools::ToolOutcome run_office_tool(
    engine::Engine& engine, std::string_view chat_id, OfficeTool tool, json::Value const& input)
{
    auto roots = engine.config.read()->tools.roots;
    auto places = add_office_folder(engine, builtins::expand_folders(roots));
    auto page = office_page(input);

    // Called only by the tools that take a file, so stop and show_desktop do not fail for want of
    // one.
    auto resolved = [&]() { return resolve_office_file(input["file"].as_string().value_or(""), places); };
    json::Object command;
    switch (tool) {
    case OfficeTool::show_file:
    case OfficeTool::hand:
    case OfficeTool::play: {
        auto file = resolved();
        if (!file)
            return {file.error().message(), true, {}};
        if (tool == OfficeTool::show_file)
            command = json::Object {{"do", "show"}, {"file", *file}, {"page", page},
                {"screen", screen_target(input)}, {"what", "file"}};
        else if (tool == OfficeTool::hand)
            command = json::Object {{"do", "hand"}, {"file", *file}, {"page", page}};
        else
            command = json::Object {{"do", "play"}, {"file", *file}, {"screen", screen_target(input)}};
        break;
    }
    case OfficeTool::show_desktop:
        command = json::Object {{"do", "show"}, {"screen", screen_target(input)}, {"what", "desktop"}};
        break;
    case OfficeTool::stop:
        command = json::Object {{"do", "stop"}};
        // Without a screen the command leaves the key out, which clears everything. Filling it in
        // with screen_target would narrow that to the projector.
        if (auto screen = input["screen"].as_string(); screen && !screen->empty())
            command = json::Object {{"do", "stop"}, {"screen", screen_target(input)}};
        break;
    }

    // Nothing has been queued up to here, so a call from another chat leaves no command behind.
    if (!is_office_chat(engine, chat_id))
        return {"Office tools work only in the agent's RO Zezozo chat, while someone is talking to it in the "
                "office.",
            true, {}};
    json::Value value(std::move(command));
    // Written out before the value is moved into the queue; the reply quotes it to the model.
    auto text = json::to_string(value);
    {
        std::lock_guard lock(engine.office_state->commands_mutex);
        // The first command of a chat creates its list; later ones are added behind it, keeping
        // the order of the calls.
        engine.office_state->commands[std::string(chat_id)].push_back(std::move(value));
    }
    return {
        fmt::format(
            "Ready: the office does this as soon as you answer ({}). Say one short sentence about it.", text),
        false, {}};
}

} // namespace qlm::office

namespace qlm::office {

// The property names here are the keys run_office_tool and its helpers read: "file", "page" and
// "screen". Renaming one here alone would make the value the model sends go unnoticed.
std::vector<OfficeToolLine> office_tools()
{
    auto file = [] {
        return json::Value(json::Object {
            {"description", "path inside the office's files folder, e.g. Reports/Quarterly review.docx"},
            {"type", "string"}});
    };
    // The two names offered are the ones screen_target returns.
    auto screen = [] {
        return json::Value(json::Object {{"description", "projector (main office) or theater"},
            {"enum", json::Array {"projector", "theater"}}, {"type", "string"}});
    };
    std::vector<OfficeToolLine> tools;
    tools.push_back({OfficeTool::hand,
        builtins::tool_def("office", "hand",
            "Hand the person a document as paper in the RO Zezozo. Find the file with the file tools first.",
            json::Object {{"file", file()},
                {"page",
                    json::Object {{"description", "first page to show, default 1"}, {"type", "integer"}}}},
            {"file"})});
    tools.push_back({OfficeTool::play,
        builtins::tool_def("office", "play",
            "Play a video from the office's files folder on a screen in the office.",
            json::Object {{"file", file()}, {"screen", screen()}}, {"file"})});
    tools.push_back({OfficeTool::show_file,
        builtins::tool_def("office", "show_file",
            "Show one page of a document large on a screen in the office.",
            json::Object {
                {"file", file()}, {"page", json::Object {{"type", "integer"}}}, {"screen", screen()}},
            {"file"})});
    tools.push_back({OfficeTool::show_desktop,
        builtins::tool_def("office", "show_desktop",
            "Show the office computer's desktop on a screen, refreshed about once a second.",
            json::Object {{"screen", screen()}}, {})});
    tools.push_back({OfficeTool::stop,
        builtins::tool_def("office", "stop",
            "Clear a screen, or everything including the paper in the person's hand when no screen is given.",
            json::Object {{"screen", screen()}}, {})});
    return tools;
}

} // namespace qlm::office
