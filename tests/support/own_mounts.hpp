#pragma once

// A mount namespace of the calling thread's own, every mount in it private: what a test mounts
// there is seen by the programs it starts from that thread and by nothing outside, and goes with
// the namespace. The thread goes back to its own namespace and working folder when the object
// goes. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace qlm::test_support {

class OwnMountNamespace {
public:
    // The namespace, the calling thread in it; or the reason it cannot be made.
    static std::expected<std::unique_ptr<OwnMountNamespace>, std::string> enter()
    {
        std::unique_ptr<OwnMountNamespace> made(new OwnMountNamespace());
        std::error_code ignored;
        made->m_folder = std::filesystem::current_path(ignored);
        made->m_back = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (made->m_back < 0)
            return std::unexpected(
                std::string("cannot open this thread's mount namespace: ") + std::strerror(errno));
        if (::unshare(CLONE_NEWNS) != 0)
            return std::unexpected(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
        made->m_entered = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::unexpected(std::string("making the mounts private: ") + std::strerror(errno));
        return made;
    }

    OwnMountNamespace(OwnMountNamespace const&) = delete;
    OwnMountNamespace& operator=(OwnMountNamespace const&) = delete;
    ~OwnMountNamespace()
    {
        if (m_entered && ::setns(m_back, CLONE_NEWNS) == 0 && !m_folder.empty()) {
            // Entering a mount namespace starts at its root.
            [[maybe_unused]] int const back = ::chdir(m_folder.c_str());
        }
        if (m_back >= 0)
            ::close(m_back);
    }

    // A small tmpfs mounted over `folder`, which must exist: the error text, empty when it went.
    static std::string mount_tmpfs(std::filesystem::path const& folder)
    {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "mounting a tmpfs at " + folder.string() + ": " + std::strerror(errno);
        return {};
    }

    static std::string unmount(std::filesystem::path const& folder)
    {
        if (::umount2(folder.c_str(), MNT_DETACH) != 0)
            return "unmounting " + folder.string() + ": " + std::strerror(errno);
        return {};
    }

private:
    OwnMountNamespace() = default;

    int m_back = -1;
    bool m_entered = false;
    std::filesystem::path m_folder;
};

} // namespace qlm::test_support
