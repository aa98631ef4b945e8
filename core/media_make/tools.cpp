/*
 * Offers the media tools to a chat turn, carries out their calls, and runs the settings page's
 * trial. A call starts in run_media_tool, which copies the settings and lets made_by_tool choose a
 * maker: a ComfyUI workflow, the image service, or make(). Picture names written by the model are
 * first turned into checked paths where make() takes them. The files that come back are then moved
 * or written among the chat's files and answered as markdown links. The trial shares make() but
 * stores nothing in a chat: its uploaded picture lives in a scratch folder that must last until
 * the making ends.
 */
#include "core/media_make/make.hpp"

#include "core/agents/agents.hpp"
#include "core/attachments/attachments.hpp"
#include "core/attachments/chat_folder.hpp"
#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/builtins/builtins.hpp"
#include "core/config/data_dir.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace qlm::media {

namespace stdfs = std::filesystem;

namespace {

// The refusal in resolve_pictures spells this number out as a word, so the two change together.
constexpr int MAX_PICTURES = 4;

// One property of a tool's input schema. Without a description the key is left out, so
// property("integer") gives just {"type": "integer"}.
json::Value property(std::string_view type, std::string_view description = {})
{
    json::Object out {{"type", std::string(type)}};
    if (!description.empty())
        out.insert_or_assign("description", std::string(description));
    return out;
}

// Builds a definition whose input schema is an object. The word becomes the end of the tool's full
// name: "image" gives "builtin__media__image".
chat::ToolDef tool(std::string_view word, std::string description, json::Object properties,
    std::vector<std::string> required)
{
    json::Array needed;
    for (auto& field : required)
        needed.push_back(std::move(field));
    return chat::ToolDef {fmt::format("builtin__media__{}", word), std::move(description),
        json::Object {
            {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(needed)}}};
}

// An address stored as an empty string counts as not set, the same as one that is absent.
bool is_set(std::optional<std::string> const& text)
{
    return text && !text->empty();
}

// An entry for the kind with an empty computer id counts as no computer.
bool has_computer(config::MediaConfig const& media, std::string_view kind)
{
    auto const on = media.on.find(std::string(kind));
    return on != media.on.end() && !on->second.empty();
}

// Names each workflow with its placeholders, since the model learns from this text alone what it
// may pass. A workflow "poster" with placeholders prompt and seed and the description "Big text"
// reads "poster (inputs: prompt, seed) — Big text"; entries are parted by "; ".
std::string run_description(std::vector<MediaWorkflow> const& workflows)
{
    std::vector<std::string> entries;
    for (auto const& workflow : workflows) {
        auto entry = fmt::format("{} (inputs: {})", workflow.name, fmt::join(workflow.placeholders, ", "));
        if (!workflow.description.empty())
            entry += " \u2014 " + workflow.description;
        entries.push_back(std::move(entry));
    }
    return fmt::format(
        "Run any installed ComfyUI workflow by name with its inputs. Available: {}", fmt::join(entries, "; "));
}

// The folders the chat's agent may use: its own inside the shared ones, else the shared ones.
std::pair<std::vector<stdfs::path>, std::optional<config::AgentSpec>> allowed_folders(
    engine::Engine const& engine, std::string_view chat_id)
{
    std::vector<std::string> roots;
    {
        // The block copies the folders out, so that what read() returned is gone before the store
        // and the agent are looked up.
        auto config = engine.config.read();
        roots = config->tools.roots;
    }
    auto const shared = builtins::expand_folders(roots);
    auto session = store::get_session(engine.store, chat_id);
    // A failed lookup and a session that does not exist end alike: the shared folders apply with
    // no agent. The same goes for an agent whose spec cannot be loaded.
    if (!session || !*session)
        return {shared, std::nullopt};
    auto agent = agents::load_spec(engine.paths, (*session)->agent);
    if (!agent)
        return {shared, std::nullopt};
    return {builtins::agent_folders(shared, agent->spec), agent->spec};
}

// Turns the names the model listed into paths of picture files, in the order given. Anything but
// an array gives an empty list and no error, and entries that are not strings or are blank are
// skipped. The first name that cannot be used fails the whole call, so a picture is never silently
// left out of the work.
Result<std::vector<std::string>> resolve_pictures(
    engine::Engine const& engine, std::string_view chat_id, json::Value const& listed)
{
    std::vector<std::string> pictures;
    auto const* list = listed.as_array();
    if (list == nullptr)
        return pictures;
    auto const allowed = allowed_folders(engine, chat_id).first;
    auto const files = attachments::files_dir(engine.paths.account_dir, chat_id);
    for (auto const& element : *list) {
        auto given = element.as_string();
        if (!given)
            continue;
        std::string const name(text::trim(*given));
        if (name.empty())
            continue;
        std::optional<stdfs::path> taken;
        // A bare name is looked for among the chat's files first, under the cleaned form that
        // free_name and moved_in also store by. A name with a slash or backslash skips this and is
        // taken as a path.
        if (name.find_first_of("/\\") == std::string::npos && files) {
            auto const candidate = *files / attachments::safe_file_name(name);
            std::error_code error;
            if (stdfs::is_regular_file(candidate, error))
                taken = candidate;
        }
        if (!taken) {
            std::error_code error;
            // Resolves symbolic links and ".." before the folder test, and fails when nothing is
            // there. With /home/a/pics allowed, "/home/a/pics/../keys.png" becomes
            // /home/a/keys.png and is refused; comparing the text as written would have let it
            // through. A bare name not found in the chat arrives here too and resolves against the
            // process's working directory.
            auto const canonical = stdfs::canonical(config::expand_home(name), error);
            if (error)
                return fail(fmt::format("The picture {} was not found. Attach it to the chat, or give its full path "
                                        "in one of your folders.",
                                name),
                    ErrorKind::NotFound);
            bool const inside = std::ranges::any_of(
                allowed, [&](stdfs::path const& folder) { return fs::is_within(folder, canonical); });
            if (!inside)
                return fail(fmt::format("The picture {} is outside the folders this agent may use.", name),
                    ErrorKind::Permission);
            // No tool reaches the node's settings, keys and chats, also through a shared folder.
            QLM_TRY(builtins::refuse_in_data_root(engine.paths.data_root, canonical, name));
            // The resolved path is kept, not the name as given, so the maker gets the very path
            // that was tested.
            taken = canonical;
        }
        // Applies to both ways of finding the file: being attached to the chat does not make it a
        // picture.
        if (!attachments::sniff_mime(*taken).starts_with("image/"))
            return fail(fmt::format("{} is not a picture.", name), ErrorKind::InvalidInput);
        pictures.push_back(taken->string());
    }
    // Counts what is left after the skipping above. A picture listed twice counts twice.
    if (pictures.size() > MAX_PICTURES)
        return fail("At most four pictures can be used at once.", ErrorKind::InvalidInput);
    return pictures;
}

// The name with "-2", "-3" ... before its extension.
std::string numbered(stdfs::path const& safe, int number)
{
    // Numbers below 2 leave the name as it is: "cat.png" stays "cat.png" for 1 and becomes
    // "cat-3.png" for 3.
    return number < 2 ? safe.string() : fmt::format("{}-{}{}", safe.stem().string(), number, safe.extension().string());
}

// A name among the chat's files that no file holds yet.
std::string free_name(stdfs::path const& folder, std::string const& wanted)
{
    stdfs::path const safe(attachments::safe_file_name(wanted));
    for (int number = 1;; ++number) {
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // taken name.
        if (stdfs::symlink_status(folder / numbered(safe, number), error).type() == stdfs::file_type::not_found)
            return numbered(safe, number);
    }
}

// Moves the engine's output among the chat's files under a free name, never over a file there;
// none when it cannot be moved (another file system), so that it is read and written instead.
std::optional<std::string> moved_in(stdfs::path const& folder, MadeFile const& made)
{
    // An empty path means that the maker holds the bytes in memory, so there is nothing to move.
    if (made.file.empty() || !fs::create_folders(folder))
        return std::nullopt;
    stdfs::path const safe(attachments::safe_file_name(made.name));
    for (int number = 1;; ++number) {
        auto const name = numbered(safe, number);
        // The move itself reports whether the name is taken, so there is no separate look at the
        // folder that could be out of date by the time of the move.
        auto const moved = fs::move_entry_new(made.file, folder / name);
        if (moved)
            return name;
        // Only a taken name is worth another number. Any other error would come back for the next
        // one too and keep the loop going, so it hands over to the copy in store_made.
        if (!moved.error().is(ErrorKind::Exists))
            return std::nullopt;
    }
}

// Puts one made file among the chat's files, by a move if possible and otherwise through memory.
// After a move the record's size stays 0, as the caller reads only the name from it; do not rely
// on the size here.
Result<records::AttachmentInfo> store_made(attachments::ChatFolder const& folder, MadeFile& made)
{
    auto const files = folder.files();
    if (auto name = moved_in(files, made))
        return records::AttachmentInfo {*name, 0, attachments::mime_for(*name)};
    auto bytes = QLM_TRY(take_bytes(made));
    return attachments::save_file(folder, free_name(files, made.name), bytes);
}

// Pictures are embedded, while sound and video get a player with the plain link under it. For chat
// "42", "cat.png" of type image/png gives "![cat.png](/api/sessions/42/files/cat.png)". Other
// types get the link alone.
std::string markdown_line(std::string_view chat_id, std::string const& stored, std::string_view mime)
{
    auto const address = fmt::format("/api/sessions/{}/files/{}", chat_id, stored);
    auto const link = fmt::format("[{}]({})", stored, address);
    if (mime.starts_with("image/"))
        return "!" + link;
    if (mime.starts_with("audio/"))
        return fmt::format("<audio controls src=\"{}\"></audio>\n{}", address, link);
    if (mime.starts_with("video/"))
        return fmt::format("<video controls src=\"{}\" style=\"max-width:100%\"></video>\n{}", address, link);
    return link;
}

// Picks the maker for one tool call. The request is taken by value because its picture fields are
// rewritten before it is passed on.
Result<MadeFiles> made_by_tool(engine::Engine const& engine, std::string_view chat_id, MediaTool tool,
    config::MediaConfig const& media, json::Object request)
{
    // Only the pictures the dispatcher resolved reach a maker; a model-written list is dropped.
    request.erase("images");
    bool const comfy = is_set(media.comfy_url);
    auto const& paths = engine.paths;
    // For music and video a ComfyUI address goes before the kind's other ways, and the workflow
    // run is the one named like the kind. The request is copied, not moved, into either call.
    auto const kind_way = [&](std::string_view kind) -> Result<MadeFiles> {
        if (kind_is_set_up(media, kind) && !comfy)
            return make(engine, kind, json::Value(request));
        return make_comfyui(media, kind, paths, request);
    };
    switch (tool) {
    case MediaTool::image: {
        if (kind_is_set_up(media, "image") && !comfy) {
            // Copied out because "pictures" is erased from the request below. The makers behind
            // make() get "images" with resolved paths in its place, and no such field when the
            // list came out empty.
            json::Value const listed = request.contains("pictures") ? *request.find("pictures") : json::Value();
            auto const pictures = QLM_TRY(resolve_pictures(engine, chat_id, listed));
            request.erase("pictures");
            if (!pictures.empty()) {
                json::Array list;
                for (auto const& picture : pictures)
                    list.push_back(picture);
                request.insert_or_assign("images", std::move(list));
            }
            return make(engine, "image", json::Value(std::move(request)));
        }
        std::error_code error;
        // A ComfyUI address alone is not enough for pictures: without an image.json workflow the
        // call goes on to the image service below. Music and video have no such second way.
        if (comfy && stdfs::is_regular_file(workflows_dir(paths) / "image.json", error))
            return make_comfyui(media, "image", paths, request);
        json::Value const asked(request);
        auto const secrets = QLM_TRY(config::load_secrets(paths.account_dir));
        // A missing prompt is sent as empty text. A request with width 512 and no height asks for
        // "512x1024".
        return make_openai_image(
            media, secrets, std::string(asked["prompt"].as_string().value_or("")), size_text(asked));
    }
    case MediaTool::music:
        return kind_way("music");
    case MediaTool::video:
        return kind_way("video");
    case MediaTool::run: {
        json::Value const asked(request);
        // Points into asked, which therefore has to live until the call returns. Inputs that are
        // missing or not an object become an empty object.
        auto const* inputs = asked["inputs"].as_object();
        return make_comfyui(
            media, asked["workflow"].as_string().value_or(""), paths, inputs ? *inputs : json::Object {});
    }
    }
    // Each tool returns from its own case. A new MediaTool without one would arrive here, which is
    // undefined behaviour.
    std::unreachable();
}

} // namespace

// The table is built once and kept, but it stores functions, not answers: each call of define
// judges the settings and workflows handed to it, so changed settings need no rebuild. The order
// of the lines is the order in which the tools are offered.
std::vector<MediaToolLine> const& media_tool_lines()
{
    using Workflows = std::vector<MediaWorkflow>;
    using Offered = std::optional<chat::ToolDef>;
    auto const has_workflow = [](config::MediaConfig const& media, Workflows const& workflows,
                                  std::string_view name) {
        // An installed workflow counts only together with a ComfyUI address, since nothing could
        // run it otherwise.
        return is_set(media.comfy_url)
            && std::ranges::any_of(workflows, [&](auto const& workflow) { return workflow.name == name; });
    };
    static std::vector<MediaToolLine> const lines {
        {MediaTool::image, "image",
            [=](config::MediaConfig const& media, Workflows const& workflows) -> Offered {
                // Any one of four ways is enough: a workflow, an image service address, another
                // computer or a local model. The lambda holds its own copy of has_workflow,
                // because the static table outlives this function's locals.
                if (!has_workflow(media, workflows, "image") && !is_set(media.images_url)
                    && !has_computer(media, "image") && !media.image_model)
                    return std::nullopt;
                return tool("image",
                    "Make a picture from words, or change pictures the person gave: pass their file names "
                    "(attached to "
                    "this chat) or full paths (in your folders) as pictures, and say in the prompt what to "
                    "change. "
                    "Returns a link the user sees inline.",
                    json::Object {
                        {"prompt",
                            property("string", "What to make, or what to change in the given pictures.")},
                        {"pictures",
                            json::Object {{"type", "array"}, {"items", json::Object {{"type", "string"}}},
                                {"description",
                                    "Pictures to start from or combine: chat file names or full paths in "
                                    "your folders. "
                                    "Leave out to make a new picture."}}},
                        {"strength",
                            property("number",
                                "For models that redraw a picture: 0.2 keeps it close, 0.9 changes it a lot. "
                                "Default "
                                "0.6.")},
                        {"negative", property("string")},
                        {"width", property("integer")},
                        {"height", property("integer")},
                    },
                    {"prompt"});
            }},
        {MediaTool::music, "music",
            [=](config::MediaConfig const& media, Workflows const& workflows) -> Offered {
                // Unlike pictures, music has no service address among its ways; the video line
                // below follows the same pattern.
                if (!has_workflow(media, workflows, "music") && !has_computer(media, "music")
                    && !media.music_model)
                    return std::nullopt;
                return tool("music",
                    "Generate a music track from a description: genre, mood, instruments, tempo; optional "
                    "lyrics with "
                    "[verse]/[chorus] markers. Returns an audio file link.",
                    json::Object {{"tags", property("string", "style description")},
                        {"lyrics", property("string")}, {"seconds", property("integer", "length, 5-120")}},
                    {"tags"});
            }},
        {MediaTool::video, "video",
            [=](config::MediaConfig const& media, Workflows const& workflows) -> Offered {
                if (!has_workflow(media, workflows, "video") && !has_computer(media, "video")
                    && !media.video_model)
                    return std::nullopt;
                return tool("video", "Generate a short video clip from a text prompt (slow: minutes).",
                    json::Object {{"prompt", property("string")}, {"negative", property("string")}},
                    {"prompt"});
            }},
        {MediaTool::run, "run",
            [](config::MediaConfig const& media, Workflows const& workflows) -> Offered {
                // With no workflow installed, the description would have no name for the model to
                // choose.
                if (!is_set(media.comfy_url) || workflows.empty())
                    return std::nullopt;
                return tool("run", run_description(workflows),
                    json::Object {{"workflow", property("string")}, {"inputs", property("object")}},
                    {"workflow"});
            }},
    };
    return lines;
}

// Lists the workflows once and judges all lines by that one list, so the tools of a turn agree
// with each other.
std::vector<chat::ToolDef> media_tools(config::MediaConfig const& media, config::DataPaths const& paths)
{
    auto const workflows = list_workflows(paths);
    std::vector<chat::ToolDef> offered;
    for (auto const& line : media_tool_lines())
        if (auto def = line.define(media, workflows))
            offered.push_back(std::move(*def));
    return offered;
}

// Makes first and stores afterwards. A failed make returns its message with the error flag set,
// and input that is not an object is treated as an empty one.
tools::ToolOutcome run_media_tool(
    engine::Engine const& engine, std::string_view chat_id, MediaTool tool, json::Value const& input)
{
    config::MediaConfig media;
    {
        // The making can take minutes, so it works on a copy of the settings instead of holding on
        // to what read() returned.
        auto config = engine.config.read();
        media = clone_media_config(config->media);
    }
    auto made = made_by_tool(engine, chat_id, tool, media, input.is_object() ? input.object() : json::Object {});
    if (!made)
        return {made.error().message(), true, {}};

    // Held while the files go in, so that none lands beside a move of the chat to the trash.
    auto const folder = attachments::ChatFolder::hold(engine.store, engine.paths.account_dir, chat_id);
    std::vector<std::string> lines;
    bool stored_any = false;
    for (auto& file : *made) {
        // When the folder cannot be held, each file takes on that error instead of ending the
        // loop, so that the engine's outputs are still removed below.
        auto saved
            = folder ? store_made(*folder, file) : Result<records::AttachmentInfo>(fail(folder.error()));
        // Clears the engine's output whether or not it was stored. After a move the path no longer
        // exists, and the ignored error covers that.
        if (!file.file.empty()) {
            std::error_code ignored;
            stdfs::remove(file.file, ignored);
        }
        if (!saved) {
            // One failed file does not spoil the rest: with two made and one stored, the answer
            // has a link and a note and is no error. The error flag is set when nothing was
            // stored.
            lines.push_back(fmt::format("(could not save {}: {})", file.name, saved.error().message()));
            continue;
        }
        stored_any = true;
        // Uses the stored name, which may have gained a number, as in "cat-2.png"; the made name
        // could link to an older file.
        lines.push_back(markdown_line(chat_id, saved->name, file.mime));
    }
    return {fmt::format("Done. Show the user exactly this markdown so they see the result:\n{}", fmt::join(lines, "\n")),
        !stored_any, {}};
}

// Runs one request through make() and answers with the result inline. An uploaded picture has to
// become a file first, because "images" carries paths.
Result<json::Value> try_media(engine::Engine const& engine, json::Value const& request)
{
    json::Object asked = request.is_object() ? request.object() : json::Object {};
    // A fresh id for each trial keeps overlapping ones from removing each other's picture.
    auto const scratch = engine.paths.data_root / "tmp" / ("try-" + ids::new_uuid_v4());
    // Every return after this point goes through here, so the scratch folder goes on failure as
    // well. A new early return, or a QLM_TRY, would leave it behind. Where no picture was sent
    // there is no folder, and the removal does nothing.
    auto const removed = [&](Result<json::Value> answer) {
        std::error_code ignored;
        stdfs::remove_all(scratch, ignored);
        return answer;
    };
    // Copied before the erase, so that the encoded picture does not travel on inside the request
    // next to its path.
    json::Value const picture = asked.contains("picture_b64") ? *asked.find("picture_b64") : json::Value();
    asked.erase("picture_b64");
    if (auto text = picture.as_string(); text && !text->empty()) {
        // A folder that cannot be made fails the picture's write below, which says so.
        (void)fs::create_folders(scratch);
        json::Value const named = asked.contains("picture_name") ? *asked.find("picture_name") : json::Value();
        auto const file = scratch / attachments::safe_file_name(named.as_string().value_or("picture.png"));
        auto decoded = encoding::base64_decode(*text);
        std::string const bytes = decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
        if (auto written = fs::write_unshared_file(file, bytes); !written)
            return removed(fail(std::move(written).error()));
        asked.insert_or_assign("images", json::Array {file.string()});
    }
    asked.erase("picture_name");
    json::Value const whole(asked);
    // A kind that is missing or not text means a picture.
    std::string const kind(whole["kind"].is_string() ? whole["kind"].string() : std::string_view("image"));
    auto made = make(engine, kind, whole);
    if (!made)
        return removed(fail(std::move(made).error()));
    // Checked before front(), which must not be called on an empty list.
    if (made->empty())
        return removed(fail("the engine made nothing"));
    // Only the first is answered; the engine's files of the others go, their bytes unread.
    for (std::size_t i = 1; i < made->size(); ++i)
        (void)take_bytes((*made)[i]);
    auto& first = made->front();
    auto bytes = take_bytes(first);
    if (!bytes)
        return removed(fail(std::move(bytes).error()));
    return removed(
        json::Value(json::Object {{"name", first.name}, {"mime", first.mime}, {"b64", encoding::base64_encode(*bytes)}}));
}

} // namespace qlm::media
