#pragma once

#include "core/base/result.hpp"
#include "core/threads/oneshot.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// Work that blocks (files, a mail server, an archive or PDF library, a blocking HTTP exchange)
// runs as a body on a pool of threads kept for it; the starter awaits the body's JoinHandle. A
// body owns copies of its inputs, runs exactly once and goes on to its end even when its handle
// is dropped; its value is then dropped with it.
namespace qlm {

namespace detail {

template <typename T>
inline constexpr bool IS_RESULT = false;
template <typename T>
inline constexpr bool IS_RESULT<Result<T>> = true;

std::uint64_t next_task_id();

// "task {id} panicked with message \"{what}\"", or without the message when the failure had none.
Error task_panicked(std::uint64_t id, std::exception_ptr const& failure);
// "task {id} was cancelled"
Error task_cancelled(std::uint64_t id);

} // namespace detail

template <typename F>
using BlockingResultOf = std::remove_cvref_t<std::invoke_result_t<F&>>;

template <typename R>
class JoinHandle {
public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    std::uint64_t id() const { return m_id; }

    // Waits for the body: its value, or a join failure when it threw or was dropped before it
    // ran (ErrorKind::Cancelled). Call it once.
    Result<R> join()
    {
        auto outcome = m_receiver.wait();
        if (!outcome)
            return fail(detail::task_cancelled(m_id));
        return std::move(*outcome);
    }

    // For a body that gives a Result: the join failure or the body's own error, else its value.
    R join_flat() requires detail::IS_RESULT<R> { return flatten(join()); }

private:
    friend class BlockingPool;

    JoinHandle(std::uint64_t id, OneshotReceiver<Result<R>> receiver)
        : m_id(id)
        , m_receiver(std::move(receiver))
    {
    }

    std::uint64_t m_id;
    OneshotReceiver<Result<R>> m_receiver;
};

// Threads are started when bodies wait and none is idle, up to max_threads; past that, bodies
// queue. A thread left idle for idle_keep ends. The threads carry the pool's name.
class BlockingPool {
public:
    static constexpr std::size_t DEFAULT_MAX_THREADS = 64;
    static constexpr std::chrono::seconds DEFAULT_IDLE_KEEP {10};

    explicit BlockingPool(std::size_t max_threads = DEFAULT_MAX_THREADS,
        std::chrono::steady_clock::duration idle_keep = DEFAULT_IDLE_KEEP, std::string name = "qlm-blocking");
    ~BlockingPool();
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    template <typename F>
    JoinHandle<BlockingResultOf<F>> spawn(F body)
    {
        auto [handle, queued] = start(std::move(body));
        // A body that was not queued has been dropped: its handle reports it cancelled.
        (void)queued;
        return std::move(handle);
    }

    // As spawn, for a starter that must know at once that its body will run: the thread error
    // when no thread could be started for it and none runs, or an error when the pool is shut
    // down. The body is then dropped unrun.
    template <typename F>
    Result<JoinHandle<BlockingResultOf<F>>> try_spawn(F body)
    {
        auto [handle, queued] = start(std::move(body));
        QLM_TRY(std::move(queued));
        return std::move(handle);
    }

    // Drops the bodies still queued (their handles report them cancelled) and every body spawned
    // from now on; bodies already running go on to their end.
    void shutdown();

private:
    template <typename R, typename F>
    static Result<R> run_body(std::uint64_t id, F& body)
    {
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                return {};
            } else {
                return body();
            }
        } catch (...) {
            return fail(detail::task_panicked(id, std::current_exception()));
        }
    }

    struct State;

    template <typename F>
    std::pair<JoinHandle<BlockingResultOf<F>>, Result<>> start(F body)
    {
        using R = BlockingResultOf<F>;
        auto const id = detail::next_task_id();
        auto [sender, receiver] = make_oneshot<Result<R>>();
        // Dropping this without running it drops the sender: the handle then reports it cancelled.
        auto queued = submit([id, body = std::move(body), sender = std::move(sender)]() mutable {
            // A dropped handle no longer wants the value.
            (void)sender.send(run_body<R>(id, body));
        });
        return {JoinHandle<R>(id, std::move(receiver)), std::move(queued)};
    }

    // Fails when the task was dropped instead of queued.
    Result<> submit(std::move_only_function<void()> task);
    static void run_worker(std::shared_ptr<State> const& state);

    std::shared_ptr<State> m_state;
};

// The process's pool; it lives until the process ends.
BlockingPool& blocking_pool();

template <typename F>
JoinHandle<BlockingResultOf<F>> spawn_blocking(F body)
{
    return blocking_pool().spawn(std::move(body));
}

} // namespace qlm
