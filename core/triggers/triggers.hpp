#pragma once

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/config/app_config.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/config/trigger_settings.hpp"
#include "core/engine/engine.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Automations: an agent's turn started by a schedule, a settled file in a watched folder, new
// mail or a webhook call. Each firing opens a chat of its own and keeps a run record in the kv
// table.
namespace qlm::triggers {

inline constexpr char LOG_TARGET[] = "zk_core::triggers";

// Placeholder names and their values, replaced as "{{name}}" in the prompt.
using FillIns = std::map<std::string, std::string>;

// Firing

// Opens a chat for the trigger's agent, runs one turn with the filled prompt to its end and gives
// the chat's id. Fails only when the chat cannot be opened or the turn cannot start; an error inside
// the turn ends up in the run record.
Result<std::string> fire(
    engine::SharedEngine const& engine, config::TriggerConfig const& trigger, FillIns const& fill_ins);

// Removes every trigger whose id equals `id` byte for byte; the others keep their order.
void remove_trigger(std::vector<config::TriggerConfig>& triggers, std::string_view id);

// Every "{{name}}" of each fill-in replaced by its value, then "{{now}}" by the local time.
std::string fill_prompt(std::string_view prompt, FillIns const& fill_ins);


// The mailbox the mail triggers read. The mail subsystem installs the real one; until then every
// call fails with "mail is not available yet".
struct Mailbox {
    // At most `limit` messages of the mailbox, unread ones only when asked; none is marked read.
    std::function<Result<std::vector<email::MailRow>>(config::Secrets const&, config::EmailAccount const&,
        std::string_view mailbox, std::size_t limit, bool unseen_only)>
        list_messages;
    // The body text of one message.
    std::function<Result<std::string>(config::Secrets const&, config::EmailAccount const&,
        std::string_view mailbox, std::uint32_t uid, bool mark_seen)>
        read_message;
};
void set_mailbox(Mailbox mailbox);
Mailbox mailbox();

// Detached firings; a failure is logged as a WARN line naming the trigger.
void cron_task(engine::SharedEngine engine, config::TriggerConfig trigger);
void watch_task(engine::SharedEngine engine, config::TriggerConfig trigger, std::filesystem::path file);
void mail_task(engine::SharedEngine engine, config::TriggerConfig trigger, config::EmailAccount account,
    config::Secrets secrets, email::MailRow message);

// The fill-ins of a new file: its full path and its last component, as valid UTF-8.
FillIns watch_fill_ins(std::filesystem::path const& file);

// Schedule expressions

// Whether the five-field expression (minute, hour, day of the month, month, day of the week with 0
// for Sunday) matches the local minute of `time`. Anything else never matches.
bool cron_matches(std::string_view expression, time::TimePoint time);

// The trigger loop

// What the loop remembers between passes, in memory only.
struct TriggerLoopState {
    std::map<std::string, std::int64_t> cron_fired;
    std::map<std::string, std::map<std::filesystem::path, std::filesystem::file_time_type>> watch_seen;
    std::set<std::string> watch_primed;
};

// Where the loop gets its time, how it pauses between passes and how it starts firings; the
// defaults are the system clock, 10 seconds and the detached tasks above.
struct LoopSources {
    std::function<time::TimePoint()> now;
    std::function<void()> pause;
    std::function<void(engine::SharedEngine, config::TriggerConfig)> start_cron;
    std::function<void(engine::SharedEngine, config::TriggerConfig, std::filesystem::path)> start_watch;
    std::function<void(
        engine::SharedEngine, config::TriggerConfig, config::EmailAccount, config::Secrets, email::MailRow)>
        start_mail;
};
LoopSources default_sources();

inline constexpr std::int64_t MAIL_POLL_SECONDS = 120;
inline constexpr std::size_t MAIL_LIST_LIMIT = 20;
inline constexpr std::chrono::seconds WATCH_SETTLE {3};
inline constexpr std::chrono::seconds LOOP_PAUSE {10};

// One look at every enabled cron, watch and mail trigger of the Engine.
void run_pass(engine::SharedEngine const& engine, TriggerLoopState& state, LoopSources const& sources);

// Passes with pauses between them until the Engine is retired.
void trigger_loop(engine::SharedEngine engine, LoopSources sources);

// Runs trigger_loop on a detached thread of its own.
Result<> start_loop(engine::SharedEngine engine, LoopSources sources = default_sources());

} // namespace qlm::triggers
