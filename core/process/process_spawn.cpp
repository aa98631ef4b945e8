#include "core/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Starting a child: everything the child needs is built before fork, because between fork and
// exec only async-signal-safe calls are allowed in a threaded program. The child reports a
// failure through a close-on-exec pipe; end-of-file on it means exec succeeded.
namespace qlm {

namespace detail {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

void OwnedFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace detail

namespace {

using detail::OwnedFd;

// What the child was doing when it failed.
enum class Stage : int { Setup, WorkingFolder, Exec };

struct ChildReport {
    Stage stage;
    int error;
};

constexpr char const* DEFAULT_PATH = "/bin:/usr/bin";

Error os_error(int code)
{
    // The kind follows the error number; the message is the system's text alone.
    return Error(std::strerror(code), Error::from_errno(code, "").kind());
}

// Keeps our descriptors away from 0, 1 and 2 so that the dup2 calls in the child never clobber
// one another, whatever the parent had closed.
Result<OwnedFd> above_stdio(OwnedFd fd)
{
    if (fd.get() > 2)
        return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return fail(os_error(errno).context("fcntl"));
    return OwnedFd(moved);
}

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(os_error(errno).context("pipe"));
    Pipe pipe {OwnedFd(fds[0]), OwnedFd(fds[1])};
    pipe.read = QLM_TRY(above_stdio(std::move(pipe.read)));
    pipe.write = QLM_TRY(above_stdio(std::move(pipe.write)));
    return pipe;
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

Result<> check_options(ProcessOptions const& options)
{
    if (options.program.empty())
        return fail("no program given", ErrorKind::InvalidInput);
    if (has_nul(options.program))
        return fail("the program name contains a NUL byte", ErrorKind::InvalidInput);
    for (std::size_t i = 0; i < options.args.size(); ++i) {
        if (has_nul(options.args[i]))
            return failf(ErrorKind::InvalidInput, "argument {} contains a NUL byte", i + 1);
    }
    auto check_name = [](std::string const& name) -> Result<> {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
            return failf(ErrorKind::InvalidInput, "invalid environment variable name '{}'", name);
        return {};
    };
    for (auto const& name : options.env_remove)
        QLM_TRY(check_name(name));
    for (auto const& [name, value] : options.env) {
        QLM_TRY(check_name(name));
        if (has_nul(value))
            return failf(ErrorKind::InvalidInput, "environment variable '{}' contains a NUL byte", name);
    }
    if (options.cwd && has_nul(options.cwd->native()))
        return fail("the working folder contains a NUL byte", ErrorKind::InvalidInput);
    return {};
}

bool names_variable(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(ProcessOptions const& options)
{
    std::vector<std::string> entries;
    if (!options.clear_env) {
        for (char** entry = environ; entry && *entry; ++entry)
            entries.emplace_back(*entry);
    }
    auto drop = [&](std::string_view name) {
        std::erase_if(entries, [&](std::string const& entry) { return names_variable(entry, name); });
    };
    for (auto const& name : options.env_remove)
        drop(name);
    for (auto const& [name, value] : options.env) {
        drop(name);
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The files exec is tried on, in order: the program itself when it names a path, else each
// folder of the child's PATH (an empty entry is the working folder, as with execvp).
std::vector<std::string> exec_candidates(
    std::string const& program, std::vector<std::string> const& environment)
{
    if (program.find('/') != std::string::npos)
        return {program};
    std::string_view path = DEFAULT_PATH;
    for (auto const& entry : environment) {
        if (names_variable(entry, "PATH")) {
            path = std::string_view(entry).substr(5);
            break;
        }
    }
    std::vector<std::string> candidates;
    while (true) {
        auto colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        if (folder.empty())
            candidates.push_back(program);
        else
            candidates.push_back(fmt::format("{}/{}", folder, program));
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return candidates;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The descriptors the child puts on 0, 1 and 2; -1 leaves ours in place.
struct ChildStdio {
    int fds[3] = {-1, -1, -1};
};

[[noreturn]] void report_and_exit(int report_fd, Stage stage, int error)
{
    ChildReport report {stage, error};
    ssize_t written;
    do {
        written = ::write(report_fd, &report, sizeof report);
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

// How long the process in between waits as a copy of ours: past that it hands the wait to a small
// program, so that a long-running command does not keep a copy of every page we change meanwhile.
constexpr int WAIT_HANDOFF_MS = 500;

// Debian's perl-base is essential: always there. It waits for the inherited program and ends as
// the program ended.
char const* const WAITER[] = {"perl", "-e",
    "wait; my $s = $?; if ($s & 127) { kill $s & 127, $$; exit 128 + ($s & 127) } exit $s >> 8", nullptr};

// The process in between: it holds nothing of ours, waits for the program and ends as it did.
[[noreturn]] void relay_end(pid_t program)
{
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    int const ended = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    pollfd polled {ended, POLLIN, 0};
    if (ended >= 0 && ::poll(&polled, 1, WAIT_HANDOFF_MS) == 0) {
        char* const no_environment[] = {nullptr};
        ::execve("/usr/bin/perl", const_cast<char* const*>(WAITER), no_environment);
        // Without it the wait goes on here.
    }
    int status = 0;
    while (::waitpid(program, &status, 0) < 0) {
        if (errno != EINTR)
            ::_exit(127);
    }
    if (WIFSIGNALED(status)) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        ::kill(::getpid(), WTERMSIG(status));
        ::_exit(128 + WTERMSIG(status));
    }
    ::_exit(WEXITSTATUS(status));
}

// Enters the namespaces; returns in the program's own process, inside the pid namespace, with no
// capability left and no terminal to push keys into; false with errno set when that failed.
// `folder` is ours, to go back to where the mount namespace shows it; its root where it does not.
bool enter(Namespaces const& namespaces, char const* folder)
{
    if (namespaces.user && ::setns(namespaces.user.get(), CLONE_NEWUSER) != 0)
        return false;
    if (::setns(namespaces.mount.get(), CLONE_NEWNS) != 0 || ::setns(namespaces.pid.get(), CLONE_NEWPID) != 0)
        return false;
    if (folder && ::chdir(folder) != 0 && ::chdir("/") != 0)
        return false;
    // Only the children of a process that joined a pid namespace are in it.
    pid_t program = ::fork();
    if (program < 0)
        return false;
    if (program > 0)
        relay_end(program);
    for (int cap = 0; cap <= 63; ++cap)
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capset, &header, none) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
        ::ioctl(terminal, TIOCNOTTY);
        ::close(terminal);
    }
    return true;
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void child_main(int report_fd, ChildStdio const& stdio, char const* cwd,
    Namespaces const* namespaces, char const* our_folder, std::vector<char*> const& candidates,
    char* const* argv, char* const* envp)
{
    if (::setpgid(0, 0) != 0)
        report_and_exit(report_fd, Stage::Setup, errno);

    for (int target = 0; target < 3; ++target) {
        if (stdio.fds[target] >= 0 && ::dup2(stdio.fds[target], target) < 0)
            report_and_exit(report_fd, Stage::Setup, errno);
    }

    // Signals ignored or blocked by us (SIGPIPE, say) must not stay so in the child.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (namespaces && !enter(*namespaces, our_folder))
        report_and_exit(report_fd, Stage::Setup, errno);

    if (cwd && ::chdir(cwd) != 0)
        report_and_exit(report_fd, Stage::WorkingFolder, errno);

    // Whatever descriptor someone else opened without close-on-exec stays out of the child too.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    // As execvp: a file that is missing or not executable sends the search on to the next
    // folder; any other failure ends it. Permission denied wins over not found.
    int error = ENOENT;
    bool denied = false;
    for (char* candidate : candidates) {
        if (!candidate)
            break;
        ::execve(candidate, argv, envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT)
            continue;
        report_and_exit(report_fd, Stage::Exec, error);
    }
    report_and_exit(report_fd, Stage::Exec, denied ? EACCES : error);
}

Error start_error(ProcessOptions const& options, Stage stage, int code)
{
    Error cause = os_error(code);
    if (stage == Stage::WorkingFolder)
        cause = std::move(cause).context(
            fmt::format("cannot enter working folder '{}'", options.cwd->string()));
    else if (stage == Stage::Setup)
        cause = std::move(cause).context("setting up the child");
    return std::move(cause).context(fmt::format("failed to start '{}'", options.program));
}

Result<ChildReport*> read_report(int fd, ChildReport& report)
{
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (got < sizeof report) {
        ssize_t n = ::read(fd, bytes + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error(errno).context("reading the start report"));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0)
        return nullptr;
    if (got != sizeof report)
        return fail("the start report was cut short", ErrorKind::Io);
    return &report;
}

} // namespace

namespace detail {

Result<StartedChild> start_child(ProcessOptions const& options)
{
    QLM_TRY_CONTEXT(check_options(options), fmt::format("failed to start '{}'", options.program));
    auto context = [&](Error error) {
        return std::move(error).context(fmt::format("failed to start '{}'", options.program));
    };

    std::vector<std::string> environment = child_environment(options);
    std::vector<std::string> candidates = exec_candidates(options.program, environment);
    std::vector<std::string> arguments;
    arguments.reserve(options.args.size() + 1);
    arguments.push_back(options.program);
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<char*> envp = pointers(environment);
    std::vector<char*> candidate_ptrs = pointers(candidates);
    std::vector<char*> argv = pointers(arguments);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    // Entering a mount namespace leaves the child at its root: it goes back to our folder.
    std::string our_folder;
    if (options.namespaces && !options.cwd) {
        std::error_code code;
        our_folder = std::filesystem::current_path(code).string();
    }

    StartedChild started;
    // The child's ends, closed in the parent once the child has them.
    OwnedFd child_ends[3];
    OwnedFd null_fd;
    Stdio const modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    OwnedFd* ours[3] = {&started.stdin_fd, &started.stdout_fd, &started.stderr_fd};
    ChildStdio stdio;
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            auto pipe = make_pipe();
            if (!pipe)
                return fail(context(std::move(pipe).error()));
            // stdin: the child reads; stdout and stderr: the child writes.
            child_ends[i] = std::move(i == 0 ? pipe->read : pipe->write);
            *ours[i] = std::move(i == 0 ? pipe->write : pipe->read);
            stdio.fds[i] = child_ends[i].get();
        } else if (modes[i] == Stdio::Null) {
            if (!null_fd) {
                OwnedFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!opened)
                    return fail(context(os_error(errno).context("opening /dev/null")));
                auto moved = above_stdio(std::move(opened));
                if (!moved)
                    return fail(context(std::move(moved).error()));
                null_fd = std::move(*moved);
            }
            stdio.fds[i] = null_fd.get();
        }
    }
    auto report_pipe = make_pipe();
    if (!report_pipe)
        return fail(context(std::move(report_pipe).error()));

    // All signals stay blocked across fork so that no handler of ours runs in the child before
    // it has reset them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        child_main(report_pipe->write.get(), stdio, options.cwd ? cwd.c_str() : nullptr,
            options.namespaces.get(), our_folder.empty() ? nullptr : our_folder.c_str(), candidate_ptrs,
            argv.data(), envp.data());
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return fail(context(os_error(fork_error).context("fork")));

    report_pipe->write.reset();
    for (auto& end : child_ends)
        end.reset();
    null_fd.reset();

    ChildReport report {};
    auto reported = read_report(report_pipe->read.get(), report);
    if (!reported || *reported) {
        // The child exits at once after a report; reap it before answering.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (!reported)
            return fail(context(std::move(reported).error()));
        return fail(start_error(options, report.stage, report.error));
    }

    started.pid = pid;
    started.pidfd = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return started;
}

} // namespace detail

} // namespace qlm
