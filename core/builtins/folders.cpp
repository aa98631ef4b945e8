/*
 * Turns folder texts into paths and decides whether a tool may use the path it asks for.
 * resolve_checked builds the path from the text, requires it to lie in a folder the agent may use,
 * and then refuses it if it reaches the data root. agent_folders supplies the allowed folders by
 * cutting the agent's own list down to what is shared. DataRootFiles does the last test, by path
 * and by file identity.
 */
#include "core/builtins/detail.hpp"

#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace qlm::builtins {

namespace {

constexpr char NOTHING_SHARED[]
    = "No folders are shared with Quillmere yet. The owner shares them in Settings › Folders.";
constexpr char NO_AGENT_FOLDERS[]
    = "This agent has no folders it may use. Choose some in the agent's settings, under Folders.";
constexpr char IN_DATA_FOLDER[]
    = "{} is inside Quillmere's own data folder ({}), which holds its settings, keys and chats; no tool "
      "may reach it, even through a shared folder.";

// The same folder, links and ".." resolved on both sides.
bool same_place(std::filesystem::path const& a, std::filesystem::path const& b)
{
    // Two folders that each contain the other are one folder; containment one way would also
    // accept a parent or a child.
    return fs::is_within(a, b) && fs::is_within(b, a);
}

std::string joined(std::vector<std::filesystem::path> const& folders)
{
    std::string text;
    for (auto const& folder : folders) {
        if (!text.empty())
            text += ", ";
        text += folder.string();
    }
    return text;
}

} // namespace

// Only a root that starts with "~/" goes through expand_home; another one becomes a path exactly
// as written.
std::vector<std::filesystem::path> expand_folders(std::vector<std::string> const& roots)
{
    std::vector<std::filesystem::path> folders;
    folders.reserve(roots.size());
    for (auto const& root : roots)
        folders.push_back(root.starts_with("~/") ? config::expand_home(root) : std::filesystem::path(root));
    return folders;
}

// The agent's order decides, and the answer is the agent's expanded folder, not the shared one
// around it: with "/a" shared and "/a/b" listed by the agent, the result is "/a/b".
std::optional<std::filesystem::path> first_shared_folder(
    std::vector<std::string> const& agent_folders, std::vector<std::filesystem::path> const& shared)
{
    for (auto const& text : agent_folders) {
        if (auto expanded = config::expand_home(text); detail::within_any(shared, expanded))
            return expanded;
    }
    return std::nullopt;
}

// Stricter than first_shared_folder: the agent's folder must itself be a listed one, so "/a/b"
// does not match a listed "/a".
std::optional<std::filesystem::path> first_listed_folder(
    std::vector<std::string> const& agent_folders, std::vector<std::filesystem::path> const& listed)
{
    for (auto const& text : agent_folders) {
        auto expanded = config::expand_home(text);
        for (auto const& folder : listed)
            if (same_place(folder, expanded))
                return expanded;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> agent_folders(
    std::vector<std::filesystem::path> const& shared, config::AgentSpec const& agent)
{
    // An unset list means every shared folder; a list that is set but empty, or names nothing
    // shared, gives an empty result and so no access.
    if (!agent.folders)
        return shared;
    std::vector<std::filesystem::path> allowed;
    for (auto const& text : *agent.folders) {
        if (auto expanded = config::expand_home(text); detail::within_any(shared, expanded))
            allowed.push_back(std::move(expanded));
    }
    return allowed;
}

namespace detail {

bool within_any(std::vector<std::filesystem::path> const& folders, std::filesystem::path const& path)
{
    return std::ranges::any_of(folders, [&](auto const& folder) { return fs::is_within(folder, path); });
}

bool in_data_root(std::filesystem::path const& data_root, std::filesystem::path const& path)
{
    // The object lives for one call, so the root's linked files are looked up afresh each time.
    return DataRootFiles(data_root).holds(path);
}

DataRootFiles::DataRootFiles(std::filesystem::path data_root)
    : m_root(std::move(data_root))
{
}

bool DataRootFiles::holds(std::filesystem::path const& path)
{
    if (m_root.empty())
        return false;
    if (fs::is_within(m_root, path))
        return true;
    // A path compare misses a hard link: its own name lies outside, its file inside.
    struct stat info { };
    // Only an existing regular file with two or more names can be another name of a file in the
    // root. A path that stat cannot read, such as a file not made yet, counts as outside.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2)
        return false;
    // The walk is costly, so it runs at most once per object, and only when a file with several
    // names turns up. A set that is present but empty records that the root was walked. Device and
    // inode go together because inode numbers repeat across file systems.
    if (!m_linked) {
        m_linked.emplace();
        std::error_code code;
        std::filesystem::recursive_directory_iterator it(
            m_root, std::filesystem::directory_options::skip_permission_denied, code);
        for (; !code && it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
            struct stat entry { };
            // lstat keeps a symbolic link in the root from bringing the file it points to into the
            // set.
            if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_nlink > 1)
                m_linked->insert({entry.st_dev, entry.st_ino});
        }
    }
    return m_linked->contains({info.st_dev, info.st_ino});
}

// With `may_be_folder` the path may name an allowed folder itself (to list or search it);
// without, it must lie strictly inside one, so that no tool moves or deletes a shared folder.
Result<std::filesystem::path> resolve_checked(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view text,
    bool may_be_folder)
{
    auto allowed = agent_folders(shared, agent);
    if (allowed.empty())
        return fail(shared.empty() ? NOTHING_SHARED : NO_AGENT_FOLDERS, ErrorKind::Permission);
    auto expanded = config::expand_home(text);
    // "/x" stays as it is, "notes/x" goes under the first allowed folder, and empty text means
    // that folder itself; joining it with an empty path would add a trailing slash.
    std::filesystem::path path = expanded.is_absolute() ? expanded
        : text.empty()                                  ? allowed.front()
                                                        : allowed.front() / expanded;
    auto refused = [&] {
        return failf(ErrorKind::Permission, "{} is outside the folders this agent may use: {}", path.string(),
            joined(allowed));
    };
    // The kernel reads "a/b/" as "a/b": so does the parent check.
    auto native = path.native();
    // With "/a/b" allowed, the parent of "/a/b/" is "/a/b", so the strict test would take the
    // folder itself for something inside it. The size test leaves "/" whole.
    while (native.size() > 1 && native.ends_with('/'))
        native.pop_back();
    std::filesystem::path checked(native);
    auto inside = [&](std::filesystem::path const& folder) {
        if (!fs::is_within(folder, checked))
            return false;
        // The parent must be inside as well, or a link from outside that leads in would let a
        // tool rename or remove the link out there.
        return fs::is_within(folder, checked.parent_path()) || (may_be_folder && same_place(folder, checked));
    };
    if (!std::ranges::any_of(allowed, inside))
        return refused();
    // A shared home folder holds the data folder: its settings, keys and chats stay out of reach.
    if (in_data_root(data_root, checked))
        return failf(ErrorKind::Permission, IN_DATA_FOLDER, path.string(), data_root.string());
    // Trailing slashes were cut only for the tests; the caller gets the path as it was built.
    return path;
}

} // namespace detail

Result<> refuse_in_data_root(
    std::filesystem::path const& data_root, std::filesystem::path const& path, std::string_view shown)
{
    if (detail::in_data_root(data_root, path))
        return failf(ErrorKind::Permission, IN_DATA_FOLDER, shown, data_root.string());
    return {};
}

Result<std::filesystem::path> resolve_path(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view path)
{
    return detail::resolve_checked(shared, data_root, agent, path, true);
}

} // namespace qlm::builtins
