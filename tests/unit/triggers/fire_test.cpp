/*
 * Drives single firings of a trigger against a fake model server and checks what they leave
 * behind: a chat, a run record in the store and a line in the log. fire is called directly where
 * its result matters, while cron_task and mail_task are followed from outside by polling the log
 * or the store. The record is written as running when the turn begins and is replaced by the
 * outcome at its end. The log is shared by the tests here, so those that read it use trigger ids
 * of their own. The prompt filling that a firing relies on is tested separately, without an
 * engine.
 */
#include "core/triggers/triggers.hpp"

#include "core/log/log.hpp"
#include "tests/unit/turn/fixture.hpp"

#include <fmt/format.h>

#include <future>
#include <regex>

namespace qlm::triggers {
namespace {

using engine::test::text_reply;
using engine::test::TurnFixture;

class Firing : public TurnFixture {
protected:
    // A valid trigger that tests then alter in one respect. The id matters beyond the name: it
    // becomes part of the record key, the chat title and the log lines. The model is split at the
    // slash, here into provider `fake` and model `m`.
    config::TriggerConfig trigger(std::string prompt = "Go") const
    {
        config::TriggerConfig made;
        made.id = "t1";
        made.kind = config::TriggerKind::cron;
        made.agent = "maya";
        made.model = "fake/m";
        made.prompt = std::move(prompt);
        return made;
    }

    // The prefix covers records of any trigger, so an empty result shows that no firing at all was
    // recorded.
    std::vector<std::pair<std::string, std::string>> runs() const
    {
        return QLM_MUST(store::kv_list_prefix(engine->store, "run:"));
    }

    // Waits until the firing whose record begins so has ended.
    void wait_for_end(std::string const& prefix) const
    {
        // Polls for about ten seconds at most: 1000 rounds of 10 ms.
        for (int i = 0; i < 1000; ++i) {
            auto found = QLM_MUST(store::kv_list_prefix(engine->store, prefix));
            // No record yet means the firing has not got that far, so waiting goes on. Just the
            // first hit is looked at, so the prefix should name a single firing.
            if (!found.empty() && !found[0].second.ends_with("|running"))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This marks the test as failed but doesn't stop it; the caller's next checks still run.
        ADD_FAILURE() << "the firing did not end";
    }

    std::vector<records::StoreSession> chats_of(std::string_view agent) const
    {
        return QLM_MUST(store::list_sessions(engine->store, agent));
    }
};

bool matches(std::string const& text, char const* pattern)
{
    // The whole text has to match, not a part of it, so anything extra before or after the pattern
    // fails the check.
    return std::regex_match(text, std::regex(pattern));
}

// The process-wide log can be installed once; this file's tests read it, each for its own lines.
std::filesystem::path const& log_file()
{
    static test_support::TempDir folder;
    // The lambda runs on the first call alone, and later calls get the same path. A test has to
    // call this before it fires, or its lines could be written before the log is installed.
    static auto const path = [] {
        auto file = folder.path() / "test.log";
        EXPECT_TRUE(
            log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(file))));
        return file;
    }();
    return path;
}

TEST(FillPrompt, FillInsThenNow)
{
    // The value itself holds a placeholder. Fill-ins go in first and the time second, so the
    // `{{now}}` brought in by the file name is replaced as well.
    FillIns const fill_ins {{"file", "/in/a {{now}}.txt"}, {"filename", "a.txt"}};
    // Names with blanks inside the braces, unknown names and single braces are left as they stand.
    auto const filled
        = fill_prompt("{{file}} is {{filename}}; {{ file }} {{file }} {{other}} {file}", fill_ins);
    EXPECT_TRUE(matches(filled,
        R"(/in/a \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d\.txt is a\.txt; )"
        R"(\{\{ file \}\} \{\{file \}\} \{\{other\}\} \{file\})"))
        << filled;
    // Without a fill-in for it, even a known name such as `file` stays in the prompt.
    EXPECT_EQ(fill_prompt("{{file}} stays", {}), "{{file}} stays");
}

TEST(FillPrompt, NowCarriesTheLocalOffset)
{
    test_support::ScopedEnv zone("TZ", "Asia/Kolkata");
    tzset();
    // The instant is 03:00:01.500 UTC. Kolkata adds 5:30 and gives 08:30 on the same day; St.
    // John's takes off 3:30 in early March and gives 23:30 of the day before, so the date has to
    // move with the offset.
    auto const at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(3)
        + std::chrono::milliseconds(1500);
    EXPECT_EQ(time::format_local_rfc3339(at), "2026-03-05T08:30:01.500+05:30");
    test_support::ScopedEnv west("TZ", "America/St_Johns");
    tzset();
    EXPECT_EQ(time::format_local_rfc3339(at), "2026-03-04T23:30:01.500-03:30");
    unsetenv("TZ");
    tzset();
}

// The server holds back its reply until the test allows it, which opens a window in which the
// running record can be read. After that the same record must carry the outcome.
TEST_F(Firing, OpensAChatRunsTheTurnAndRecordsTheRun)
{
    auto const& log_path = log_file();
    fakes::Signal go;
    bool sent = false;
    server.on("POST", "/v1/chat/completions")
        .stream(200, [&](std::stop_token const& stop) -> std::optional<std::string> {
            // The first call waits for the signal and then hands out the reply. The next finds
            // `sent` set and gives nothing more, which is how the stream comes to its end.
            if (sent || !go.wait(stop))
                return std::nullopt;
            sent = true;
            return text_reply({"Filed."});
        });

    // fire returns only when the turn is over, so it needs a thread of its own while this one
    // looks at the record.
    auto firing = std::async(std::launch::async, [&] {
        return fire(engine, trigger("New: {{file}} ({{filename}}) at {{now}}"), watch_fill_ins("/in/b.txt"));
    });
    // A request at the server shows that the turn has started. The record must exist by then, so
    // no polling is needed.
    ASSERT_TRUE(server.wait_for_requests(1));
    // The turn is under way: its record says so.
    auto running = runs();
    ASSERT_EQ(running.size(), 1U);
    EXPECT_TRUE(matches(running[0].second, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\|running)"))
        << running[0].second;
    go.notify();
    auto const chat_id = QLM_MUST(firing.get());

    // The value is compared with itself on purpose: this line checks that there is one record and
    // that its key ends in the chat id. The value is checked next.
    EXPECT_EQ(runs(),
        (std::vector<std::pair<std::string, std::string>> {{"run:t1:" + chat_id, runs().at(0).second}}));
    EXPECT_TRUE(matches(runs()[0].second, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\|ok)"))
        << runs()[0].second;
    auto const opened = QLM_MUST(store::get_session(engine->store, chat_id));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->agent, "maya");
    EXPECT_EQ(opened->model, (records::ModelRef {"fake", "m"}));
    EXPECT_TRUE(matches(opened->title, R"(\[t1\] \d{4}-\d\d-\d\d \d\d:\d\d)")) << opened->title;
    auto const stored = QLM_MUST(store::list_messages(engine->store, chat_id));
    // Two messages: the filled prompt as it was sent, and the reply.
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_TRUE(matches(stored[0].content,
        R"(New: /in/b\.txt \(b\.txt\) at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)"))
        << stored[0].content;
    EXPECT_EQ(stored[1].content, "Filed.");
    EXPECT_NE(test_support::get(log_path).find(fmt::format("trigger t1 finished: ok (session {})", chat_id)),
        std::string::npos);
}

// Once a chat is open, a failing turn isn't an error of fire: the chat id still comes back, and
// the failure is found in the record and in the log.
TEST_F(Firing, AnErrorInsideTheTurnEndsInTheRecordNotInAFailure)
{
    auto const& log_path = log_file();
    // The reply breaks off in the middle of the turn.
    server.on("POST", "/v1/chat/completions")
        .stream(200, {engine::test::chunk(json::Object {{"content", "Half"}})})
        .then_drop();
    auto tried = trigger();
    tried.id = "t2";
    auto const chat_id = QLM_MUST(fire(engine, tried, {}));
    auto const record = QLM_MUST(store::kv_get(engine->store, "run:t2:" + chat_id));
    ASSERT_TRUE(record);
    // A record reads `time|outcome`. The time holds no bar, so cutting at the first one keeps the
    // outcome whole even if an error text contains bars.
    auto const bar = record->find('|');
    auto const outcome = record->substr(bar + 1);
    EXPECT_TRUE(outcome.starts_with("error: ")) << *record;
    auto const log = test_support::get(log_path);
    EXPECT_NE(
        log.find(fmt::format("trigger t2 finished: {} (session {})", outcome, chat_id)), std::string::npos)
        << log;
    EXPECT_EQ(log.find("trigger t2 failed"), std::string::npos);
}

// The agent is looked up before anything is created, so the error leaves no chat, no record and no
// request to the model.
TEST_F(Firing, AMissingAgentOpensNoChatAndKeepsNoRecord)
{
    auto const& log_path = log_file();
    auto lost = trigger();
    lost.id = "t3";
    lost.agent = "ghost";
    auto fired = fire(engine, lost, {});
    ASSERT_FALSE(fired);
    EXPECT_EQ(fired.error().message(), "no such agent: ghost");
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(chats_of("ghost").size(), 0U);
    EXPECT_EQ(server.requests().size(), 0U);

    // The task of the loop says so in one WARN line.
    cron_task(engine, lost);
    std::string log;
    // cron_task gives no result to wait on, so the log is read again until the line appears, for
    // about ten seconds at most (500 rounds of 20 ms).
    for (int i = 0; i < 500 && log.find("cron trigger t3 failed: no such agent: ghost") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = test_support::get(log_path);
    }
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("cron trigger t3 failed: no such agent: ghost"), std::string::npos) << log;
    EXPECT_TRUE(runs().empty());
}

// `gpt-4o` names no provider, so it can't be used as a model reference. The firing must then end
// up with the model that a chat opened without any choice gets, which is why one is opened here
// for comparison.
TEST_F(Firing, AModelWithoutASlashLeavesTheChoiceToTheChat)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"ok"})});
    auto plain = trigger();
    plain.model = "gpt-4o";
    engine->config.write()->default_model = "fake/m";
    auto const chosen = QLM_MUST(engine::new_chat(*engine, "maya", std::nullopt, std::nullopt, std::nullopt));
    auto const chat_id = QLM_MUST(fire(engine, plain, {}));
    auto const opened = QLM_MUST(store::get_session(engine->store, chat_id));
    EXPECT_EQ(opened->model, chosen.model);
}

// The message is fetched with mark_seen false, so a firing doesn't change its state in the
// mailbox.
TEST_F(Firing, AMailFiringReadsTheMessageUnreadAndFillsItIn)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"ok"})});
    struct Read {
        std::string mailbox;
        std::uint32_t uid;
        bool mark_seen;
    };
    // Held by a shared pointer because the callback keeps a copy of it and is called from the
    // firing, while the test reads the same vector.
    auto reads = std::make_shared<std::vector<Read>>();
    // The mailbox is set for the whole process, so the earlier one is kept and put back.
    auto const before = mailbox();
    set_mailbox(Mailbox {
        .list_messages = {},
        .read_message = [reads](config::Secrets const&, config::EmailAccount const&, std::string_view box,
                            std::uint32_t uid, bool mark_seen) -> Result<std::string> {
            reads->push_back({std::string(box), uid, mark_seen});
            return std::string("Please file {{now}}");
        },
    });
    auto mail = trigger("{{uid}} from {{from}}: {{subject}} / {{body}}");
    mail.kind = config::TriggerKind::mail;
    mail_task(engine, mail, {}, {},
        email::MailRow {.uid = 42, .from = "ann@example.org", .subject = "Tax", .date = {}, .seen = false});
    // The body has to be read before the prompt can be sent, so once the request is here the fake
    // mailbox is no longer needed and can be replaced.
    ASSERT_TRUE(server.wait_for_requests(1));
    set_mailbox(before);
    // The turn still runs in the background; it has to end before the fixture is taken down.
    wait_for_end("run:t1:");
    ASSERT_EQ(reads->size(), 1U);
    EXPECT_EQ((*reads)[0].mailbox, "INBOX");
    EXPECT_EQ((*reads)[0].uid, 42U);
    EXPECT_FALSE((*reads)[0].mark_seen);
    auto const body = request(0);
    auto const text = json::to_string(body);
    // A search, since the prompt sits inside a larger JSON body. The digits after `Please file`
    // show that a `{{now}}` in the mail text is filled in too.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(42 from ann@example\.org: Tax / Please file \d{4}-)")))
        << text;
}

} // namespace
} // namespace qlm::triggers
