/*
 * Turns a trigger that is due into a chat: a new session is opened, the filled-in prompt is sent,
 * and the events are read to their end while a run record in the store keeps the state. The cron,
 * watch and mail tasks differ only in the values they offer the prompt, and share one helper that
 * runs the work on a detached thread. They therefore return before the run is done, and its
 * failure shows in the log, not to their caller.
 */
#include "core/triggers/triggers.hpp"

#include "core/base/text.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>
#include <variant>

namespace qlm::triggers {

namespace {

// "{time}|{state}", the time in UTC with a numeric offset.
std::string run_value(std::string_view state)
{
    return fmt::format("{}|{}", time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric), state);
}

// Writes the run record; a run the store cannot record still runs.
void record_run(engine::Engine const& engine, std::string_view key, std::string_view state)
{
    [[maybe_unused]] auto written = store::kv_set(engine.store, key, run_value(state));
}

// Runs fire on a thread of its own; a failure becomes one WARN line "{what} {id} failed: {why}".
void spawn_firing(std::string_view what, engine::SharedEngine engine, config::TriggerConfig trigger,
    std::move_only_function<FillIns()> fill_ins)
{
    // Copied because the thread can outlive the text that the view points to.
    auto name = std::string(what);
    auto started = spawn_detached("trigger-fire",
        [name, engine = std::move(engine), trigger = std::move(trigger),
            fill_ins = std::move(fill_ins)]() mutable {
            // The fill-ins are made here, on the new thread, so slow ones such as fetching a mail
            // body do not hold up whoever started the run.
            auto fired = fire(engine, trigger, fill_ins());
            if (!fired)
                log::warn(LOG_TARGET, "{} {} failed: {}", name, trigger.id, fired.error().full_text());
        });
    if (!started)
        log::warn(LOG_TARGET, "{} failed: {}", name, started.error().full_text());
}

} // namespace

void remove_trigger(std::vector<config::TriggerConfig>& triggers, std::string_view id)
{
    // Removes all triggers with that id; an unknown id changes nothing.
    std::erase_if(triggers, [&](config::TriggerConfig const& trigger) { return trigger.id == id; });
}

std::string fill_prompt(std::string_view prompt, FillIns const& fill_ins)
{
    std::string text(prompt);
    for (auto const& [name, value] : fill_ins)
        util::replace_all(text, "{{" + name + "}}", value);
    util::replace_all(text, "{{now}}", time::format_local_rfc3339(time::now()));
    return text;
}

Result<std::string> fire(
    engine::SharedEngine const& engine, config::TriggerConfig const& trigger, FillIns const& fill_ins)
{
    // Stays empty when the trigger names no model.
    std::optional<records::ModelRef> model;
    if (trigger.model)
        model = engine::parse_model_ref(*trigger.model);
    auto const title = fmt::format("[{}] {}", trigger.id, time::now_minutes(time::Zone::Local));
    std::optional<std::string_view> project;
    if (trigger.project)
        project = *trigger.project;
    auto const chat = QLM_TRY(engine::new_chat(*engine, trigger.agent, project, title, model));
    auto const prompt = fill_prompt(trigger.prompt, fill_ins);
    // The chat id is part of the key, so runs of the same trigger keep separate records. The final
    // state below replaces "running" under the same key.
    auto const key = fmt::format("run:{}:{}", trigger.id, chat.id);
    record_run(*engine, key, "running");
    auto events = QLM_TRY(engine::answer(engine, chat.id, prompt, {}));
    std::string outcome = "ok";
    // Reading until the channel gives nothing is also what waits for the answer to finish. An
    // error event does not stop the loop, and with several the last one is recorded.
    while (auto event = events.recv())
        if (auto const* error = std::get_if<records::ErrorEvent>(&*event))
            outcome = "error: " + error->message;
    record_run(*engine, key, outcome);
    log::info(LOG_TARGET, "trigger {} finished: {} (session {})", trigger.id, outcome, chat.id);
    // The id is returned after an error event too: the chat exists, and the outcome is in its run
    // record. Only a failed Result leads to the WARN line of the spawned tasks.
    return chat.id;
}

FillIns watch_fill_ins(std::filesystem::path const& file)
{
    // File names on POSIX systems are plain bytes and need not be UTF-8, so they are converted
    // before they go into the prompt text.
    return FillIns {
        {"file", text::to_valid_utf8(file.native())},
        {"filename", text::to_valid_utf8(file.filename().native())},
    };
}

void cron_task(engine::SharedEngine engine, config::TriggerConfig trigger)
{
    spawn_firing("cron trigger", std::move(engine), std::move(trigger), [] { return FillIns {}; });
}

void watch_task(engine::SharedEngine engine, config::TriggerConfig trigger, std::filesystem::path file)
{
    spawn_firing("watch trigger", std::move(engine), std::move(trigger),
        [file = std::move(file)] { return watch_fill_ins(file); });
}

void mail_task(engine::SharedEngine engine, config::TriggerConfig trigger, config::EmailAccount account,
    config::Secrets secrets, email::MailRow message)
{
    spawn_firing("mail trigger", std::move(engine), std::move(trigger),
        [account = std::move(account), secrets = std::move(secrets), message = std::move(message)] {
            // The waiting is done on the firing thread. The closure takes copies of the secrets
            // and the account, so it borrows nothing from this one.
            auto read = spawn_blocking([box = mailbox(), secrets, account, uid = message.uid] {
                return box.read_message(secrets, account, "INBOX", uid, false);
            }).join_flat();
            return FillIns {
                {"uid", std::to_string(message.uid)},
                {"from", message.from},
                {"subject", message.subject},
                {"body", read ? *read : std::string()},
            };
        });
}

} // namespace qlm::triggers
