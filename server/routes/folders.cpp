/*
 * Serves the list of shared folders, which is read from and written to the configuration, and lets
 * the interface browse folders and fetch a dropped file from disk. The two disk routes parse their
 * query, then refuse callers that are not on this computer before they touch any path. Paths typed
 * with "~" are expanded first, and paths leave as valid UTF-8. File system calls report through
 * error codes, which become 400, 404 or 413 answers.
 */
#include "server/routes/folders.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/util/own_names.hpp"
#include "core/util/paths.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/agents.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/served_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qlm::api {

namespace {

// An absent or empty path means the home folder, and both flags are off unless given.
struct DirsQuery {
    std::optional<std::string> path;
    bool hidden = false;
    bool files = false;
};
QLM_RECORD(DirsQuery, field(&Self::path, "path", optional), field(&Self::hidden, "hidden", defaulted),
    field(&Self::files, "files", defaulted));

struct FileQuery {
    std::string path;
};
QLM_RECORD(FileQuery, field(&Self::path, "path", required));

// JSON strings must be UTF-8 while a Linux path may hold any bytes, so a path shown to the person
// goes through here.
std::string path_text(std::filesystem::path const& path)
{
    return text::to_valid_utf8(path.native());
}

// Only the connection's own peer counts: a request that another computer relays in comes from
// that computer's address, never from this one's loopback.
bool from_this_computer(Request const& request)
{
    return util::is_loopback_address(request.peer.address) && !request.tunnelled();
}

// Stable, so names equal in lower case keep the listing's order.
template <typename T, typename Name>
void sort_by_lower_name(std::vector<T>& items, Name name)
{
    std::ranges::stable_sort(items, {}, [&](T const& item) { return text::to_lower(name(item)); });
}

json::Value file_entries(std::vector<std::pair<std::string, std::uint64_t>> const& files)
{
    json::Array out;
    out.reserve(files.size());
    for (auto const& [name, size] : files)
        out.push_back(json::Object {{"name", name}, {"size", size}});
    return out;
}

} // namespace

Response get_folders(engine::SharedEngine const& engine, Request&)
{
    auto const home = config::expand_home("~");
    json::Array folders;
    {
        // The inner block ends the read access to the settings before the answer is built.
        auto const config = engine->config.read();
        for (auto const& root : config->tools.roots)
            folders.push_back(
                path_text(root.starts_with("~/") ? config::expand_home(root) : std::filesystem::path(root)));
    }
    return json_response(json::Object {{"folders", std::move(folders)}, {"home", path_text(home)}});
}

Response post_folders(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::FoldersSet>(request));
    std::vector<std::string> roots;
    // The whole list is checked before anything is stored: one bad entry refuses the request and
    // leaves the former roots in place. Blank entries are skipped, so an empty list clears the
    // roots.
    for (auto const& entry : body.folders) {
        auto const typed = text::trim(entry);
        if (typed.empty())
            continue;
        auto const path = config::expand_home(typed);
        std::error_code failed;
        // A relative path would be looked up from the server's working directory, so it is refused
        // even if such a folder exists there.
        if (!path.is_absolute() || !std::filesystem::is_directory(path, failed) || failed)
            return error_response(400, fmt::format("{} is not a folder on this computer.", typed));
        auto folder = path_text(path);
        // Duplicates are compared after trimming and expanding, and the first keeps its place:
        // "/srv/a" and " /srv/a " give one root.
        if (std::ranges::find(roots, folder) == roots.end())
            roots.push_back(std::move(folder));
    }
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.tools.roots = roots;
        return {};
    }));
    // Reloading comes after the change so that the engine takes up the new roots. If it fails, the
    // caller gets an error although the change itself went through.
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}, {"folders", codec::to_value(roots)}});
}

Response get_fs_dirs(engine::SharedEngine const&, Request& request)
{
    auto const query = QLM_API_TRY(query_record<DirsQuery>(request));
    if (!from_this_computer(request))
        return error_response(403, "folders are chosen on the computer itself");
    auto const home = config::expand_home("~");
    auto const folder = query.path && !query.path->empty() ? config::expand_home(*query.path) : home;

    std::error_code failed;
    // With an error code the constructor does not throw; a missing folder, a plain file or a
    // denied one ends in the 400 below.
    std::filesystem::directory_iterator listing(folder, failed);
    if (failed)
        return error_response(400, fmt::format("cannot open {}: {}", path_text(folder), failed.message()));
    auto dirs = subfolder_names(listing, query.hidden);
    sort_by_lower_name(dirs, [](std::string const& name) -> std::string const& { return name; });

    std::vector<std::pair<std::string, std::uint64_t>> files;
    if (query.files) {
        std::error_code again;
        // The first iterator was used up by the folder names, so files need a fresh one. If the
        // folder cannot be opened again, the answer still carries its folders, with no files.
        std::filesystem::directory_iterator second(folder, again);
        if (!again)
            files = folder_file_names(second, query.hidden);
        sort_by_lower_name(files, [](auto const& file) -> std::string const& { return file.first; });
    }

    // The root has nothing above it, so its parent stays null; for "/srv/data" it is "/srv".
    json::Value parent = nullptr;
    if (folder.has_relative_path())
        parent = path_text(folder.parent_path());
    return json_response(json::Object {
        {"dirs", codec::to_value(dirs)},
        {"files", file_entries(files)},
        {"home", path_text(home)},
        {"parent", std::move(parent)},
        {"path", path_text(folder)},
    });
}

Response get_fs_file(engine::SharedEngine const&, Request& request)
{
    auto const query = QLM_API_TRY(query_record<FileQuery>(request));
    if (!from_this_computer(request))
        return error_response(403, "files are attached on the computer itself");
    auto const path = config::expand_home(query.path);

    std::error_code failed;
    // Links are followed, so a link to a regular file counts as one, and a link to nothing is
    // answered as not found.
    auto const facts = std::filesystem::status(path, failed);
    if (failed || !std::filesystem::exists(facts))
        return error_response(404, fmt::format("{} was not found.", path_text(path)));
    // A pipe or a device is no file either: reading one may never end.
    if (!std::filesystem::is_regular_file(facts))
        return error_response(400, "Drop files, not folders.");
    auto const too_large = [&] {
        return error_response(
            413, fmt::format("{} is larger than 200 MB, the most a chat takes.", util::file_name_text(path)));
    };
    // An early refusal that spares reading a huge file. It cannot be the only check, because the
    // size may be wrong or the file may grow, so a failure here is ignored and the read loop
    // counts again.
    auto const size = std::filesystem::file_size(path, failed);
    if (!failed && size > DROPPED_FILE_LIMIT)
        return too_large();

    // Every failed read is the person's to hear about, never an empty file; files of the system
    // that give their size as 0 are bounded by the limit as they are read.
    auto const cannot_read = [&](int code) {
        return error_response(400, fmt::format("cannot read {}: {}", path_text(path), std::strerror(code)));
    };
    // O_CLOEXEC keeps the descriptor out of programs the process starts meanwhile. From here on
    // each way out must close it.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return cannot_read(errno);
    std::string bytes;
    std::array<char, 65536> piece {};
    for (;;) {
        auto const n = ::read(fd, piece.data(), piece.size());
        if (n == 0)
            break;
        if (n < 0) {
            // A signal interrupted the call before any bytes came, so reading again loses nothing.
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            int const code = errno;
            ::close(fd);
            return cannot_read(code);
        }
        bytes.append(piece.data(), static_cast<std::size_t>(n));
        // Tested after each piece, so memory holds at most the limit plus 65,536 bytes. A file of
        // exactly 209,715,200 bytes passes; one byte more is refused.
        if (bytes.size() > DROPPED_FILE_LIMIT) {
            ::close(fd);
            return too_large();
        }
    }
    ::close(fd);
    // The type is chosen from the file's name, not from its bytes.
    return served_file_response(attachments::mime_for(util::file_name_text(path)), std::move(bytes));
}

} // namespace qlm::api
