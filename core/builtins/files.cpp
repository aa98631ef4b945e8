/*
 * Carries out the file tools: search, listing, reading, writing, appending, moving, deleting and
 * editing documents. Each path argument first goes through detail::resolve_checked, and the
 * helpers work with the path it returned. Paths that documents::document_kind recognises take the
 * document route on the blocking pool, where others are handled as bytes or text. Search and
 * listing walk folders themselves, so they also check each entry they meet against the data root.
 */
#include "core/builtins/detail.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/text.hpp"
#include "core/builtins/document_tasks.hpp"
#include "core/documents/documents.hpp"
#include "core/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ranges>
#include <set>
#include <utility>

namespace qlm::builtins {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t READ_LIMIT = 200 * 1024;
constexpr std::size_t DOCUMENT_CHARS = 200 * 1024;
// Larger text files are passed over by the search as a whole, not searched in part.
constexpr std::uint64_t SEARCH_TEXT_LIMIT = 2 * 1024 * 1024;
constexpr std::uint64_t SEARCH_DOCUMENT_LIMIT = 30ull * 1024 * 1024;
// A zero byte within this many first bytes makes the search skip a file as not text.
constexpr std::size_t NOT_TEXT_PROBE = 512;
constexpr std::uint64_t DEFAULT_MAX_RESULTS = 100;
// What search and list_dir hand back is bounded: a model cannot use more, and memory stays small.
constexpr std::size_t OUTPUT_LIMIT = 1024 * 1024;

using Folders = std::vector<stdfs::path>;

// Rounds down: 2047 bytes are 1 KB, and 1023 bytes are 0 KB.
std::uint64_t kilobytes(std::uint64_t bytes)
{
    return bytes / 1024;
}

// Walks the tree with a stack of folders instead of recursion and collects the lines that contain
// the pattern, ignoring case. Files and folders that can't be opened are skipped, so one of them
// doesn't end the search. An empty pattern is found in every line.
Result<std::string> search(Folders const& allowed, stdfs::path const& data_root, stdfs::path const& start,
    std::string_view pattern, std::uint64_t max_results)
{
    auto needle = text::to_lower(pattern);
    std::vector<std::string> matches;
    std::size_t output = 0;
    bool full = false;
    std::set<std::pair<dev_t, ino_t>> visited;
    // One object for the whole walk, because it gathers the data root's linked files once and
    // keeps them.
    detail::DataRootFiles data(data_root);
    std::vector<stdfs::path> stack {start};
    // Counts each match with its line break and sets `full`, which every loop below checks. As the
    // test comes after the push, the match that reaches a limit is still kept.
    auto add = [&](std::string line) {
        output += line.size() + 1;
        matches.push_back(std::move(line));
        full = matches.size() >= max_results || output >= OUTPUT_LIMIT;
    };
    while (!stack.empty() && !full) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        struct stat info { };
        // Folders are known by device and inode, not by path. A link back to a parent, or two
        // links to one folder, would otherwise be walked again, in the first case without end.
        if (::stat(folder.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second)
            continue;
        std::error_code code;
        stdfs::directory_iterator it(folder, code);
        if (code)
            continue;
        for (; it != stdfs::directory_iterator() && !full; it.increment(code)) {
            if (code)
                return fail(Error::from_error_code(code, folder.string()));
            auto const& path = it->path();
            auto name = path.filename().string();
            // Applies to entries found on the way and not to the start folder, so a search can
            // begin inside a hidden folder.
            if (name.starts_with('.') || name == "target" || name == "node_modules")
                continue;
            // Links are followed only where they stay inside the agent's folders.
            if (!detail::within_any(allowed, path) || data.holds(path))
                continue;
            struct stat entry { };
            // stat follows links, so a linked folder that passed the check above is walked like a
            // real one.
            bool known = ::stat(path.c_str(), &entry) == 0;
            if (known && S_ISDIR(entry.st_mode)) {
                stack.push_back(path);
                continue;
            }
            if (documents::document_kind(path)) {
                // The size is tested before the job starts, since extracting the text is the
                // costly part.
                if (!known || !S_ISREG(entry.st_mode)
                    || static_cast<std::uint64_t>(entry.st_size) > SEARCH_DOCUMENT_LIMIT)
                    continue;
                auto document = document_text_task(path);
                // Empty when it is no document after all, or holding an error when it couldn't be
                // read; either way the search goes on.
                if (!document || !*document)
                    continue;
                // Counts the lines of the extracted text from 1, empty ones included; the answer
                // calls them paragraphs.
                std::size_t number = 0;
                for (auto line : std::views::split(**document, '\n')) {
                    ++number;
                    std::string_view view(line.begin(), line.end());
                    if (text::to_lower(view).find(needle) == std::string::npos)
                        continue;
                    add(fmt::format("{} (paragraph {}): {}", path.string(), number, text::trim(view)));
                    if (full)
                        break;
                }
                continue;
            }
            // Asking for a regular file also keeps the search from opening a FIFO or a device.
            if (!known || !S_ISREG(entry.st_mode)
                || static_cast<std::uint64_t>(entry.st_size) > SEARCH_TEXT_LIMIT)
                continue;
            auto head = fs::read_head(path, SEARCH_TEXT_LIMIT);
            if (!head || head->bytes.substr(0, NOT_TEXT_PROBE).find('\0') != std::string::npos)
                continue;
            auto content = text::to_valid_utf8(head->bytes);
            std::size_t number = 0;
            for (auto line : std::views::split(content, '\n')) {
                ++number;
                std::string_view view(line.begin(), line.end());
                // With CRLF line ends the split at the line feed leaves the carriage return
                // behind.
                if (view.ends_with('\r'))
                    view.remove_suffix(1);
                if (text::to_lower(view).find(needle) == std::string::npos)
                    continue;
                add(fmt::format("{}:{}: {}", path.string(), number, text::trim(view)));
                if (full)
                    break;
            }
        }
    }
    if (matches.empty())
        return std::string("no matches");
    std::string joined;
    for (auto const& match : matches) {
        if (!joined.empty())
            joined += '\n';
        joined += match;
    }
    // Only the size limit adds this note; a search ended by max_results returns its matches
    // without one.
    if (output >= OUTPUT_LIMIT)
        joined += "\n…[stopped at 1 MB of matches]";
    return joined;
}

// The data folder (or a link to it, or to one of its files) inside a shared folder is left out of the
// listing.
Result<std::string> list_dir(stdfs::path const& path, stdfs::path const& data_root)
{
    std::error_code code;
    stdfs::directory_iterator it(path, code);
    if (code)
        return fail(Error::from_error_code(code, path.string()));
    std::vector<std::string> lines;
    std::size_t output = 0;
    bool cut = false;
    // Shared by all entries, for the same reason as in the search.
    detail::DataRootFiles data(data_root);
    for (; it != stdfs::directory_iterator(); it.increment(code)) {
        if (code)
            return fail(Error::from_error_code(code, path.string()));
        if (data.holds(it->path()))
            continue;
        struct stat info { };
        // lstat describes the link itself: a link to a folder is listed without a slash and with
        // the link's own size, and a link whose target is gone doesn't fail the listing.
        if (::lstat(it->path().c_str(), &info) != 0)
            return fail(Error::from_errno(errno, it->path().string()));
        auto name = text::to_valid_utf8(it->path().filename().native());
        // A folder gives "src/" and a tab, a file of 12 bytes gives "a.txt", a tab and 12.
        auto line = S_ISDIR(info.st_mode) ? name + "/\t" : fmt::format("{}\t{}", name, info.st_size);
        output += line.size() + 1;
        // The line that would pass the limit is dropped, so the text before the closing note stays
        // within 1 MB.
        if (output > OUTPUT_LIMIT) {
            cut = true;
            break;
        }
        lines.push_back(std::move(line));
    }
    // Directory order is unspecified, so the lines are sorted. After a cut this orders only the
    // entries met so far, which needn't be the first by name.
    std::ranges::sort(lines);
    std::string joined;
    for (auto const& line : lines) {
        if (!joined.empty())
            joined += '\n';
        joined += line;
    }
    if (cut)
        joined += "\n…[stopped at 1 MB; the folder holds more]";
    return joined;
}

// Decides by kind, in this order: document, picture, other binary, text. Only the text case
// returns the file's own bytes, repaired to valid UTF-8; for a picture the path goes into the
// second field of the Output.
Result<Output> read_file(stdfs::path const& path)
{
    // Read first: it refuses anything but a regular file without blocking on it.
    auto head = QLM_TRY(fs::read_head(path, READ_LIMIT));
    // Only a document name is worth a job on the blocking pool.
    auto extracted = documents::document_kind(path) ? document_text_task(path) : std::nullopt;
    // Empty both for names that are no document and when the task finds none; the bytes already
    // read are then judged below.
    if (extracted) {
        auto document = QLM_TRY(std::move(*extracted));
        auto kept = text::first_chars(document, DOCUMENT_CHARS);
        std::string marker = kept.size() < document.size() ? "\n…[truncated at 200 KB]" : "";
        return Output {fmt::format("[The text of {}. Change it with edit_document.]\n\n{}{}", path.string(),
                           kept, marker),
            std::nullopt};
    }
    // The first bytes outrank the name: the type is guessed from the extension only when they
    // aren't recognised.
    auto mime = attachments::mime_from_bytes(std::string_view(head.bytes).substr(0, 16))
                    .value_or(attachments::mime_for(path.string()));
    if (mime.starts_with("image/"))
        return Output {fmt::format("{} is a picture ({} KB).", path.string(), kilobytes(head.size)), path};
    if (attachments::looks_binary(head.bytes))
        return Output {
            fmt::format("{} is not a text file ({}, {} KB), so it cannot be read as text. If it should "
                        "be a picture or a document, its contents do not match.",
                path.string(), mime == "application/octet-stream" ? "unknown kind" : mime,
                kilobytes(head.size)),
            std::nullopt};
    auto text = text::to_valid_utf8(head.bytes);
    // `head.size` can exceed the bytes read, which is how a cut file is noticed: 300000 bytes are
    // over the limit of 204800.
    if (head.size > READ_LIMIT)
        text += fmt::format("\n…[truncated at 200 KB of {} bytes]", head.size);
    return Output {std::move(text), std::nullopt};
}

Result<> make_parent(stdfs::path const& path)
{
    // A bare file name has no parent, and so there is nothing to create.
    auto parent = path.parent_path();
    if (parent.empty())
        return {};
    return fs::create_folders(parent);
}

// Tries a rename first and falls back to copying. The original is removed only as the last step,
// so until then a failure leaves it in place.
Result<std::string> move_file(stdfs::path const& from, stdfs::path const& to)
{
    // Refused before anything is tried: the copy below would fail on it too, but with less to say.
    QLM_TRY(fs::check_new_path(to));
    QLM_TRY(make_parent(to));
    if (fs::move_entry(from, to))
        return fmt::format("moved {} -> {}", from.string(), to.string());
    std::error_code code;
    // The fallback copies one regular file; a folder that can't be renamed is refused here.
    if (!stdfs::is_regular_file(from, code))
        return failf(ErrorKind::Io, "{} could not be moved to {}", from.string(), to.string());
    // Another file system: copy beside the target, check the copy, rename it over the target, then
    // remove the original. A copy that fails part way leaves the old target as it was.
    auto expected = stdfs::file_size(from, code);
    if (code)
        return fail(Error::from_error_code(code, from.string()));
    static std::atomic<unsigned> copies {0};
    // The process id and counter keep concurrent moves apart. The name is cut to 180 bytes so that
    // the additions still fit the usual limit of 255: with ten digits each for id and counter it
    // comes to 207.
    auto temp = to.parent_path()
        / fmt::format(".{}.{}-{}.tmp", to.filename().string().substr(0, 180), ::getpid(), ++copies);
    // Uses an error code of its own, so that cleaning up doesn't overwrite the one being reported.
    auto discard = [&] {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
    };
    if (auto copied = fs::copy_regular_file(from, temp); !copied) {
        discard();
        return fail(std::move(copied).error());
    }
    auto copied = stdfs::file_size(temp, code);
    if (code || copied != expected) {
        discard();
        return failf(ErrorKind::Io, "the copy at {} came out short; the original is untouched", to.string());
    }
    // The copy lies in the target's folder, so this is a rename within one file system, and the
    // target name goes from the old file to the complete new one.
    if (auto placed = fs::move_entry(temp, to); !placed) {
        discard();
        return fail(std::move(placed).error());
    }
    // If this fails, the file exists in both places and the error is returned although the target
    // is complete.
    stdfs::remove(from, code);
    if (code)
        return fail(Error::from_error_code(code, from.string()));
    return fmt::format("moved {} -> {}", from.string(), to.string());
}

// stat follows links: a link to a folder is refused like the folder, and a link whose target is
// gone counts as not existing. What passes is handed to trash_task.
Result<std::string> delete_file(stdfs::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return failf(ErrorKind::NotFound, "{} does not exist", path.string());
    if (S_ISDIR(info.st_mode))
        return failf(ErrorKind::InvalidInput, "{} is a folder; delete_file moves files only", path.string());
    return trash_task(path);
}

} // namespace

Result<Output> run_files_tool(std::vector<stdfs::path> const& shared, stdfs::path const& data_root,
    config::AgentSpec const& agent, FileTool tool, json::Value const& input)
{
    // Reads the named argument and checks it. Only search and list_dir allow a folder here.
    auto resolve = [&](std::string_view key, bool may_be_folder) {
        return detail::resolve_checked(shared, data_root, agent, arg_text(input, key), may_be_folder);
    };
    // Wraps a helper's text into an Output without a picture path and passes its error on
    // unchanged.
    auto text = [](Result<std::string> result) -> Result<Output> {
        if (!result)
            return fail(std::move(result).error());
        return Output {std::move(*result), std::nullopt};
    };

    switch (tool) {
    case FileTool::search: {
        auto path = QLM_TRY(resolve("path", true));
        return text(search(agent_folders(shared, agent), data_root, path, arg_text(input, "pattern"),
            arg_whole(input, "max_results", DEFAULT_MAX_RESULTS)));
    }
    case FileTool::list_dir: return text(list_dir(QLM_TRY(resolve("path", true)), data_root));
    case FileTool::read_file: return read_file(QLM_TRY(resolve("path", false)));
    case FileTool::write_file: {
        auto path = QLM_TRY(resolve("path", false));
        // Done once the path is checked, so a refused path leaves no new folders behind.
        QLM_TRY(make_parent(path));
        if (documents::document_kind(path))
            QLM_TRY(document_write_task(path, arg_text(input, "content")));
        else
            QLM_TRY(fs::replace_file(path, arg_text(input, "content")));
        return Output {"wrote " + path.string(), std::nullopt};
    }
    case FileTool::append_file: {
        auto path = QLM_TRY(resolve("path", false));
        std::error_code code;
        if (documents::document_kind(path) && stdfs::exists(path, code))
            return text(document_append_task(path, arg_text(input, "content")));
        // Opening a FIFO for writing would wait for a reader for ever.
        struct stat info { };
        // A missing file makes stat fail and goes on to the append; only something that exists and
        // isn't a regular file is refused.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return failf(ErrorKind::InvalidInput, "{} is not a file", path.string());
        QLM_TRY(fs::append_file(path, arg_text(input, "content")));
        return Output {"appended to " + path.string(), std::nullopt};
    }
    case FileTool::move_file: {
        // Both ends are resolved before anything is touched, so a refused target leaves the source
        // alone.
        auto from = QLM_TRY(resolve("from", false));
        auto to = QLM_TRY(resolve("to", false));
        return text(move_file(from, to));
    }
    case FileTool::delete_file: return text(delete_file(QLM_TRY(resolve("path", false))));
    case FileTool::edit_document: {
        auto path = QLM_TRY(resolve("path", false));
        return text(document_edit_task(path, arg_text(input, "find"), arg_text(input, "replace"),
            arg_bool(input, "all", false), arg_text(input, "append")));
    }
    }
    // Each case above returns. A new FileTool value without its own case would arrive here, which
    // is undefined behaviour.
    std::unreachable();
}

} // namespace qlm::builtins
