/*
 * Builds, stores and lists lesson books: text files with one JSON conversation per line. Books
 * come from stored chats or from joining existing books; both ways collect their lines in memory
 * and end in save_lesson_book, which replaces the file and reads it back for its summary. The
 * listing uses the same summary, so a saved book and a listed one are described alike.
 */
#include "core/training/training.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/store/kv_keys.hpp"
#include "core/training/lines.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::training {

namespace {

constexpr std::size_t PREVIEW_LESSONS = 3;
constexpr std::size_t PREVIEW_CHARS = 160;

std::filesystem::path book_path(config::DataPaths const& paths, std::string_view name)
{
    return datasets_dir(paths) / fmt::format("{}.jsonl", name);
}

// The lines that are not blank.
std::vector<std::string_view> filled_lines(std::string_view text)
{
    auto lines = detail::split_lines(text);
    std::erase_if(lines, [](std::string_view line) { return text::trim(line).empty(); });
    return lines;
}

// The content of the first message with the role, when it is a text.
std::string first_content(json::Value const& lesson, std::string_view role)
{
    auto const* messages = lesson.find("messages");
    auto const* list = messages ? messages->as_array() : nullptr;
    if (!list)
        return {};
    for (auto const& message : *list) {
        auto const* found = message.find("role");
        if (!found || found->as_string() != role)
            continue;
        // The first message with the role decides: if its content is not text the result is empty,
        // and later messages are not tried.
        auto const* content = message.find("content");
        auto text = content ? content->as_string() : std::nullopt;
        return text ? std::string(text::first_chars(*text, PREVIEW_CHARS)) : std::string {};
    }
    return {};
}

std::string file_stem(std::filesystem::path const& path)
{
    return path.stem().string();
}

json::Value entry(std::string_view role, std::string content)
{
    return json::Object {{"content", std::move(content)}, {"role", role}};
}

// The system entry of a chat's agent: its prompt.md, trimmed, when the agent loads and the prompt
// has any text.
std::optional<std::string> agent_prompt(config::DataPaths const& paths, std::string_view agent)
{
    auto loaded = agents::load_spec(paths, agent);
    if (!loaded)
        return std::nullopt;
    auto text = fs::read_file(loaded->dir / "prompt.md");
    auto trimmed = text ? std::string(text::trim(*text)) : std::string {};
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// The lesson of one chat, or nothing when the chat does not end with an answer to a question.
Result<std::optional<std::string>> chat_lesson(
    engine::Engine const& engine, records::StoreSession const& chat, bool include_system)
{
    auto messages = QLM_TRY(store::list_messages(engine.store, chat.id));
    std::vector<std::pair<std::string, std::string>> entries;
    if (include_system) {
        if (auto prompt = agent_prompt(engine.paths, chat.agent))
            entries.emplace_back("system", std::move(*prompt));
    }
    for (auto const& message : messages) {
        if (message.kind != "text")
            continue;
        if (message.role != records::Role::user && message.role != records::Role::assistant)
            continue;
        auto const text = text::trim(message.content);
        if (text.empty())
            continue;
        std::string const role = message.role == records::Role::user ? "user" : "assistant";
        // Neighbouring messages of one role are joined, so roles alternate after the system entry:
        // user "a", user "b", assistant "c" becomes user "a\n\nb", assistant "c". Messages skipped
        // above do not break up a run.
        if (!entries.empty() && entries.back().first == role)
            entries.back().second += fmt::format("\n\n{}", text);
        else
            entries.emplace_back(role, std::string(text));
    }
    auto const turns
        = std::count_if(entries.begin(), entries.end(), [](auto const& e) { return e.first != "system"; });
    // Because roles alternate, two turns ending with the assistant hold a question before the
    // answer. The system entry does not count, so a prompt with a lone greeting gives 1 and no
    // lesson; a chat ending in a user message is dropped whole. With no entries the first test is
    // true and back() is not reached.
    if (turns < 2 || entries.back().first != "assistant")
        return std::optional<std::string> {};
    json::Array list;
    for (auto& [role, content] : entries)
        list.push_back(entry(role, std::move(content)));
    return std::optional<std::string> {lesson_line(std::move(list))};
}

} // namespace

namespace detail {

// The views point into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", "" and
// "b": the last line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

} // namespace detail

std::string lesson_line(json::Array messages)
{
    return json::to_string(json::Object {{"messages", std::move(messages)}});
}

std::optional<LessonBookSummary> summarize_lesson_book(std::filesystem::path const& path)
{
    auto text = fs::read_file(path);
    // Unreadable or ill-formed text gives no summary, which list_lesson_books skips and
    // save_lesson_book reports as an error.
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    auto const lines = filled_lines(*text);
    LessonBookSummary summary {
        .name = file_stem(path),
        .path = path.string(),
        .conversations = lines.size(),
        .bytes = text->size(),
        .preview = {},
    };
    // Only the first three filled lines are tried, and one that does not parse is not made up for:
    // with five lines and a broken second one, conversations is 5 and preview has 2 entries.
    for (std::size_t i = 0; i < lines.size() && i < PREVIEW_LESSONS; ++i) {
        auto lesson = json::parse(lines[i]);
        if (!lesson)
            continue;
        summary.preview.push_back(
            {.user = first_content(*lesson, "user"), .assistant = first_content(*lesson, "assistant")});
    }
    return summary;
}

std::vector<LessonBookSummary> list_lesson_books(config::DataPaths const& paths)
{
    std::vector<LessonBookSummary> out;
    std::error_code error;
    std::filesystem::directory_iterator entries(datasets_dir(paths), error);
    if (error)
        return out;
    for (auto const& item : entries) {
        auto const& path = item.path();
        // ".jsonl" alone is a name without an extension.
        if (path.extension() != ".jsonl" || path.stem().empty())
            continue;
        if (auto summary = summarize_lesson_book(path))
            out.push_back(std::move(*summary));
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    return out;
}

// The name goes into the file name as given, so callers pass a slug; a book already under that
// name is replaced. A line must hold no line feed of its own, or one lesson would become several
// lines.
Result<LessonBookSummary> save_lesson_book(
    config::DataPaths const& paths, std::string_view name, std::vector<std::string> const& lines)
{
    QLM_TRY(fs::create_folders(datasets_dir(paths)));
    std::string content;
    for (auto const& line : lines) {
        content += line;
        content += '\n';
    }
    auto const path = book_path(paths, name);
    QLM_TRY(fs::replace_file(path, content));
    // The file is already in place here; content that is not valid UTF-8 gives no summary and ends
    // in the error below.
    auto summary = summarize_lesson_book(path);
    if (!summary)
        return fail(NOT_READ_BACK, ErrorKind::Io);
    return std::move(*summary);
}

Result<> delete_lesson_book(config::DataPaths const& paths, std::string_view name)
{
    auto const path = book_path(paths, util::slugify(name));
    std::error_code error;
    if (!std::filesystem::remove(path, error)) {
        // remove returns false without an error code when there is no file, so one is set here to
        // give the failure a reason. delete_job_folder, by contrast, counts a missing folder as
        // success.
        if (!error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail(Error::from_error_code(error, fmt::format("removing {}", path.string())));
    }
    return {};
}

Result<LessonBookSummary> combine_lesson_books(
    config::DataPaths const& paths, std::string_view name, std::vector<std::string> const& parts)
{
    auto const slug = util::slugify(name);
    if (slug.empty())
        return fail(NEEDS_A_NAME, ErrorKind::InvalidInput);
    std::vector<std::string> lines;
    for (auto const& part : parts) {
        // A part that cannot be read is skipped; a part named twice adds its lines twice.
        auto text = fs::read_file(book_path(paths, util::slugify(part)));
        if (!text)
            continue;
        // The views point into text, which ends with this pass, so the lines are copied. Saving
        // starts after the last part is read, so the new book may take the name of one of its
        // parts.
        for (auto line : filled_lines(*text))
            lines.emplace_back(line);
    }
    if (lines.empty())
        return fail(NOTHING_TO_COMBINE, ErrorKind::InvalidInput);
    return save_lesson_book(paths, slug, lines);
}

Result<LessonBookSummary> lesson_book_from_chats(engine::Engine const& engine, std::string_view name,
    std::string_view agent, std::vector<std::string> const& chat_ids, bool include_system)
{
    auto const slug = util::slugify(name);
    if (slug.empty())
        return fail(NEEDS_A_NAME, ErrorKind::InvalidInput);
    std::vector<records::StoreSession> chats;
    // No ids means the chats listed for the agent. With ids the agent is not consulted, and an id
    // whose lookup fails or finds nothing is skipped.
    if (chat_ids.empty()) {
        chats = QLM_TRY(store::list_sessions(engine.store, agent));
    } else {
        for (auto const& id : chat_ids) {
            auto found = store::get_session(engine.store, id);
            if (found && *found)
                chats.push_back(std::move(**found));
        }
    }
    std::vector<std::string> lines;
    for (auto const& chat : chats) {
        auto lesson = QLM_TRY(chat_lesson(engine, chat, include_system));
        if (!lesson)
            continue;
        auto rating = QLM_TRY(store::kv_get(engine.store, store::FEEDBACK_SESSION_PREFIX + chat.id));
        // A rating of "-1" drops the chat, "1" adds its lesson twice so that it weighs double, and
        // anything else adds it once: chats rated "1", "-1" and unrated give 2 + 0 + 1 = 3 lines.
        if (rating == "-1")
            continue;
        lines.push_back(*lesson);
        if (rating == "1")
            lines.push_back(*lesson);
    }
    if (lines.empty())
        return fail(NO_USABLE_CHATS, ErrorKind::InvalidInput);
    return save_lesson_book(engine.paths, slug, lines);
}

json::Value list_agents_with_chats(engine::Engine const& engine)
{
    json::Array out;
    auto listed = agents::list_agents(engine.paths);
    if (!listed)
        return out;
    for (auto const& agent : *listed) {
        // An agent whose chats cannot be listed stays in the result with a count of 0.
        auto chats = store::list_sessions(engine.store, agent.slug);
        out.push_back(json::Object {
            {"agent", agent.slug},
            {"chats", chats ? chats->size() : 0},
            {"name", agent.spec.name},
        });
    }
    return out;
}

} // namespace qlm::training
