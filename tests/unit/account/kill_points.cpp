#include "tests/unit/account/kill_points.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

std::atomic<long> g_changes_left {0};
std::atomic<bool> g_no_exchange {false};
std::atomic<bool> g_syncs_skipped {false};

// The C library's own function of that name.
#define QLM_NEXT(name) decltype(&::name) name = reinterpret_cast<decltype(&::name)>(::dlsym(RTLD_NEXT, #name))

struct Next {
    QLM_NEXT(rename);
    QLM_NEXT(renameat);
    QLM_NEXT(renameat2);
    QLM_NEXT(link);
    QLM_NEXT(linkat);
    QLM_NEXT(symlink);
    QLM_NEXT(unlink);
    QLM_NEXT(unlinkat);
    QLM_NEXT(rmdir);
    QLM_NEXT(remove);
    QLM_NEXT(mkdir);
    QLM_NEXT(fsync);
    QLM_NEXT(fdatasync);
};

#undef QLM_NEXT

Next const& next()
{
    static Next const table;
    return table;
}

// Looked up before main, so that a child forked from a test with other threads never looks them up.
[[maybe_unused]] Next const& g_looked_up = next();

std::mutex g_meanwhile_lock;
std::string g_fragment;
std::function<void()> g_meanwhile;

// The work asked for before a rename into a path with the fragment, taken out so that it runs once.
std::function<void()> meanwhile_before(char const* to)
{
    std::lock_guard const lock(g_meanwhile_lock);
    if (!g_meanwhile || std::string_view(to).find(g_fragment) == std::string_view::npos)
        return {};
    return std::exchange(g_meanwhile, {});
}

// One change counted, and the one asked for ends the process where it stands.
void count_change()
{
    if (g_changes_left.load() > 0 && g_changes_left.fetch_sub(1) == 1)
        ::kill(::getpid(), SIGKILL);
}

template <auto Next::*function, typename... Args>
int change(Args... args)
{
    count_change();
    return (next().*function)(args...);
}

template <auto Next::*function>
int sync(int fd)
{
    count_change();
    return g_syncs_skipped.load() ? 0 : (next().*function)(fd);
}

} // namespace

// These take the place of the C library's functions in this test program, for our code, SQLite and
// std::filesystem alike.
extern "C" {

int rename(char const* from, char const* to) noexcept
{
    if (auto const meanwhile = meanwhile_before(to))
        meanwhile();
    return change<&Next::rename>(from, to);
}

int renameat(int from_folder, char const* from, int to_folder, char const* to) noexcept
{
    return change<&Next::renameat>(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, char const* from, int to_folder, char const* to, unsigned flags) noexcept
{
    if ((flags & RENAME_EXCHANGE) != 0 && g_no_exchange.load()) {
        errno = EINVAL;
        return -1;
    }
    return change<&Next::renameat2>(from_folder, from, to_folder, to, flags);
}

int link(char const* from, char const* to) noexcept
{
    return change<&Next::link>(from, to);
}

int linkat(int from_folder, char const* from, int to_folder, char const* to, int flags) noexcept
{
    return change<&Next::linkat>(from_folder, from, to_folder, to, flags);
}

int symlink(char const* target, char const* path) noexcept
{
    return change<&Next::symlink>(target, path);
}

int unlink(char const* path) noexcept
{
    return change<&Next::unlink>(path);
}

int unlinkat(int folder, char const* path, int flags) noexcept
{
    return change<&Next::unlinkat>(folder, path, flags);
}

int rmdir(char const* path) noexcept
{
    return change<&Next::rmdir>(path);
}

int remove(char const* path) noexcept
{
    return change<&Next::remove>(path);
}

int mkdir(char const* path, mode_t mode) noexcept
{
    return change<&Next::mkdir>(path, mode);
}

int fsync(int fd)
{
    return sync<&Next::fsync>(fd);
}

int fdatasync(int fd)
{
    return sync<&Next::fdatasync>(fd);
}

} // extern "C"

namespace qlm::account::test {

void before_rename_into(std::string fragment, std::function<void()> meanwhile)
{
    std::lock_guard const lock(g_meanwhile_lock);
    g_fragment = std::move(fragment);
    g_meanwhile = std::move(meanwhile);
}

void kill_at_change(long count)
{
    g_changes_left.store(count);
}

DiskForKills::DiskForKills(bool swaps)
{
    g_syncs_skipped.store(true);
    g_no_exchange.store(!swaps);
}

DiskForKills::~DiskForKills()
{
    g_syncs_skipped.store(false);
    g_no_exchange.store(false);
}

} // namespace qlm::account::test
