#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

// Child processes: started from an argument vector (a shell only when asked for), each in its
// own process group so that stopping one stops everything it started.
namespace qlm {

namespace detail {

// An owned file descriptor, closed when dropped.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : m_fd(fd)
    {
    }
    OwnedFd(OwnedFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

} // namespace detail

// Namespaces a program can be started in: descriptors of the /proc/PID/ns entries of a process
// that is in them.
struct Namespaces {
    detail::OwnedFd user; // empty: the program stays in ours
    detail::OwnedFd mount;
    detail::OwnedFd pid;
};

// What a standard stream of the child is connected to.
enum class Stdio {
    Pipe, // a pipe to us
    Inherit, // the same file as ours
    Null, // /dev/null
};

enum class OutputStream { Stdout, Stderr };

// One line of a child's output. Lines end at "\n"; the "\n" and a "\r" right before it are
// removed. A line longer than the limit is handed out in pieces of at most the limit (cut at a
// character boundary where possible): every piece but the last has `partial` set.
struct OutputLine {
    std::string text; // UTF-8: every invalid sequence is replaced by U+FFFD
    bool partial = false;

    bool operator==(OutputLine const&) const = default;
};

using LineCallback = std::function<void(OutputLine)>;

inline constexpr std::size_t DEFAULT_MAX_LINE_BYTES = 1024 * 1024;

struct ProcessOptions {
    // A name without "/" is looked up on the PATH of the child's environment ("/bin:/usr/bin"
    // without one), as execvp does, except that a file without a "#!" line fails to start
    // instead of being handed to /bin/sh.
    std::string program;
    // The arguments after the program name, each passed as one argument, untouched.
    std::vector<std::string> args;
    // The child's working folder; ours when absent.
    std::optional<std::filesystem::path> cwd;

    // The environment starts as ours (or empty with `clear_env`), loses the names in
    // `env_remove`, then gets the entries of `env`.
    bool clear_env = false;
    std::vector<std::string> env_remove;
    std::map<std::string, std::string> env;

    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;

    // For a piped output: with a callback, each line is handed to it on the process's reader
    // thread (stdout and stderr lines in the order they arrive; a slow callback delays both);
    // without one, lines wait in a queue for `Process::read_line`. Queued lines are held in
    // memory until read, so a caller that will not read them should pass a callback or Null.
    LineCallback on_stdout_line;
    LineCallback on_stderr_line;
    std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES;

    // When set, the program starts inside these namespaces, without capabilities, unable to gain
    // any and without a controlling terminal; a process of ours in between waits for it and ends
    // as it ended. Without `cwd` it starts in our working folder as the namespace shows it.
    std::shared_ptr<Namespaces const> namespaces;

    // `/bin/sh -c <command>`: the one way a command text reaches a shell.
    static ProcessOptions shell(std::string command);
};

// How the program ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code {}; // it exited by itself with this code
    std::optional<int> signal {}; // this signal ended it

    bool success() const { return code == 0; }
    bool operator==(ExitStatus const&) const = default;
};

// What `Process::run` does with a child that is still running when its time limit passes.
enum class AfterTimeout {
    Kill, // SIGKILL to its process group
    LeaveRunning, // close its pipes, drop its output and let it run; it is reaped when it ends
};

struct RunLimits {
    std::chrono::milliseconds time_limit;
    // Bytes of each output kept; the rest is read and dropped.
    std::size_t max_output_bytes = 16 * 1024 * 1024;
    AfterTimeout after_timeout = AfterTimeout::Kill;
    // How long the outputs may stay open once the program itself has ended, as they do while a
    // child it left in the background holds them. When that passes, what was already written is
    // read and the run answers; the outputs are closed and that child is not touched. None: the
    // run waits for the outputs' end, up to the time limit.
    std::optional<std::chrono::milliseconds> output_after_exit {};
};

struct CapturedOutput {
    ExitStatus status;
    std::string stdout_bytes; // as written: not split into lines, not decoded
    std::string stderr_bytes;
    bool stdout_truncated = false; // more than `max_output_bytes` was written
    bool stderr_truncated = false;
};

// A running child. Every method may be called from any thread while the object lives.
//
// Destroying a Process whose program is still running kills its process group with SIGKILL and
// reaps it; a program that has ended is reaped and whatever it left running in its group is not
// touched. Either way the destructor returns with no zombie and no reader thread left, after
// handing out the output that was already written. Owners that want a graceful stop call
// `terminate` first. Do not destroy a Process from inside one of its own line callbacks.
class Process {
public:
    static Result<Process> create(ProcessOptions options);

    // Runs the program with both outputs captured (whatever the options say about them), until
    // it has exited and closed both outputs, or the time limit passed (a Timeout error). A piped
    // stdin is closed at once.
    static Result<CapturedOutput> run(ProcessOptions options, RunLimits limits);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    int pid() const;

    // Writes all of `bytes` to a piped stdin, blocking while the child does not read.
    Result<> write_stdin(std::string_view bytes);
    // Closes stdin so that the child reads end-of-input; later writes fail.
    void close_stdin();

    // The next line of a piped, queued output: a Timeout error when none came in time, a Closed
    // error once the output has ended and every line was taken.
    Result<OutputLine> read_line(OutputStream stream, std::chrono::milliseconds timeout);

    // Waits until every piped output has reached its end and all its lines were handed out.
    Result<> wait_output_end(std::chrono::milliseconds timeout);

    // The exit status once the program has ended; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    // SIGKILL to the whole process group; does not wait. Nothing happens once the program has
    // been reaped, since its group id may then belong to someone else.
    Result<> kill();

    // SIGTERM to the group, up to `grace` for the program to end, then SIGKILL to whatever is
    // left of the group; returns how the program ended.
    Result<ExitStatus> terminate(std::chrono::milliseconds grace);

private:
    struct Impl;

    explicit Process(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> m_impl;
};

// Splits a byte stream into OutputLines (see OutputLine). The pieces handed out depend only on
// the bytes, never on how they were cut into chunks.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES);

    void feed(std::string_view bytes, std::function<void(OutputLine)> const& emit);
    // Hands out the unfinished last line, if any.
    void finish(std::function<void(OutputLine)> const& emit);

private:
    void emit_pieces(std::string_view line, bool complete, std::function<void(OutputLine)> const& emit);

    std::size_t m_max;
    std::string m_pending;
};

namespace detail {

// A started child before a Process takes it over: our ends of its pipes and a pidfd (empty when
// the kernel has none).
struct StartedChild {
    int pid = -1;
    OwnedFd pidfd;
    OwnedFd stdin_fd;
    OwnedFd stdout_fd;
    OwnedFd stderr_fd;
};

// Forks and execs; returns once the program runs, or with the reason it could not be started.
Result<StartedChild> start_child(ProcessOptions const& options);

} // namespace detail

} // namespace qlm
