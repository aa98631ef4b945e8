#pragma once

#include "core/base/result.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/engine/turn/turn_task.hpp"
#include "core/store/store.hpp"
#include "core/threads/oneshot.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The thread a turn runs on. It makes the person's message durable while the turn start asks the
// model, then runs the turn task, so that handing the turn over starts no thread.
//
// Who waits on whom (S: the turn start's thread, T: the turn's thread):
// 1. S makes the TurnThread before it reads the chat, which wakes T, so that T's waking overlaps
//    S's checks. T waits for its job, looking for it a moment before it sleeps.
// 2. hold(): S sends the job and goes on to ask the model. T writes the message held, where
//    nothing reads it or carries it to other computers, answers `on_disk`, and waits on `opened`.
// 3. The reply opened: store_while() sends `opened` true and takes the reply's first item while T
//    publishes the message; S waits on `on_disk`, then on `settled`, so that nothing of the reply
//    is handed on before the message can be read. Anything else (no reply, an earlier failure,
//    the TurnThread's end): take_back() sends `opened` false and waits likewise while T discards
//    the message, so that nothing of it is left once the turn start returns.
// 4. hand_over(): the turn task goes to T through `task` once the hand-over lets it go, which only
//    a turn start whose message is stored reaches; T then runs the task to the turn's end. A turn
//    start that fails drops the task's sender instead, and T ends.
// Without a free thread T does not exist: S writes the message itself once the reply has opened,
// and the task gets a thread of its own.
//
// No send's result is needed: S waits for each answer T sends, and T waits on `opened` for as
// long as it holds the message; the one send that can find its receiver gone is `opened` after a
// failed hold, which `on_disk` reports.
namespace qlm::engine {

// The person's message as the store takes it.
struct PersonMessage {
    store::Store store;
    std::filesystem::path account_dir;
    std::string chat_id;
    std::string text;
    std::vector<std::string> attachments;
    // The title a chat untitled when the turn began takes with the message, if it still is then.
    std::optional<std::string> title;
};

// A chat made without a title bears this one until its first message gives it one.
inline constexpr char UNTITLED[] = "New chat";

class TurnThread {
public:
    TurnThread();
    TurnThread(TurnThread const&) = delete;
    TurnThread& operator=(TurnThread const&) = delete;
    // A turn that ends before its reply opened leaves no message of the person behind.
    ~TurnThread() { take_back(); }

    // Makes the message durable while the caller goes on.
    void hold(PersonMessage message);

    // The reply has opened: the message is stored while `meanwhile` runs here. Returns once the
    // message is stored where every reader sees it, or failed to get there.
    template <typename Meanwhile>
    Result<> store_while(Meanwhile&& meanwhile)
    {
        if (!m_held) {
            meanwhile();
            return append_here();
        }
        auto held = std::exchange(m_held, std::nullopt);
        (void)held->opened.send(true);
        meanwhile();
        // The first piece is most often in before the commit's end, which is looked for without
        // sleeping.
        QLM_TRY(flatten(held->on_disk.wait_spinning(STORED_SPIN)));
        return flatten(held->settled.wait_spinning(STORED_SPIN));
    }

    // Takes a held message back, and waits until nothing of it is left.
    void take_back();

    // The task runs once the hand-over lets it go. The turn's handle is not kept: the turn runs to
    // its end on its own.
    Result<TurnHandOver> hand_over(TurnTask task);

private:
    // How long a send looks for the stored message without sleeping once its reply is open: a
    // thread woken from sleep starts tens of microseconds late where idle processors sleep
    // (virtual machines), most of the time a commit takes.
    static constexpr auto STORED_SPIN = std::chrono::microseconds(500);

    using Job = std::move_only_function<void()>;

    // The caller's ends while the thread holds the message.
    struct Held {
        // True once the reply has opened; false, or none, when the message is to be taken back.
        OneshotSender<bool> opened;
        // The held message is on disk.
        OneshotReceiver<Result<>> on_disk;
        // Then, as `opened` said, the message stored where it is read, or taken back.
        OneshotReceiver<Result<>> settled;
    };

    // The message stored by the caller, where the turn has no thread of its own.
    Result<> append_here();

    std::optional<OneshotSender<Job>> m_job;
    std::optional<OneshotSender<TurnTask>> m_task;
    bool m_running = false;
    std::shared_ptr<PersonMessage const> m_message;
    std::optional<Held> m_held;
};

} // namespace qlm::engine
