/*
 * Checks the mDNS side of node discovery without a network. The small rules (instance id, address
 * list, shown name, host label, announcement) are tested as plain functions. Then `run_mdns` is
 * driven on the test's own thread by a scripted source that records the calls made to it, while
 * callbacks build the map of discovered nodes. The order under test is start, announce, browse,
 * then waits until the engine is retired, and shutdown. Log lines are part of the expected result,
 * so the tests read back what each run added to one shared log file.
 */
#include "core/sync/sync.hpp"

#include "core/log/log.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>

namespace qlm::sync {
namespace {

using namespace std::chrono_literals;

// The process's log goes to one file; each test reads what it added.
std::filesystem::path const& log_path()
{
    static test_support::TempDir dir;
    // The lambda runs on the first call alone, so the log is installed once for the process. The
    // filter is `info`: lines below that level do not reach the file, and a check for an empty log
    // says nothing about them.
    static auto const path = [] {
        auto file = dir.path() / "mdns.log";
        EXPECT_TRUE(log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(file))));
        return file;
    }();
    return path;
}

// Has to be made before the run it watches: the offset is the size of the log at that moment,
// which keeps lines of earlier tests out. The file is read anew on each call, so one object can be
// asked repeatedly.
class LogSince {
public:
    LogSince()
        : m_offset(test_support::get(log_path()).size())
    {
    }
    std::string text() const { return test_support::get(log_path()).substr(m_offset); }
    bool has(std::string_view line) const { return text().find(line) != std::string::npos; }

private:
    std::size_t m_offset;
};

// Plays a script of waits and events, and keeps what the thread asked of it.
class ScriptedSource final : public MdnsSource {
public:
    struct Step {
        Wait wait = Wait::event;
        MdnsEvent event;
    };

    // When set, each makes its call fail with that text. The call is recorded before it fails, so
    // `calls` shows attempts and not successes.
    std::optional<std::string> fail_start, fail_announce, fail_browse;
    std::deque<Step> script;
    std::vector<std::string> calls;
    std::optional<MdnsAnnouncement> announced;

    Result<> start(std::string const& host_label) override
    {
        calls.push_back("start " + host_label);
        return fail_start ? Result<>(fail(*fail_start)) : Result<>();
    }
    Result<> announce(MdnsAnnouncement const& announcement) override
    {
        calls.push_back("announce");
        // Kept even when the announcement is then refused; an empty `announced` therefore means
        // that `announce` was not called at all.
        announced = announcement;
        return fail_announce ? Result<>(fail(*fail_announce)) : Result<>();
    }
    Result<> browse() override
    {
        calls.push_back("browse");
        return fail_browse ? Result<>(fail(*fail_browse)) : Result<>();
    }
    Wait next(std::chrono::milliseconds limit, MdnsEvent& event) override
    {
        // The thread looks at `retired` between waits, so the longest wait bounds how late it
        // notices that the engine is gone.
        EXPECT_LE(limit, 5s);
        calls.push_back("next");
        // A played-out script behaves like a quiet network: the wait ends without an event.
        if (script.empty())
            return Wait::none;
        auto step = std::move(script.front());
        script.pop_front();
        event = std::move(step.event);
        return step.wait;
    }
    void wake() override { calls.push_back("wake"); }
    void shutdown() override { calls.push_back("shutdown"); }
};

MdnsEvent resolved(std::string full_name, std::vector<std::string> addresses, std::uint16_t port,
    std::vector<TxtProperty> txt = {{"name", "Laptop"}})
{
    MdnsEvent event;
    event.kind = MdnsEvent::Kind::resolved;
    event.full_name = std::move(full_name);
    event.addresses = std::move(addresses);
    event.port = port;
    event.txt = std::move(txt);
    return event;
}

MdnsEvent withdrawn(std::string full_name)
{
    MdnsEvent event;
    event.kind = MdnsEvent::Kind::withdrawn;
    event.full_name = std::move(full_name);
    return event;
}

// Runs the thread's rules over the source until its script is played out; the map is what
// `discovered` would hold.
struct MdnsRun {
    std::map<std::string, std::vector<std::string>> discovered;
    std::vector<std::string> removals;

    // The default announcement is a temporary that lives until the call returns. That is long
    // enough, because `run_mdns` runs to its end inside this call.
    void operator()(ScriptedSource& source, Result<MdnsAnnouncement> const& announcement = mdns_announcement(
                                               "own-node-id", "Desk", 7788))
    {
        // `retired` turns true as soon as the last step has been taken from the script. That step
        // is still handled, and the next look at `retired` ends the run, so a script needs no
        // closing step.
        run_mdns(source, "qlm-own-node-id", announcement, "own-node-id",
            MdnsSteps {
                .retired = [&source] { return source.script.empty(); },
                .found = [this](std::string const& id, std::vector<std::string> list) { discovered[id] = std::move(list); },
                .withdrawn =
                    [this](std::string const& id) {
                        removals.push_back(id);
                        discovered.erase(id);
                    },
            });
    }
};

TEST(MdnsRules, InstanceIdsLoseEveryTrailingServiceTypeAndDot)
{
    struct Case {
        std::string_view full_name;
        std::string_view id;
    };
    // The type has to be stripped before the dots. With the dots gone first, the type would lose
    // its final dot and stay, as the row without that dot shows. The type is matched without a
    // leading dot, so a name that is nothing but the type gives an empty id.
    for (auto const& [full_name, id] : std::initializer_list<Case> {
             {"node-a._qlm-node._tcp.local.", "node-a"},
             {"node-a._qlm-node._tcp.local._qlm-node._tcp.local.", "node-a"},
             {"node-a...", "node-a"},
             {"node-a", "node-a"},
             // Without its final dot the type is no suffix; nothing else is taken away.
             {"node-a._qlm-node._tcp.local", "node-a._qlm-node._tcp.local"},
             {"9f1c2d3e-aaaa-bbbb-cccc-0123456789ab._qlm-node._tcp.local.", "9f1c2d3e-aaaa-bbbb-cccc-0123456789ab"},
             {"_qlm-node._tcp.local.", ""},
         })
        EXPECT_EQ(mdns_instance_id(full_name), id) << full_name;
}

TEST(MdnsRules, AddressesAreIpv4OutsideLoopbackWithThePortSortedAsTexts)
{
    struct Case {
        std::vector<std::string> addresses;
        std::uint16_t port;
        std::vector<std::string> list;
    };
    // The whole 127 network is dropped, not just its first address, while link-local addresses
    // stay. Sorting is by text and not by number: the address ending in .10 comes before the one
    // ending in .9, because '1' sorts before '9'.
    for (auto const& [addresses, port, list] : std::initializer_list<Case> {
             {{"127.0.0.1", "192.168.1.20"}, 7790, {"192.168.1.20:7790"}},
             {{"2001:db8::5", "fe80::1"}, 7788, {}},
             {{"10.0.0.9", "192.168.0.1", "10.0.0.10", "127.255.0.3"}, 7788,
                 {"10.0.0.10:7788", "10.0.0.9:7788", "192.168.0.1:7788"}},
             {{"169.254.1.1", "203.0.113.5"}, 1, {"169.254.1.1:1", "203.0.113.5:1"}},
             {{}, 7788, {}},
         })
        EXPECT_EQ(mdns_addresses(addresses, port), list);
}

TEST(MdnsRules, TheNameShownIsTheTxtNameOrTheInstanceId)
{
    struct Case {
        std::vector<TxtProperty> txt;
        std::string_view shown;
    };
    // The instance id stands in when the key is absent. A key that is present but has no value, an
    // empty value or bytes that are not UTF-8 gives an empty name instead. The key is matched
    // without regard to case.
    for (auto const& [txt, shown] : std::initializer_list<Case> {
             {{{"name", "Laptop"}}, "Laptop"},
             {{{"other", "x"}, {"name", "Büro"}}, "Büro"},
             {{}, "node-b"},
             {{{"other", "x"}}, "node-b"},
             {{{"name", std::nullopt}}, ""},
             {{{"name", ""}}, ""},
             {{{"name", std::string("\xff\xfe", 2)}}, ""},
             {{{"NAME", "Upper"}}, "Upper"},
         })
        EXPECT_EQ(mdns_display_name(txt, "node-b"), shown);
}

TEST(MdnsRules, TheHostNameTakesTwelveCharactersOfTheId)
{
    // The cut counts characters and knows nothing of the id's groups: 8 digits, a hyphen and 3
    // more digits make 12. Shorter ids are taken whole.
    EXPECT_EQ(mdns_host_label("9f1c2d3e-aaaa-bbbb-cccc-0123456789ab"), "qlm-9f1c2d3e-aaa");
    EXPECT_EQ(mdns_host_label("node-abc"), "qlm-node-abc");
    EXPECT_EQ(mdns_host_label("0123456789ab"), "qlm-0123456789ab");
}

TEST(MdnsRules, TheAnnouncementCarriesIdPortAndNameOrSaysWhyNot)
{
    auto const made = mdns_announcement("node-a", "", 7788);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->instance, "node-a");
    EXPECT_EQ(made->port, 7788);
    EXPECT_EQ(made->name, "");
    EXPECT_FALSE(mdns_announcement("", "Desk", 7788));
    // A DNS label holds at most 63 bytes, so an instance id of 64 is refused while 63 passes
    // below.
    EXPECT_FALSE(mdns_announcement(std::string(64, 'a'), "Desk", 7788));
    // A TXT string holds at most 255 bytes, and `name=` takes 5 of them, which leaves 250 for the
    // name.
    EXPECT_TRUE(mdns_announcement(std::string(63, 'a'), std::string(250, 'n'), 7788));
    EXPECT_FALSE(mdns_announcement("node-a", std::string(251, 'n'), 7788));
}

TEST(MdnsThread, ResolutionsAndWithdrawalsBecomeTheDiscoveredMap)
{
    LogSince log;
    ScriptedSource source;
    // The order matters: node-b is resolved twice to show replacement, and node-c is resolved
    // before it is withdrawn. The wait without an event and the event of default kind must both
    // pass without effect or end.
    source.script = {
        {.event = resolved("node-b._qlm-node._tcp.local.", {"10.0.0.9", "127.0.0.1", "10.0.0.10"}, 7790)},
        {.wait = MdnsSource::Wait::none, .event = {}},
        // Its own announcement, seen by its own browser.
        {.event = resolved("own-node-id._qlm-node._tcp.local.", {"10.0.0.1"}, 7788)},
        {.event = resolved("node-c._qlm-node._tcp.local.", {"2001:db8::7"}, 7791, {})},
        {.event = MdnsEvent {}},
        // A second resolution replaces the list.
        {.event = resolved("node-b._qlm-node._tcp.local.", {"192.168.5.5"}, 7790)},
        {.event = withdrawn("node-c._qlm-node._tcp.local.")},
        {.event = withdrawn("node-never-seen._qlm-node._tcp.local.")},
    };
    MdnsRun run;
    run(source);
    EXPECT_EQ(run.discovered,
        (std::map<std::string, std::vector<std::string>> {{"node-b", {"192.168.5.5:7790"}}}));
    // A withdrawal is handed on whether or not the node was seen before, so the receiver of the
    // callback has to bear unknown ids.
    EXPECT_EQ(run.removals, (std::vector<std::string> {"node-c", "node-never-seen"}));
    // The log shows the name from the TXT record and the sorted list with loopback already
    // removed, the same list the map receives.
    EXPECT_TRUE(log.has(R"(INFO zk_core::sync: mDNS: node Laptop at ["10.0.0.10:7790", "10.0.0.9:7790"])"))
        << log.text();
    // Without a TXT name the id is logged, and a node that offers IPv6 alone is logged with an
    // empty list rather than skipped.
    EXPECT_TRUE(log.has(R"(INFO zk_core::sync: mDNS: node node-c at [])")) << log.text();
    EXPECT_TRUE(log.has(R"(mDNS: node Laptop at ["192.168.5.5:7790"])")) << log.text();
    // The own announcement is dropped before the log line as well as before the callback; the map
    // above covers just the callback.
    EXPECT_FALSE(log.has("own-node-id")) << log.text();
    ASSERT_TRUE(source.announced);
    EXPECT_EQ(source.announced->instance, "own-node-id");
    EXPECT_EQ(source.announced->name, "Desk");
    EXPECT_EQ(source.announced->port, 7788);
    EXPECT_EQ(source.calls.front(), "start qlm-own-node-id");
    EXPECT_EQ(source.calls[1], "announce");
    EXPECT_EQ(source.calls[2], "browse");
    // Retired: the service is shut down and the thread ends.
    EXPECT_EQ(source.calls.back(), "shutdown");
}

TEST(MdnsThread, ANameFromTheNetworkStaysOnItsLogLine)
{
    LogSince log;
    ScriptedSource source;
    source.script = {{.event = resolved("node-x._qlm-node._tcp.local.", {"10.0.0.9"}, 7790,
                          {{"name", "Desk\r\n2026-12-19T00:00:00Z  WARN zk_core::sync: forged\x1b[2J"}})}};
    MdnsRun run;
    run(source);
    EXPECT_TRUE(log.has(R"(mDNS: node Desk\r\n2026-12-19T00:00:00Z  WARN zk_core::sync: forged\u{1b}[2J at ["10.0.0.9:7790"])"))
        << log.text();
    EXPECT_FALSE(log.has("\n2026-12-19T00:00:00Z  WARN")) << log.text();
    EXPECT_FALSE(log.has("\x1b")) << log.text();
}

TEST(MdnsThread, ARetiredEngineShutsDownBeforeAnyWait)
{
    ScriptedSource source;
    // `retired` is true from the start, yet the service is still started, announced and browsed,
    // and then shut down. No "next" appears in the calls, so the check comes ahead of the first
    // wait.
    run_mdns(source, "qlm-own-node-id", mdns_announcement("own-node-id", "Desk", 7788), "own-node-id",
        MdnsSteps {
            .retired = [] { return true; },
            .found = [](std::string const&, std::vector<std::string>) { ADD_FAILURE(); },
            .withdrawn = [](std::string const&) { ADD_FAILURE(); },
        });
    EXPECT_EQ(source.calls, (std::vector<std::string> {"start qlm-own-node-id", "announce", "browse", "shutdown"}));
}

TEST(MdnsThread, AnEmptyListIsStillAnEntry)
{
    ScriptedSource source;
    source.script = {{.event = resolved("node-v6._qlm-node._tcp.local.", {"fd00::5", "2001:db8::5"}, 7788)}};
    MdnsRun run;
    run(source);
    // The count is checked first because `operator[]` on the map would create the missing entry
    // and make the next check pass by itself.
    ASSERT_EQ(run.discovered.count("node-v6"), 1U);
    EXPECT_TRUE(run.discovered["node-v6"].empty());
}

TEST(MdnsThread, EachFailureHasItsLineAndItsEnd)
{
    {
        LogSince log;
        ScriptedSource source;
        // A failed start ends the run at once: no shutdown is called, since nothing was started,
        // and the scripted node is not found.
        source.fail_start = "Not permitted";
        source.script = {{.event = resolved("node-b._qlm-node._tcp.local.", {"10.0.0.9"}, 7790)}};
        MdnsRun run;
        run(source);
        EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS unavailable: Not permitted")) << log.text();
        EXPECT_EQ(source.calls, (std::vector<std::string> {"start qlm-own-node-id"}));
        EXPECT_TRUE(run.discovered.empty());
    }
    {
        LogSince log;
        ScriptedSource source;
        // A refused announcement costs just the announcement. Browsing goes on, so this node still
        // finds others while they cannot find it.
        source.fail_announce = "Invalid service name";
        source.script = {{.event = resolved("node-b._qlm-node._tcp.local.", {"10.0.0.9"}, 7790)}};
        MdnsRun run;
        run(source);
        EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS register: Invalid service name")) << log.text();
        EXPECT_EQ(run.discovered.count("node-b"), 1U);
    }
    {
        LogSince log;
        ScriptedSource source;
        source.script = {{.event = resolved("node-b._qlm-node._tcp.local.", {"10.0.0.9"}, 7790)}};
        MdnsRun run;
        // An announcement that could not be made is passed in as a failed result. It is logged and
        // `announce` is skipped, but browsing goes on as above.
        run(source, mdns_announcement("", "Desk", 7788));
        EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS service info: ")) << log.text();
        EXPECT_FALSE(source.announced);
        EXPECT_EQ(run.discovered.count("node-b"), 1U);
    }
    {
        LogSince log;
        ScriptedSource source;
        // Without browsing there is nothing to wait for, so the run ends after its line, with
        // neither a wait nor a shutdown.
        source.fail_browse = "Bad state";
        MdnsRun run;
        run(source);
        EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS browse: Bad state")) << log.text();
        EXPECT_EQ(source.calls, (std::vector<std::string> {"start qlm-own-node-id", "announce", "browse"}));
    }
    {
        // A registration refused later, once the responder runs.
        LogSince log;
        ScriptedSource source;
        MdnsEvent refused;
        refused.kind = MdnsEvent::Kind::register_failed;
        refused.error = "Local name collision";
        source.script = {{.event = refused}};
        MdnsRun run;
        run(source);
        EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS register: Local name collision")) << log.text();
    }
    {
        // The event source closes: the thread ends without a shutdown and without a line.
        LogSince log;
        ScriptedSource source;
        // The second step is there to stay unread: one step left in the script shows that no wait
        // followed the closed one.
        source.script = {{.wait = MdnsSource::Wait::closed, .event = {}},
            {.event = resolved("node-b._qlm-node._tcp.local.", {"10.0.0.9"}, 7790)}};
        MdnsRun run;
        run(source);
        EXPECT_EQ(source.calls.back(), "next");
        EXPECT_EQ(source.script.size(), 1U);
        EXPECT_TRUE(run.discovered.empty());
        EXPECT_EQ(log.text(), "");
    }
}

TEST(MdnsThread, QlmMdnsOffKeepsTheResponderFromStarting)
{
    LogSince log;
    // The variable has to be set by whatever starts the test program. The check comes first
    // because `retired` below stays false: were the responder to start, nothing in this test would
    // end the run.
    ASSERT_STREQ(std::getenv("QLM_MDNS"), "off");
    auto source = avahi_source();
    run_mdns(*source, "qlm-own-node-id", mdns_announcement("own-node-id", "Desk", 7788), "own-node-id",
        MdnsSteps {
            .retired = [] { return false; },
            .found = [](std::string const&, std::vector<std::string>) { ADD_FAILURE(); },
            .withdrawn = [](std::string const&) { ADD_FAILURE(); },
        });
    EXPECT_TRUE(log.has("WARN zk_core::sync: mDNS unavailable: switched off by QLM_MDNS")) << log.text();
}

} // namespace
} // namespace qlm::sync
