/*
 * Makes renames and writes fail on demand inside the test process. The rename defined here checks
 * each target against a name held in globals, which FailingRename sets and clears, so only one
 * instance may live at a time. ShortWrites lowers the file size limit for the whole process.
 */
#include "tests/unit/config/faults.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_rename_mutex;
std::string g_refused_name;
// Atomic because rename() counts after refuse() has released the mutex.
std::atomic<int> g_refused {0};

using RenameFunction = int (*)(char const*, char const*);

RenameFunction real_rename()
{
    // RTLD_NEXT finds the next definition after this one; calling rename by name would recurse.
    static RenameFunction const function = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "rename"));
    return function;
}

bool refuse(char const* to)
{
    std::lock_guard lock(g_rename_mutex);
    if (g_refused_name.empty())
        return false;
    char const* slash = std::strrchr(to, '/');
    return g_refused_name == (slash ? slash + 1 : to);
}

} // namespace

// Takes the place of the C library's rename() in this test program, for our code and for
// std::filesystem alike.
extern "C" int rename(char const* from, char const* to) noexcept
{
    if (refuse(to)) {
        ++g_refused;
        errno = EIO;
        return -1;
    }
    return real_rename()(from, to);
}

namespace qlm::test_faults {

FailingRename::FailingRename(std::string target_name)
{
    std::lock_guard lock(g_rename_mutex);
    g_refused_name = std::move(target_name);
    g_refused = 0;
}

FailingRename::~FailingRename()
{
    std::lock_guard lock(g_rename_mutex);
    g_refused_name.clear();
}

int FailingRename::refused() const
{
    return g_refused;
}

ShortWrites::ShortWrites(std::size_t limit)
{
    // Past the limit the kernel would otherwise end the process with SIGXFSZ.
    m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit current {};
    ::getrlimit(RLIMIT_FSIZE, &current);
    // Only the soft limit changes, so it can be raised again.
    m_old_soft = current.rlim_cur;
    current.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &current);
}

ShortWrites::~ShortWrites()
{
    rlimit current {};
    ::getrlimit(RLIMIT_FSIZE, &current);
    // The limit goes back first, while SIGXFSZ is still ignored.
    current.rlim_cur = m_old_soft;
    ::setrlimit(RLIMIT_FSIZE, &current);
    ::signal(SIGXFSZ, m_old_handler);
}

} // namespace qlm::test_faults
