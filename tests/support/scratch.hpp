#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Temporary folders, files and environment variables for tests.
namespace qlm::test_support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// the scope. Its path is canonical, so tests can compare paths that the code resolved.
class TempDir {
public:
    TempDir()
        : TempDir(std::filesystem::temp_directory_path(), std::filesystem::perms::owner_all)
    {
    }

    // A folder that users other than the test's may enter and read, for a server that drops to
    // users of its own (dovecot): under the temporary folder when everyone may pass through each
    // folder of its path, else under /tmp, since a private TMPDIR (mode 0700) keeps such a server
    // out of everything below it.
    static TempDir open_to_others()
    {
        namespace stdfs = std::filesystem;
        auto const root = stdfs::temp_directory_path();
        bool passable = true;
        std::error_code code;
        for (auto at = stdfs::canonical(root, code); passable; at = at.parent_path()) {
            auto const mode = stdfs::status(at, code).permissions();
            passable = !code && (mode & stdfs::perms::others_exec) != stdfs::perms::none;
            if (at == at.root_path())
                break;
        }
        using enum stdfs::perms;
        return TempDir(passable ? root : stdfs::path("/tmp"),
            owner_all | group_read | group_exec | others_read | others_exec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir()
    {
        namespace stdfs = std::filesystem;
        std::error_code code;
        // Folders a test made read-only must be writable again to be removed.
        for (auto it = stdfs::recursive_directory_iterator(m_path, code); !code && it != stdfs::end(it);
             it.increment(code)) {
            if (it->is_directory(code) && !it->is_symlink(code))
                stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, code);
        }
        stdfs::remove_all(m_path, code);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    TempDir(std::filesystem::path const& under, std::filesystem::perms mode)
    {
        std::string pattern = (under / "qlm-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        m_path = std::filesystem::canonical(pattern);
        std::filesystem::permissions(m_path, mode);
    }

    std::filesystem::path m_path;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline void put(std::filesystem::path const& path, std::string const& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string get(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text's lines, without their line ends.
inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::set<std::string> names_in(std::filesystem::path const& folder)
{
    std::set<std::string> names;
    std::error_code code;
    for (auto const& entry : std::filesystem::directory_iterator(folder, code))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace qlm::test_support
