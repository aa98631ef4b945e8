/*
 * Runs child processes behind the Process class. A reader thread polls the piped outputs and turns
 * their bytes into callback calls, queued lines or a bounded capture, while callers wait for,
 * signal and reap the child. Both sides share one Outputs block: its mutex guards queues, captures
 * and end flags, and its condition variable wakes waiting callers. Waiting only peeks at the
 * child, so the pid and group id stay valid for signalling until reap() records a result under
 * wait_mutex. To stop the reader, a Stop value is stored first and the eventfd is written second.
 */
#include "core/process/process.hpp"

#include "core/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qlm {

namespace {

using detail::OwnedFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads a stopping reader still makes to hand out what the program wrote before it ended.
constexpr int DRAIN_READS = 16;

// No keeps the reader polling, Drain lets it read what the pipes still hold before it ends, and
// Discard ends it without reading more or flushing an unfinished line.
enum class Stop : int { No, Drain, Discard };

// Where the bytes of one output go: lines to a callback or a queue, or raw bytes to a capture.
struct OutputState {
    // This flag, the callback and the capture settings are filled in before the reader thread
    // starts and do not change afterwards, so they are read without the mutex.
    bool piped = false;
    LineCallback callback;
    bool capture = false;
    std::size_t capture_max = 0;
    LineSplitter splitter; // touched by the reader thread only

    // Under Outputs::mutex.
    bool ended = true;
    std::deque<OutputLine> queue;
    std::string captured;
    bool truncated = false;
};

// Shared by a Process and its reader thread, so a reader that outlives its Process (destroyed
// from a callback) still has everything it touches.
struct Outputs {
    std::mutex mutex;
    std::condition_variable changed;
    OutputState streams[2];
    // An eventfd polled next to the pipes. Nothing reads it, so once written it stays readable and
    // a stop request cannot be missed between two polls.
    OwnedFd wake;
    std::atomic<Stop> stop {Stop::No};

    // Call with the mutex held. An output that is not piped is marked ended from the start, so it
    // does not hold this up.
    bool all_ended() { return streams[0].ended && streams[1].ended; }
};

std::string_view stream_name(OutputStream stream)
{
    return stream == OutputStream::Stdout ? "standard output" : "standard error";
}

std::string describe(std::chrono::milliseconds duration)
{
    // 2000 ms prints as "2 s", 1500 ms as "1500 ms".
    if (duration.count() % 1000 == 0)
        return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

// Now plus `timeout`, saturating instead of overflowing for "forever" timeouts.
Clock::time_point deadline_after(std::chrono::milliseconds timeout)
{
    auto now = Clock::now();
    // The comparison is made in milliseconds, because converting a huge timeout to the clock's
    // finer unit is the very step that could overflow.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout >= room)
        return Clock::time_point::max();
    // A negative timeout becomes zero, so a waiter still checks its condition once before it gives
    // up.
    return now + std::max(timeout, std::chrono::milliseconds::zero());
}

Error os_error(int code, std::string outer)
{
    return Error(std::strerror(code), Error::from_errno(code, "").kind()).context(std::move(outer));
}

// The body of the reader thread. It owns our read ends of the pipes, with index 0 for stdout and 1
// for stderr as in Outputs::streams; an empty descriptor means that stream is finished.
class OutputReader {
public:
    OutputReader(std::shared_ptr<Outputs> outputs, OwnedFd out, OwnedFd err)
        : m_outputs(std::move(outputs))
    {
        m_fds[0] = std::move(out);
        m_fds[1] = std::move(err);
    }

    void run()
    {
        // The final drain reads without polling first. On a blocking pipe it would hang whenever a
        // background child still holds the write end.
        for (auto& fd : m_fds) {
            if (fd)
                ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        }
        std::vector<char> buffer(READ_CHUNK);
        while (m_fds[0] || m_fds[1]) {
            pollfd polled[3];
            // Maps each poll slot back to its stream, with -1 for the wake descriptor. Once stdout
            // has ended, stderr sits in slot 0 with which[0] == 1 and the wake in slot 1.
            int which[3];
            nfds_t count = 0;
            for (int i = 0; i < 2; ++i) {
                if (m_fds[i]) {
                    polled[count] = {m_fds[i].get(), POLLIN, 0};
                    which[count++] = i;
                }
            }
            polled[count] = {m_outputs->wake.get(), POLLIN, 0};
            which[count++] = -1;
            if (::poll(polled, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Checked before any read, so that Discard hands out nothing more even when data is
            // ready in the same round.
            if (m_outputs->stop.load() != Stop::No)
                break;
            for (nfds_t k = 0; k < count; ++k) {
                // Any event counts, not just POLLIN: a hang-up may come alone, and it takes a read
                // returning 0 to close the stream. Skipping it would make poll return at once,
                // over and over.
                if (which[k] >= 0 && polled[k].revents != 0)
                    read_once(which[k], buffer);
            }
        }

        Stop stop = m_outputs->stop.load();
        for (int i = 0; i < 2; ++i) {
            if (stop != Stop::Discard) {
                // The bound keeps a background writer from holding up the stop for ever: 16 reads
                // of 64 KiB take at most 1 MiB from each stream.
                for (int reads = 0; m_fds[i] && reads < DRAIN_READS; ++reads) {
                    if (!read_once(i, buffer))
                        break;
                }
            }
            // Still open here means discarded, or drained while someone holds the write end. It is
            // marked ended in both cases, so that threads waiting on it wake up.
            if (m_fds[i])
                end(i, stop != Stop::Discard);
        }
    }

private:
    // Reads what is there; false when nothing was (the pipe is empty or has ended).
    bool read_once(int i, std::vector<char>& buffer)
    {
        ssize_t n = ::read(m_fds[i].get(), buffer.data(), buffer.size());
        if (n > 0) {
            take(i, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        // End of file (0) and any other read error both finish the stream, handing out a last line
        // that has no newline.
        end(i, true);
        return false;
    }

    void take(int i, std::string_view bytes)
    {
        OutputState& state = m_outputs->streams[i];
        if (state.capture) {
            std::lock_guard lock(m_outputs->mutex);
            // The inner min keeps the unsigned subtraction from wrapping. With a maximum of 10 and
            // 8 bytes held, a chunk of 5 finds room for 2: two are kept and the output is marked
            // truncated. Later chunks are still read and dropped, so the child does not block on a
            // full pipe.
            std::size_t room = state.capture_max - std::min(state.capture_max, state.captured.size());
            if (bytes.size() > room)
                state.truncated = true;
            state.captured.append(bytes.substr(0, room));
            return;
        }
        // Lines are gathered first, so splitting needs no lock and callbacks run without one.
        std::vector<OutputLine> lines;
        state.splitter.feed(bytes, [&](OutputLine line) { lines.push_back(std::move(line)); });
        deliver(state, lines);
    }

    void end(int i, bool flush)
    {
        OutputState& state = m_outputs->streams[i];
        if (flush && !state.capture) {
            std::vector<OutputLine> lines;
            state.splitter.finish([&](OutputLine line) { lines.push_back(std::move(line)); });
            deliver(state, lines);
        }
        // The last line is delivered before `ended` is set. The other way round, wait_output_end
        // could return, or read_line report Closed, while that line was still on its way.
        m_fds[i].reset();
        std::lock_guard lock(m_outputs->mutex);
        state.ended = true;
        m_outputs->changed.notify_all();
    }

    void deliver(OutputState& state, std::vector<OutputLine>& lines)
    {
        if (lines.empty())
            return;
        if (state.callback) {
            for (auto& line : lines) {
                // An exception leaving the thread function would terminate our whole process.
                // Catching it per line also lets the following lines go out.
                try {
                    state.callback(std::move(line));
                } catch (std::exception const& e) {
                    log::warn("zk_core::process", "output line callback failed: {}", e.what());
                } catch (...) {
                    log::warn("zk_core::process", "output line callback failed");
                }
            }
            return;
        }
        std::lock_guard lock(m_outputs->mutex);
        for (auto& line : lines)
            state.queue.push_back(std::move(line));
        // Wakes every waiter, since they wait for different things (a line of one stream, the end
        // of both) and a single wake could reach the wrong one.
        m_outputs->changed.notify_all();
    }

    std::shared_ptr<Outputs> m_outputs;
    OwnedFd m_fds[2];
};

} // namespace

struct Process::Impl {
    std::string program;
    int pid = -1;
    OwnedFd pidfd;

    // Separate from wait_mutex because write_stdin holds it while the child is not reading;
    // waiting and killing must work meanwhile. close_stdin does wait for such a write.
    std::mutex stdin_mutex;
    OwnedFd stdin_fd;

    // Guards the reaping: once `status` or `lost` is set the pid is no longer ours.
    std::mutex wait_mutex;
    // At most one of `status` and `lost` is set, and it then stays, so later calls of reap()
    // repeat the same answer without asking the kernel.
    std::optional<ExitStatus> status;
    std::optional<Error> lost;
    // Set by leave_running: a detached thread now does the reaping, so neither the destructor nor
    // signal_group may touch the pid.
    bool released = false;

    std::shared_ptr<Outputs> outputs;
    std::thread reader;

    static Result<std::unique_ptr<Impl>> start(ProcessOptions options, std::optional<std::size_t> capture_max)
    {
        auto impl = std::make_unique<Impl>();
        impl->program = options.program;
        impl->outputs = std::make_shared<Outputs>();
        // The wake and the stream states are prepared before the child exists, so a failure here
        // leaves no process behind.
        impl->outputs->wake = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!impl->outputs->wake)
            return fail(
                os_error(errno, "eventfd").context(fmt::format("failed to start '{}'", options.program)));

        Stdio const modes[2] = {options.stdout_mode, options.stderr_mode};
        LineCallback* callbacks[2] = {&options.on_stdout_line, &options.on_stderr_line};
        for (int i = 0; i < 2; ++i) {
            OutputState& state = impl->outputs->streams[i];
            state.piped = modes[i] == Stdio::Pipe;
            state.ended = !state.piped;
            state.callback = std::move(*callbacks[i]);
            state.capture = capture_max.has_value();
            state.capture_max = capture_max.value_or(0);
            state.splitter = LineSplitter(options.max_line_bytes);
        }

        auto child = QLM_TRY(detail::start_child(options));
        impl->pid = child.pid;
        impl->pidfd = std::move(child.pidfd);
        impl->stdin_fd = std::move(child.stdin_fd);

        if (child.stdout_fd || child.stderr_fd) {
            try {
                impl->reader = std::thread(
                    [reader = std::make_shared<OutputReader>(impl->outputs, std::move(child.stdout_fd),
                         std::move(child.stderr_fd))] { reader->run(); });
                ::pthread_setname_np(impl->reader.native_handle(), "qlm-proc-output");
            } catch (std::exception const& e) {
                // The child runs already: the destructor kills and reaps it.
                return failf(
                    ErrorKind::Io, "failed to start '{}': reader thread: {}", options.program, e.what());
            }
        }
        return impl;
    }

    ~Impl()
    {
        if (!released) {
            bool running = false;
            {
                // Held for this block only: signal_group, await_end and reap lock the same
                // non-recursive mutex themselves.
                std::lock_guard lock(wait_mutex);
                if (!status && !lost) {
                    auto ended = ended_unreaped();
                    // A failed query counts as not running, so nothing is signalled. That also
                    // covers an Impl whose child never started, as waitid refuses its pid of -1.
                    running = ended && !*ended;
                }
            }
            if (running)
                // The group may have ended on its own meanwhile; the wait below settles it.
                (void)signal_group(SIGKILL);
            await_end(std::nullopt);
            // A destructor has nobody to report to; the child has been waited for.
            (void)reap();
        }
        close_stdin();
        // Comes after the program's end, when the pipes already hold whatever it wrote, so the
        // drain can hand that out. After leave_running there is no reader left to stop.
        stop_reader(Stop::Drain);
    }

    void stop_reader(Stop how)
    {
        if (!reader.joinable())
            return;
        // Stored before the wake is written, so the reader finds the new value when poll returns.
        // Once joined or detached, the reader is no longer joinable and further calls return
        // early.
        outputs->stop.store(how);
        std::uint64_t one = 1;
        ssize_t written = ::write(outputs->wake.get(), &one, sizeof one);
        // A wake that cannot be written only leaves the reader to its next poll.
        (void)written;
        // A thread cannot join itself, which is what a stop from inside a line callback would
        // attempt.
        if (reader.get_id() == std::this_thread::get_id())
            reader.detach();
        else
            reader.join();
    }

    void close_stdin()
    {
        std::lock_guard lock(stdin_mutex);
        stdin_fd.reset();
    }

    // Whether the program has ended, asked without reaping it, so that its pid (and with it the
    // group id) stays ours. An error counts as ended: `reap` reports it.
    Result<bool> ended_unreaped() const
    {
        siginfo_t info;
        // With WNOHANG, waitid also returns 0 while the child is still running. Only si_pid tells
        // the two cases apart, so it has to start as zero.
        std::memset(&info, 0, sizeof info);
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR)
                return fail(os_error(errno, "waitid"));
        }
        return info.si_pid != 0;
    }

    // Waits until the program has ended (true) or the deadline has passed (false).
    bool await_end(std::optional<Clock::time_point> deadline)
    {
        while (true) {
            {
                // Looked at again in every round, because another thread may reap the child during
                // the sleep, and its pid must not be queried after that.
                std::lock_guard lock(wait_mutex);
                if (status || lost || released)
                    return true;
            }
            // Asked before the deadline is looked at, so an expired deadline still notices a
            // program that has ended.
            auto ended = ended_unreaped();
            if (!ended || *ended)
                return true;
            int timeout_ms = -1;
            if (deadline) {
                auto left = *deadline - Clock::now();
                if (left <= Clock::duration::zero())
                    return false;
                // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and
                // spin until the deadline. The cap below makes very long waits run in rounds of
                // INT_MAX ms, about 24 days each.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
            }
            // A pidfd turns readable when its process ends. The poll result is not needed, since
            // the next round asks waitid again.
            if (pidfd) {
                pollfd polled {pidfd.get(), POLLIN, 0};
                ::poll(&polled, 1, timeout_ms);
            } else {
                // No pidfd from this kernel: look again every few milliseconds.
                int pause = timeout_ms < 0 ? 5 : std::min(timeout_ms, 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            }
        }
    }

    Result<std::optional<ExitStatus>> reap()
    {
        std::lock_guard lock(wait_mutex);
        if (status)
            return status;
        if (lost)
            return fail(*lost);
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int result;
        while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG)) != 0
            && errno == EINTR) { }
        if (result != 0) {
            // Kept for later callers, as the pid can no longer be relied on. ECHILD, for instance,
            // means that the child was already reaped elsewhere.
            lost = os_error(errno, fmt::format("reading the state of '{}' (pid {})", program, pid));
            return fail(*lost);
        }
        if (info.si_pid == 0)
            return std::nullopt;
        ExitStatus ended;
        // si_status holds the exit code or the signal number depending on si_code: `exit 3` gives
        // code 3, a SIGKILL gives signal 9.
        if (info.si_code == CLD_EXITED)
            ended.code = info.si_status;
        else
            ended.signal = info.si_status;
        // From here the system may reuse the pid. Recording this under the lock is what makes
        // signal_group hold back.
        status = ended;
        return status;
    }

    // Signals the group and its leader, while the leader is unreaped and so its id still ours.
    Result<> signal_group(int sig)
    {
        // Held across the check and the signals, so that reap() cannot free the pid in between. A
        // program already reaped or released counts as success.
        std::lock_guard lock(wait_mutex);
        if (status || lost || released)
            return {};
        // ESRCH means the group has no process left, which is no error; the leader is still looked
        // at below.
        if (::kill(-pid, sig) != 0 && errno != ESRCH)
            return fail(os_error(errno, fmt::format("signalling '{}' (pid {})", program, pid)));
        // A leader that left its group (setsid) is signalled on its own; one inside it must not
        // get the signal twice, as some programs take a second SIGTERM as "quit at once".
        if (::getpgid(pid) != pid)
            ::kill(pid, sig);
        return {};
    }

    Result<ExitStatus> wait()
    {
        while (true) {
            await_end(std::nullopt);
            // An error from reap() leaves the loop here, so a lost child, for which await_end
            // returns at once, cannot make it spin.
            auto reaped = QLM_TRY(reap());
            if (reaped)
                return *reaped;
        }
    }

    // Lets the program run on with its pipes closed; a detached thread reaps it when it ends.
    void leave_running()
    {
        // Closes our ends of the output pipes without delivering more; a program that writes to
        // them later gets SIGPIPE or EPIPE.
        stop_reader(Stop::Discard);
        close_stdin();
        std::lock_guard lock(wait_mutex);
        if (status || lost)
            return;
        // Set under the lock before the thread starts, so no signal can go to a pid that the
        // thread may already have reaped.
        released = true;
        try {
            // The pid is captured by value because this thread outlives the Impl.
            std::thread([child = pid] {
                while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
            }).detach();
        } catch (std::exception const& e) {
            log::warn("zk_core::process", "cannot reap '{}' (pid {}) later: {}", program, pid, e.what());
        }
    }

    Result<> wait_output_end(Clock::time_point deadline)
    {
        std::unique_lock lock(outputs->mutex);
        // The predicate is tested before any waiting, so outputs that have already ended succeed
        // even when the deadline has passed.
        if (!outputs->changed.wait_until(lock, deadline, [&] { return outputs->all_ended(); }))
            return failf(ErrorKind::Timeout, "the output of '{}' did not end in time", program);
        return {};
    }
};

ProcessOptions ProcessOptions::shell(std::string command)
{
    ProcessOptions options;
    options.program = "/bin/sh";
    // The command is a single argument after "-c". Anything appended to `args` becomes $0, $1 and
    // so on for the shell.
    options.args = {"-c", std::move(command)};
    return options;
}

Process::Process(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

// Defaulted here, where Impl is complete, since unique_ptr needs the full type to delete it.
Process::Process(Process&&) noexcept = default;
// Assigning over a Process destroys its previous Impl, which kills a program still running there
// and waits for it.
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::create(ProcessOptions options)
{
    auto impl = QLM_TRY(Impl::start(std::move(options), std::nullopt));
    return Process(std::move(impl));
}

Result<CapturedOutput> Process::run(ProcessOptions options, RunLimits limits)
{
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    options.on_stdout_line = nullptr;
    options.on_stderr_line = nullptr;
    auto impl = QLM_TRY(Impl::start(std::move(options), limits.max_output_bytes));
    // Nobody writes to a piped stdin here: the program reads end-of-input at once.
    impl->close_stdin();

    // The clock starts once the child is running, so the time taken to start it does not count.
    auto deadline = deadline_after(limits.time_limit);
    bool finished = false;
    // With `output_after_exit` the program's end comes first and the outputs then get a limited
    // extra wait, cut off by the overall deadline: with a limit of 10 s, an exit at 9.5 s and 2 s
    // allowed, they get 0.5 s. Outputs still open after that are drained and the run succeeds.
    if (limits.output_after_exit) {
        finished = impl->await_end(deadline);
        if (finished && !impl->wait_output_end(std::min(deadline, deadline_after(*limits.output_after_exit))))
            impl->stop_reader(Stop::Drain);
    } else {
        // The outputs' end is not enough, since a program can close them and run on; both waits
        // share one deadline.
        finished = impl->wait_output_end(deadline).has_value() && impl->await_end(deadline);
    }
    if (!finished) {
        if (limits.after_timeout == AfterTimeout::LeaveRunning)
            impl->leave_running();
        else
            // The group may have ended on its own meanwhile; the time-out error is what the caller gets.
            (void)impl->signal_group(SIGKILL);
        // What was captured is dropped. Returning destroys `impl`, whose destructor waits for a
        // killed child and reaps it.
        return failf(
            ErrorKind::Timeout, "'{}' did not finish within {}", impl->program, describe(limits.time_limit));
    }

    CapturedOutput output;
    // await_end only peeked, so the exit status is still there to be collected.
    auto reaped = QLM_TRY(impl->reap());
    output.status = reaped.value_or(ExitStatus {});
    std::lock_guard lock(impl->outputs->mutex);
    auto& streams = impl->outputs->streams;
    // Both streams have ended by now, so the reader appends nothing more and the buffers can be
    // moved out.
    output.stdout_bytes = std::move(streams[0].captured);
    output.stderr_bytes = std::move(streams[1].captured);
    output.stdout_truncated = streams[0].truncated;
    output.stderr_truncated = streams[1].truncated;
    return output;
}

int Process::pid() const
{
    // The number stays the same after reaping, when the system may have given it to another
    // process.
    return m_impl->pid;
}

Result<> Process::write_stdin(std::string_view bytes)
{
    std::lock_guard lock(m_impl->stdin_mutex);
    if (!m_impl->stdin_fd)
        return failf(ErrorKind::Closed, "the standard input of '{}' is not open", m_impl->program);

    // A child that closed its input makes write raise SIGPIPE in this thread: keep it blocked
    // and take it back so that only EPIPE is seen.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must stay pending, so it is
    // not taken back below.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int error = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(m_impl->stdin_fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved at once, because the signal calls that follow may change errno.
            error = errno;
            break;
        }
        // A pipe may take part of the data: if 65536 of 100000 bytes go out, the next round writes
        // the other 34464.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Has to happen before the old mask returns, or the pending SIGPIPE would be delivered and by
    // default end our process. The zero timeout keeps this from blocking.
    if (error == EPIPE && !was_pending) {
        timespec zero {};
        while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) { }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (error == EPIPE)
        return failf(ErrorKind::Closed, "writing to the standard input of '{}': {}", m_impl->program,
            std::strerror(error));
    if (error != 0)
        return fail(os_error(error, fmt::format("writing to the standard input of '{}'", m_impl->program)));
    return {};
}

void Process::close_stdin()
{
    m_impl->close_stdin();
}

Result<OutputLine> Process::read_line(OutputStream stream, std::chrono::milliseconds timeout)
{
    auto& outputs = *m_impl->outputs;
    OutputState& state = outputs.streams[stream == OutputStream::Stdout ? 0 : 1];
    if (!state.piped || state.callback || state.capture)
        return failf(ErrorKind::InvalidInput, "the {} of '{}' is not a queued pipe", stream_name(stream),
            m_impl->program);

    std::unique_lock lock(outputs.mutex);
    // The result is ignored because the checks below decide. A zero timeout makes this a plain
    // look at the queue.
    outputs.changed.wait_until(
        lock, deadline_after(timeout), [&] { return !state.queue.empty() || state.ended; });
    // The queue is tested before `ended`, so lines that arrived before the output's end are still
    // handed out after it.
    if (!state.queue.empty()) {
        OutputLine line = std::move(state.queue.front());
        state.queue.pop_front();
        return line;
    }
    if (state.ended)
        return failf(ErrorKind::Closed, "the {} of '{}' has ended", stream_name(stream), m_impl->program);
    return failf(ErrorKind::Timeout, "no line on the {} of '{}' within {}", stream_name(stream),
        m_impl->program, describe(timeout));
}

Result<> Process::wait_output_end(std::chrono::milliseconds timeout)
{
    return m_impl->wait_output_end(deadline_after(timeout));
}

Result<std::optional<ExitStatus>> Process::try_wait()
{
    return m_impl->reap();
}

Result<ExitStatus> Process::wait()
{
    return m_impl->wait();
}

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds timeout)
{
    if (!m_impl->await_end(deadline_after(timeout)))
        return std::nullopt;
    return m_impl->reap();
}

Result<> Process::kill()
{
    return m_impl->signal_group(SIGKILL);
}

Result<ExitStatus> Process::terminate(std::chrono::milliseconds grace)
{
    // If the program was already reaped, neither signal is sent and wait() returns the stored
    // status.
    QLM_TRY(m_impl->signal_group(SIGTERM));
    m_impl->await_end(deadline_after(grace));
    // Sent even when the program ended within the grace period. await_end left it unreaped, so the
    // group id is still ours and the signal reaches members that outlived their leader.
    QLM_TRY(m_impl->signal_group(SIGKILL));
    return m_impl->wait();
}

} // namespace qlm
