/*
 * Polls the configured triggers in passes and starts a run for each one found due. A pass copies
 * the trigger list, takes the time once and visits each enabled trigger according to its kind,
 * with a pause between passes until the engine is retired. Cron and watch triggers remember what
 * they fired in the loop's own state, which is lost when the loop ends; mail triggers keep their
 * poll times and seen messages in the store, so those outlast it. The clock, the pause and the
 * start functions come in through the sources, and the visits run on the loop's thread.
 */
#include "core/triggers/triggers.hpp"

#include "core/config/data_dir.hpp"
#include "core/store/store.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/numbers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace qlm::triggers {

namespace {

namespace stdfs = std::filesystem;

std::int64_t unix_seconds(time::TimePoint time)
{
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

std::int64_t minute_number(time::TimePoint time)
{
    // Rounds down, so 12:30:05 and 12:30:55 give the same number.
    return std::chrono::floor<std::chrono::minutes>(time).time_since_epoch().count();
}

void visit_cron(engine::SharedEngine const& engine, TriggerLoopState& state, LoopSources const& sources,
    config::TriggerConfig const& trigger, time::TimePoint now)
{
    if (!trigger.schedule)
        return;
    auto const minute = minute_number(now);
    // Several passes can fall in one minute while the schedule matches throughout it. The stored
    // minute lets only the first of them start a run.
    if (auto fired = state.cron_fired.find(trigger.id);
        fired != state.cron_fired.end() && fired->second == minute)
        return;
    if (!cron_matches(*trigger.schedule, now))
        return;
    // Only a minute that fired is stored; a schedule that does not match leaves the earlier entry
    // in place.
    state.cron_fired.insert_or_assign(trigger.id, minute);
    sources.start_cron(engine, trigger);
}

// A file counts once it has been left alone for the settling time, or when its time lies ahead of
// the clock (a clock that went back must not hold it up for good).
bool settled(stdfs::file_time_type written, time::TimePoint now)
{
    auto const at = std::chrono::file_clock::to_sys(written);
    return at > now || now - at >= WATCH_SETTLE;
}

void visit_watch(engine::SharedEngine const& engine, TriggerLoopState& state, LoopSources const& sources,
    config::TriggerConfig const& trigger)
{
    if (!trigger.path)
        return;
    auto const folder = config::expand_home(*trigger.path);
    // Maps each file to the modification time it was last taken with. The entry is created on the
    // first visit.
    auto& seen = state.watch_seen[trigger.id];
    // On a trigger's first visit the settled files are only recorded, so files already lying in
    // the folder start no runs when the loop begins.
    bool const primed = state.watch_primed.contains(trigger.id);
    std::vector<stdfs::path> new_files;
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        // The entry's own status, so links are passed over even when they point to a regular file.
        auto const status = it->symlink_status(entry_error);
        if (entry_error || !stdfs::is_regular_file(status))
            continue;
        auto const& path = it->path();
        if (path.filename().native().starts_with('.'))
            continue;
        auto const written = it->last_write_time(entry_error);
        if (entry_error)
            continue;
        // Comes before the file is recorded: one still being written is left unknown and looked at
        // again next pass. This holds on the first visit too, so a file that settles later does
        // start a run. The clock is read afresh because earlier visits in the pass may have taken
        // a while.
        if (!settled(written, sources.now()))
            continue;
        auto known = seen.find(path);
        // The same path with a different time counts as new, so a file that is changed later
        // starts another run.
        if (known != seen.end() && known->second == written)
            continue;
        seen.insert_or_assign(path, written);
        if (primed)
            new_files.push_back(path);
    }
    // Set even when the folder could not be opened. If it appears later, the settled files in it
    // count as new.
    state.watch_primed.insert(trigger.id);
    // Runs are started after the listing is finished, so nothing they do to the folder can disturb
    // the iteration.
    for (auto& file : new_files)
        sources.start_watch(engine, trigger, std::move(file));
}

// The last poll time; a missing or unreadable record counts as never.
std::int64_t last_poll(engine::Engine const& engine, std::string const& key)
{
    auto value = store::kv_get(engine.store, key);
    if (!value || !*value)
        return 0;
    // With 0 for never, the difference to the present is the whole time since 1970, so a first
    // poll is due at once.
    return util::parse_i64_opt(**value).value_or(0);
}

bool poll_due(std::int64_t now, std::int64_t last)
{
    std::int64_t since = 0;
    // A poll time so far back that the difference overflows is long past.
    if (__builtin_sub_overflow(now, last, &since))
        return true;
    return since >= MAIL_POLL_SECONDS;
}

void visit_mail(engine::SharedEngine const& engine, LoopSources const& sources,
    config::TriggerConfig const& trigger, time::TimePoint now)
{
    auto const key = "mailpoll:" + trigger.id;
    // The poll time is written before the mailbox is asked, so a listing that fails waits out the
    // full interval and is not retried on each pass.
    auto const now_seconds = unix_seconds(now);
    if (!poll_due(now_seconds, last_poll(*engine, key)))
        return;
    // A poll time that is not written only makes the next round poll again sooner.
    [[maybe_unused]] auto polled = store::kv_set(engine->store, key, std::to_string(now_seconds));
    if (!trigger.account)
        return;
    std::optional<config::EmailAccount> account;
    {
        // The account is copied inside this block so that the config is released before the
        // mailbox is contacted.
        auto const config = engine->config.read();
        if (auto found = config->email.find(*trigger.account); found != config->email.end())
            account = found->second;
    }
    if (!account)
        return;
    auto secrets = config::load_secrets(engine->paths.account_dir);
    if (!secrets)
        return;
    // The loop waits here for the listing, so a slow mail server delays the triggers after this
    // one. Copies go into the closure because the originals are still needed to start the runs.
    auto listed = spawn_blocking([box = mailbox(), secrets = *secrets, account = *account] {
        return box.list_messages(secrets, account, "INBOX", MAIL_LIST_LIMIT, true);
    }).join_flat();
    if (!listed)
        return;
    for (auto& message : *listed) {
        // The trigger id is part of the key, so two triggers on one account each get the message.
        auto const seen_key = fmt::format("mailseen:{}:{}", trigger.id, message.uid);
        // A marker that cannot be read counts as absent, so the message is started, possibly a
        // second time.
        if (auto seen = store::kv_get(engine->store, seen_key); seen && *seen)
            continue;
        // A message that is not marked seen may start its run again next poll.
        [[maybe_unused]] auto marked = store::kv_set(engine->store, seen_key, "1");
        // The message is given away here; its uid had to be read for the key before this.
        sources.start_mail(engine, trigger, *account, *secrets, std::move(message));
    }
}

} // namespace

LoopSources default_sources()
{
    // The three start functions hand their work to a thread of their own, so a long answer does
    // not hold up the pass.
    return LoopSources {
        .now = [] { return time::now(); },
        .pause = [] { std::this_thread::sleep_for(LOOP_PAUSE); },
        .start_cron = cron_task,
        .start_watch = watch_task,
        .start_mail = mail_task,
    };
}

void run_pass(engine::SharedEngine const& engine, TriggerLoopState& state, LoopSources const& sources)
{
    std::vector<config::TriggerConfig> triggers;
    {
        // A copy, so the config is not held during the visits, which may wait on the network and
        // read it again themselves. A change to the triggers takes effect with the next pass.
        auto const config = engine->config.read();
        triggers = config->triggers;
    }
    // One time for the whole pass: cron triggers are judged against the same minute even if a mail
    // visit between them is slow.
    auto const now = sources.now();
    for (auto const& trigger : triggers) {
        // A disabled trigger keeps its state. Files that settle in a watched folder meanwhile
        // start runs once it is enabled again.
        if (!trigger.enabled)
            continue;
        switch (trigger.kind) {
        case config::TriggerKind::cron: visit_cron(engine, state, sources, trigger, now); break;
        case config::TriggerKind::watch: visit_watch(engine, state, sources, trigger); break;
        case config::TriggerKind::mail: visit_mail(engine, sources, trigger, now); break;
        // Nothing to poll for this kind.
        case config::TriggerKind::webhook: break;
        }
    }
}

void trigger_loop(engine::SharedEngine engine, LoopSources sources)
{
    TriggerLoopState state;
    // Checked between passes only, so a pass under way is finished, and retirement is noticed
    // after the pause at the latest.
    while (!engine::is_retired(*engine)) {
        run_pass(engine, state, sources);
        sources.pause();
    }
}

Result<> start_loop(engine::SharedEngine engine, LoopSources sources)
{
    // The result tells only whether the thread started. The closure owns the engine handle and the
    // sources, so the caller need not keep either.
    return spawn_detached(
        "trigger-loop", [engine = std::move(engine), sources = std::move(sources)]() mutable {
            trigger_loop(std::move(engine), std::move(sources));
        });
}

} // namespace qlm::triggers
