/*
 * Tests the loop that decides when triggers start, without running any firing. The fixture
 * replaces the loop's clock, its pause and its three start functions, so a test sets a time, runs
 * one pass and reads which starts were noted. What the loop remembers is kept in a state object
 * that lives across passes; clearing it plays a restart, after which just the store still knows
 * the past. Mail passes also go through a replaced mailbox, which is put back after each test. The
 * last test runs the real loop on a thread to see that it ends.
 */
#include "core/triggers/triggers.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/turn/fixture.hpp"

#include <thread>

namespace qlm::triggers {
namespace {

using namespace std::chrono;
namespace stdfs = std::filesystem;
using engine::test::TurnFixture;

// The loop with a clock the test sets and firings that are only recorded.
class Loop : public TurnFixture {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        // Reads the member at each call, so a test moves time by assigning `clock`.
        sources.now = [this] { return clock; };
        sources.pause = [] {};
        sources.start_cron = [this](engine::SharedEngine, config::TriggerConfig trigger) {
            started.push_back("cron " + trigger.id);
        };
        // Notes the file name without its folder, as the folder is a temporary one whose path
        // differs from run to run.
        sources.start_watch = [this](engine::SharedEngine, config::TriggerConfig trigger, stdfs::path file) {
            started.push_back("watch " + trigger.id + " " + file.filename().string());
        };
        sources.start_mail = [this](engine::SharedEngine, config::TriggerConfig trigger,
                                 config::EmailAccount account, config::Secrets, email::MailRow message) {
            started.push_back(
                fmt::format("mail {} {} {} {}", trigger.id, account.address, message.uid, message.subject));
        };
        // Tests may replace the process-wide mailbox; TearDown puts this one back, so that a fake
        // doesn't reach the next test.
        old_mailbox = mailbox();
    }
    void TearDown() override
    {
        set_mailbox(old_mailbox);
        TurnFixture::TearDown();
    }

    // Schedule, path and account stay unset. Tests use such bare triggers to show that a trigger
    // without its source is passed over.
    static config::TriggerConfig made(std::string id, config::TriggerKind kind)
    {
        config::TriggerConfig trigger;
        trigger.id = std::move(id);
        trigger.kind = kind;
        trigger.agent = "maya";
        trigger.prompt = "Go";
        return trigger;
    }

    // Replaces the whole list but leaves the loop's state alone, so a trigger that keeps its id
    // also keeps what the loop remembers about it.
    void set_triggers(std::vector<config::TriggerConfig> triggers)
    {
        engine->config.write()->triggers = std::move(triggers);
    }

    // One pass at `at`; gives what it started.
    std::vector<std::string> pass_at(time::TimePoint at)
    {
        clock = at;
        // Clearing first makes the result that of this pass alone; `state` is carried over on
        // purpose.
        started.clear();
        run_pass(engine, state, sources);
        return started;
    }

    static void put_at(stdfs::path const& path, time::TimePoint written)
    {
        test_support::put(path, "x");
        // The time is set after the content, since writing would move it to the real present.
        // file_clock may count from another epoch than the system clock, hence the conversion.
        stdfs::last_write_time(path, file_clock::from_sys(written));
    }

    time::TimePoint const t0 = sys_days(year(2026) / 3 / 2) + hours(10);
    // Starts from `t0`, which therefore has to be declared before it.
    time::TimePoint clock = t0;
    TriggerLoopState state;
    LoopSources sources;
    std::vector<std::string> started;
    Mailbox old_mailbox;
};

using Starts = std::vector<std::string>;

// The rule is one start per trigger and minute, however many passes fall into that minute.
TEST_F(Loop, ACronTriggerFiresOnceInAMatchingMinute)
{
    // The schedules are matched in local time; with UTC, `0 9` means one hour before `t0`.
    test_support::ScopedEnv zone("TZ", "UTC");
    tzset();
    auto every = made("every", config::TriggerKind::cron);
    every.schedule = "* * * * *";
    auto nine = made("nine", config::TriggerKind::cron);
    nine.schedule = "0 9 * * *";
    auto off = made("off", config::TriggerKind::cron);
    off.schedule = "* * * * *";
    off.enabled = false;
    // No schedule is set here, and a webhook isn't started by the loop, so neither of the two may
    // show up below.
    auto none = made("none", config::TriggerKind::cron);
    auto hook = made("hook", config::TriggerKind::webhook);
    set_triggers({every, nine, off, none, hook});

    EXPECT_EQ(pass_at(t0 + seconds(5)), Starts {"cron every"});
    EXPECT_EQ(pass_at(t0 + seconds(15)), Starts {});
    EXPECT_EQ(pass_at(t0 + seconds(59)), Starts {});
    // 60 seconds on is 10:01, a new minute, although the last start was 55 seconds before it. What
    // counts is the minute, not the time passed.
    EXPECT_EQ(pass_at(t0 + seconds(60)), Starts {"cron every"});
    // A minute no pass fell into is not made up.
    EXPECT_EQ(pass_at(t0 + minutes(5)), Starts {"cron every"});
    // The clock goes back to 09:00. That is another minute than the last one fired in, so an
    // earlier time doesn't block a start.
    EXPECT_EQ(pass_at(t0 - hours(1)), (Starts {"cron every", "cron nine"}));
    EXPECT_EQ(pass_at(t0 - hours(1) + seconds(30)), Starts {});
    // A loop that starts again within the minute fires again.
    state = {};
    EXPECT_EQ(pass_at(t0 - hours(1) + seconds(40)), (Starts {"cron every", "cron nine"}));
    unsetenv("TZ");
    tzset();
}

// A file starts a firing when its path and write time are new to the trigger and the write lies at
// least three seconds back. The steps build on each other: each pass relies on what the earlier
// ones have recorded.
TEST_F(Loop, AWatchTriggerStartsOnceAFileHasSettled)
{
    auto const inbox = elsewhere.path() / "inbox";
    auto const later = elsewhere.path() / "later";
    auto const moved = elsewhere.path() / "moved";
    put_at(inbox / "old.txt", t0 - hours(1));
    put_at(moved / "there.txt", t0 - hours(1));
    auto watch = made("w", config::TriggerKind::watch);
    watch.path = inbox.string();
    auto made_later = made("later", config::TriggerKind::watch);
    made_later.path = later.string();
    auto no_path = made("nopath", config::TriggerKind::watch);
    set_triggers({watch, made_later, no_path});

    // The first look records what is there and starts nothing, also for a missing folder.
    EXPECT_EQ(pass_at(t0), Starts {});
    EXPECT_TRUE(state.watch_primed.contains("w"));
    // Being primed while the folder is missing is what lets files that turn up there later count
    // as new, rather than as part of a first look.
    EXPECT_TRUE(state.watch_primed.contains("later"));

    // Too fresh at 2 seconds, settled at 3.
    put_at(inbox / "new.txt", t0 + seconds(8));
    EXPECT_EQ(pass_at(t0 + seconds(10)), Starts {});
    EXPECT_EQ(pass_at(t0 + seconds(11)), Starts {"watch w new.txt"});
    EXPECT_EQ(pass_at(t0 + seconds(21)), Starts {});

    // Hidden files, sub-folders and what they hold, and links never start anything.
    put_at(inbox / ".hidden", t0);
    put_at(inbox / "sub" / "inside.txt", t0);
    stdfs::create_symlink(inbox / "old.txt", inbox / "link.txt");
    EXPECT_EQ(pass_at(t0 + seconds(31)), Starts {});

    // Changed again and settled again: one more firing. A time ahead of the clock counts as settled.
    stdfs::last_write_time(inbox / "new.txt", file_clock::from_sys(t0 + seconds(35)));
    put_at(inbox / "future.txt", t0 + hours(5));
    // new.txt was written at second 35 and is one second old, so it has to wait. future.txt lies
    // hours ahead and starts at once.
    EXPECT_EQ(pass_at(t0 + seconds(36)), Starts {"watch w future.txt"});
    // Now new.txt is three seconds old. future.txt has already been recorded with its time and
    // stays quiet.
    EXPECT_EQ(pass_at(t0 + seconds(38)), Starts {"watch w new.txt"});

    // A removed file that comes back with the same time starts nothing.
    stdfs::remove(inbox / "old.txt");
    EXPECT_EQ(pass_at(t0 + seconds(50)), Starts {});
    put_at(inbox / "old.txt", t0 - hours(1));
    // The path and time recorded for old.txt outlive its removal, so a file that vanishes for a
    // while, with its time kept, isn't taken for a new one.
    EXPECT_EQ(pass_at(t0 + seconds(60)), Starts {});

    // A folder made later: its settled files each start a firing.
    put_at(later / "a.txt", t0 - hours(2));
    EXPECT_EQ(pass_at(t0 + seconds(70)), Starts {"watch later a.txt"});

    // A changed path keeps the trigger primed: what the new folder holds starts firings.
    watch.path = moved.string();
    set_triggers({watch, made_later});
    // there.txt is an hour old but was never recorded for this trigger. Priming belongs to the
    // trigger's id, not to the folder, so there is no second silent look.
    EXPECT_EQ(pass_at(t0 + seconds(80)), Starts {"watch w there.txt"});

    // Disabled, then enabled again: files added meanwhile start firings.
    watch.enabled = false;
    set_triggers({watch});
    put_at(moved / "meanwhile.txt", t0);
    // A disabled trigger isn't looked at, so meanwhile.txt isn't recorded either and is still new
    // after the trigger is enabled.
    EXPECT_EQ(pass_at(t0 + seconds(90)), Starts {});
    watch.enabled = true;
    set_triggers({watch});
    // there.txt doesn't start again: what was recorded survives the time in which the trigger was
    // disabled.
    EXPECT_EQ(pass_at(t0 + seconds(100)), Starts {"watch w meanwhile.txt"});
}

TEST_F(Loop, AFileSavedEverySecondStartsOnlyOnceLeftAlone)
{
    auto const inbox = elsewhere.path() / "inbox";
    // The folder is empty at the first pass, so busy.txt can't be swallowed by the silent first
    // look.
    stdfs::create_directories(inbox);
    auto watch = made("w", config::TriggerKind::watch);
    watch.path = inbox.string();
    set_triggers({watch});
    EXPECT_EQ(pass_at(t0), Starts {});
    for (int second = 1; second <= 20; ++second) {
        put_at(inbox / "busy.txt", t0 + seconds(second));
        // Each pass comes 0.9 seconds after the latest write, and the next write resets that age
        // before it can reach three seconds.
        EXPECT_EQ(pass_at(t0 + seconds(second) + milliseconds(900)), Starts {}) << second;
    }
    // The last write was at second 20, so second 23 is the first moment at which the file counts
    // as settled.
    EXPECT_EQ(pass_at(t0 + seconds(23)), Starts {"watch w busy.txt"});
}

// Two things are kept in the store for each trigger: the time of its last poll, which spaces polls
// 120 seconds apart, and a mark for each message it has handled. The fake mailbox goes on listing
// old messages, so it is the marks that prevent repeats.
TEST_F(Loop, MailTriggersPollEveryTwoMinutesAndFireOncePerMessage)
{
    {
        // The inner block ends the life of this handle on the configuration before set_triggers
        // asks for another.
        auto config = engine->config.write();
        config::EmailAccount work;
        work.address = "me@example.org";
        work.imap_host = "127.0.0.1";
        config->email.emplace("work", work);
    }
    struct Listing {
        std::string address;
        std::string mailbox;
        std::size_t limit;
        bool unseen_only;
    };
    // The callback below captures by copy. Shared pointers let the test change the inbox, or
    // switch to refusing, after the mailbox is installed, and see the calls it received.
    auto listings = std::make_shared<std::vector<Listing>>();
    auto inbox = std::make_shared<std::vector<email::MailRow>>(
        std::vector<email::MailRow> {{.uid = 7, .from = "a", .subject = "s7", .date = {}, .seen = false},
            {.uid = 8, .from = "b", .subject = "s8", .date = {}, .seen = false}});
    auto refuse = std::make_shared<bool>(false);
    set_mailbox(Mailbox {
        .list_messages
        = [=](config::Secrets const&, config::EmailAccount const& account, std::string_view box,
              std::size_t limit, bool unseen_only) -> Result<std::vector<email::MailRow>> {
            listings->push_back({account.address, std::string(box), limit, unseen_only});
            if (*refuse)
                return fail("login refused");
            return *inbox;
        },
        .read_message = {},
    });
    auto one = made("m1", config::TriggerKind::mail);
    one.account = "work";
    auto two = made("m2", config::TriggerKind::mail);
    two.account = "work";
    // `m3` names an account that isn't configured and `m4` names none. Neither leads to a listing,
    // yet their poll times are written like the others.
    auto lost = made("m3", config::TriggerKind::mail);
    lost.account = "nope";
    auto bare = made("m4", config::TriggerKind::mail);
    set_triggers({one, two, lost, bare});
    // Poll times are stored as whole seconds since the epoch, in decimal.
    auto const start = std::chrono::floor<std::chrono::seconds>(t0).time_since_epoch().count();

    // Both triggers watch the same account but keep separate marks, so each message starts both of
    // them.
    EXPECT_EQ(pass_at(t0),
        (Starts {"mail m1 me@example.org 7 s7", "mail m1 me@example.org 8 s8", "mail m2 me@example.org 7 s7",
            "mail m2 me@example.org 8 s8"}));
    // Four triggers, two listings: one each for the two with a usable account.
    ASSERT_EQ(listings->size(), 2U);
    EXPECT_EQ((*listings)[0].mailbox, "INBOX");
    EXPECT_EQ((*listings)[0].limit, 20U);
    EXPECT_TRUE((*listings)[0].unseen_only);
    for (auto const* id : {"m1", "m2", "m3", "m4"})
        EXPECT_EQ(
            QLM_MUST(store::kv_get(engine->store, fmt::format("mailpoll:{}", id))), std::to_string(start))
            << id;
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "mailseen:m2:8")), "1");

    EXPECT_EQ(pass_at(t0 + seconds(60)), Starts {});
    EXPECT_EQ(pass_at(t0 + seconds(119)), Starts {});
    EXPECT_EQ(listings->size(), 2U);
    inbox->push_back({.uid = 9, .from = "c", .subject = "s9", .date = {}, .seen = false});
    // At exactly 120 seconds a poll is due. Messages 7 and 8 are still listed, but their marks
    // leave just 9.
    EXPECT_EQ(
        pass_at(t0 + seconds(120)), (Starts {"mail m1 me@example.org 9 s9", "mail m2 me@example.org 9 s9"}));
    EXPECT_EQ(listings->size(), 4U);

    // Across a restart the store remembers what was seen and when it polled.
    state = {};
    // Ten seconds after the poll at 120. With the state gone, the stored time alone keeps this
    // pass from listing again.
    EXPECT_EQ(pass_at(t0 + seconds(130)), Starts {});
    EXPECT_EQ(listings->size(), 4U);
    inbox->push_back({.uid = 10, .from = "d", .subject = "s10", .date = {}, .seen = false});
    EXPECT_EQ(pass_at(t0 + seconds(240)),
        (Starts {"mail m1 me@example.org 10 s10", "mail m2 me@example.org 10 s10"}));

    // A listing that fails passes over; the poll time is written all the same.
    *refuse = true;
    inbox->push_back({.uid = 11, .from = "e", .subject = "s11", .date = {}, .seen = false});
    // Message 11 is not marked, as the listing never arrived, so it can still start a firing
    // later.
    EXPECT_EQ(pass_at(t0 + seconds(360)), Starts {});
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "mailpoll:m1")), std::to_string(start + 360));
    *refuse = false;
    // 60 seconds after the failed poll. Since that poll's time was stored, a refusing server isn't
    // asked again on every pass.
    EXPECT_EQ(pass_at(t0 + seconds(420)), Starts {});
    EXPECT_EQ(pass_at(t0 + seconds(480)),
        (Starts {"mail m1 me@example.org 11 s11", "mail m2 me@example.org 11 s11"}));

    // A poll record that is no number counts as never; one far in the future holds off.
    QLM_MUST(store::kv_set(engine->store, "mailpoll:m1", "soon"));
    QLM_MUST(store::kv_set(engine->store, "mailpoll:m2", "9223372036854775807"));
    auto const before = listings->size();
    // Only 20 seconds after the last poll. `m1` lists again because its record can't be read as a
    // time, but its messages are all marked. `m2` has the highest signed 64-bit number, which lies
    // ahead of the clock, so no poll is due.
    EXPECT_EQ(pass_at(t0 + seconds(500)), Starts {});
    EXPECT_EQ(listings->size(), before + 1);
}

TEST_F(Loop, TheDefaultMailboxSaysMailIsNotThereYet)
{
    // Puts back the mailbox found in SetUp, so the call below reaches that one and not a fake.
    set_mailbox(old_mailbox);
    auto listed = mailbox().list_messages({}, {}, "INBOX", 20, true);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "mail is not available yet");
}

// Here trigger_loop runs by itself. The pause is made into a meeting point: the loop reports that
// its first pass is done and then stands still until the test has retired the engine.
TEST_F(Loop, ARetiredEnginesLoopEnds)
{
    auto every = made("every", config::TriggerKind::cron);
    every.schedule = "* * * * *";
    set_triggers({every});
    fakes::Signal paused;
    fakes::Signal go;
    int pauses = 0;
    sources.pause = [&] {
        // A plain int is enough: the loop's thread writes it, and the test reads it after the
        // join.
        ++pauses;
        paused.notify();
        go.wait();
    };
    std::thread loop([&] { trigger_loop(engine, sources); });
    ASSERT_TRUE(paused.wait());
    // Reading `started` is sound here because the loop is held in its pause and can't add to it.
    EXPECT_EQ(started, Starts {"cron every"});
    // Retired while the loop is held, so the loop has to notice it on waking, before another pass.
    engine::retire(*engine);
    go.notify();
    // The callback refers to locals of this test, so the thread must have ended before they go. A
    // loop that missed the retirement would hang here or pause again.
    loop.join();
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(started, Starts {"cron every"});
}

} // namespace
} // namespace qlm::triggers
