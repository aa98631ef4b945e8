#include "core/engine/turn/turn_thread.hpp"

#include "core/attachments/attachments.hpp"
#include "core/log/log.hpp"
#include "core/threads/blocking.hpp"

#include <chrono>

namespace qlm::engine {

namespace {

// Turns under way at once before a new one waits for a thread.
constexpr std::size_t TURN_THREADS = 1024;
// How long the turn's thread looks for its job before it sleeps, about what the checks before it
// take.
constexpr auto JOB_SPIN = std::chrono::microseconds(300);

// The turns' threads, kept for the next turn once one ends.
BlockingPool& turn_threads()
{
    // Never destroyed: turns may still run while the process exits.
    static auto* pool = new BlockingPool(TURN_THREADS, BlockingPool::DEFAULT_IDLE_KEEP, "turn");
    return *pool;
}

std::optional<json::Value> attachment_data(
    std::filesystem::path const& account_dir, std::string_view chat_id, std::vector<std::string> const& names)
{
    // Most messages carry none, and then the chat's files are not listed.
    if (names.empty())
        return std::nullopt;
    auto found = attached_files(attachments::list_files(account_dir, chat_id), names);
    if (found.empty())
        return std::nullopt;
    return json::Object {{"attachments", records::attachment_infos_to_value(found)}};
}

std::optional<store::FirstTitle> first_title(PersonMessage const& message)
{
    if (!message.title)
        return std::nullopt;
    return store::FirstTitle {.untitled = UNTITLED, .title = *message.title};
}

// The message written by `write`: store::append_message or store::hold_message.
template <typename Write, typename... Extra>
auto write_message(PersonMessage const& message, Write write, Extra&&... extra)
{
    return write(message.store, message.chat_id, records::Role::user, message.text, std::nullopt, "text",
        attachment_data(message.account_dir, message.chat_id, message.attachments),
        std::forward<Extra>(extra)...);
}

} // namespace

// Woken at once, so that its waking overlaps the turn start's checks and the request's making.
TurnThread::TurnThread()
{
    auto [job_sender, job_receiver] = make_oneshot<Job>();
    auto [task_sender, task_receiver] = make_oneshot<TurnTask>();
    m_job.emplace(std::move(job_sender));
    m_task.emplace(std::move(task_sender));
    m_running
        = turn_threads()
              .try_spawn([job_in = std::move(job_receiver), task_in = std::move(task_receiver)]() mutable {
                  // A send that ends before its message is held lets the thread go.
                  auto job = job_in.wait_spinning(JOB_SPIN);
                  if (!job)
                      return;
                  (*job)();
                  // Sent only by a turn start whose message is stored.
                  if (auto handed = task_in.wait())
                      run_turn_task(std::move(*handed));
              })
              .has_value();
}

void TurnThread::hold(PersonMessage message)
{
    m_message = std::make_shared<PersonMessage const>(std::move(message));
    if (!m_running)
        return;
    auto [opened_sender, opened_receiver] = make_oneshot<bool>();
    auto [on_disk_sender, on_disk_receiver] = make_oneshot<Result<>>();
    auto [settled_sender, settled_receiver] = make_oneshot<Result<>>();
    m_running = m_job
                    ->send([message = m_message, opened_in = std::move(opened_receiver),
                               on_disk_out = std::move(on_disk_sender),
                               settled_out = std::move(settled_sender)]() mutable {
                        // The caller waits for both answers, so each send finds its receiver.
                        auto held = write_message(*message, store::hold_message);
                        if (!held) {
                            (void)on_disk_out.send(fail(std::move(held).error()));
                            return;
                        }
                        (void)on_disk_out.send({});
                        if (auto opened = opened_in.wait(); !opened || !*opened) {
                            (void)settled_out.send(store::discard_message(std::move(*held)));
                            return;
                        }
                        auto stored = store::publish_message(std::move(*held), first_title(*message));
                        (void)settled_out.send(stored ? Result<> {} : fail(stored.error()));
                    })
                    .has_value();
    if (m_running)
        m_held = Held {.opened = std::move(opened_sender),
            .on_disk = std::move(on_disk_receiver),
            .settled = std::move(settled_receiver)};
}

Result<> TurnThread::append_here()
{
    auto stored = write_message(*m_message, store::append_message, first_title(*m_message));
    if (!stored)
        return fail(std::move(stored).error());
    return {};
}

void TurnThread::take_back()
{
    auto held = std::exchange(m_held, std::nullopt);
    if (!held)
        return;
    // Gone only where the hold failed, which on_disk says.
    (void)held->opened.send(false);
    if (!flatten(held->on_disk.wait()))
        return;
    if (auto taken_back = flatten(held->settled.wait()); !taken_back)
        log::warn(LOG_TARGET, "an unsent message stays held: {}", taken_back.error());
}

Result<TurnHandOver> TurnThread::hand_over(TurnTask task)
{
    if (!m_running) {
        QLM_TRY(
            turn_threads().try_spawn([task = std::move(task)]() mutable { run_turn_task(std::move(task)); }));
        return TurnHandOver();
    }
    // The thread waits for the task for as long as the sender lives, so the send finds it.
    return TurnHandOver([sender = std::move(*m_task), task = std::move(task)]() mutable {
        if (auto sent = sender.send(std::move(task)); !sent)
            log::error(LOG_TARGET, "the turn could not be handed over: {}", sent.error());
    });
}

} // namespace qlm::engine
