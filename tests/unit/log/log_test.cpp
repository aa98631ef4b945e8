/*
 * Tests the logger from filter text to finished line. Filters are parsed and probed first, then a
 * Logger writes to a scratch file or to captured standard output, and last the process-wide
 * functions are installed and used. Stamps differ on each run, so a line is split at a fixed
 * column: the stamp is matched by its shape, the rest by its exact text. The install test needs a
 * process in which nothing has installed logging before it.
 */
#include "core/log/log.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace qlm::log {
namespace {

using qlm::test_support::ScopedEnv;
using qlm::test_support::TempDir;

// Sets or unsets an environment variable for one scope.

std::vector<std::string> read_lines(std::filesystem::path const& path)
{
    // Binary mode leaves the bytes as written. getline drops the newline and also returns a last
    // line that has none, so these lines cannot show whether the file ends properly; read_all can.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A refused text marks the test as failed but does not stop it: the caller goes on with the
// default filter. error() is read only on that path, as gtest evaluates the streamed text only
// when the check fails.
Filter parse_or_die(std::string_view text)
{
    auto filter = Filter::parse(text);
    EXPECT_TRUE(filter) << text << ": " << filter.error().full_text();
    return filter ? *filter : Filter();
}

// "2026-12-16T18:55:00.123456Z" is 27 characters; the rest of the line follows it.
constexpr size_t STAMP_LENGTH = 27;

// The longest target that equals the event's target, or is followed in it by "::", decides;
// without one the default does. With "warn,zk_core::engine=debug", Debug passes for
// zk_core::engine::compact, while Info for zk_core::engines falls back to warn and is dropped.
TEST(LogFilter, ParsesValidTexts)
{
    struct Probe {
        Level level;
        std::string_view target;
        bool passes;
    };
    struct Case {
        char const* name;
        std::string_view text;
        std::vector<Probe> probes;
    };
    // Items may be empty as long as another one is not: " debug , zk_core = off ,," is accepted
    // here, while "," alone is refused in the next test.
    Case const cases[] = {
        {"plain default", "info",
            {
                {Level::Info, "zk_core", true},
                {Level::Warn, "zk_server::api", true},
                {Level::Debug, "zk_core", false},
            }},
        {"default and targets", "warn,zk_core::engine=debug,zk_server=trace",
            {
                {Level::Info, "zk_core", false},
                {Level::Warn, "zk_core", true},
                {Level::Debug, "zk_core::engine", true},
                {Level::Trace, "zk_core::engine", false},
                {Level::Debug, "zk_core::engine::compact", true},
                {Level::Trace, "zk_server", true},
                {Level::Trace, "zk_server::api", true},
                {Level::Info, "quillmere_lib", false},
                {Level::Info, "zk_core::engines", false},
                {Level::Trace, "zk_server_x", false},
            }},
        {"longest prefix wins in any order",
            "zk_core::engine=trace,zk_core=error,zk_core::engine::compact=off",
            {
                {Level::Trace, "zk_core::engine::turn", true},
                {Level::Error, "zk_core::engine::compact", false},
                {Level::Error, "zk_core::engine::compact::x", false},
                {Level::Warn, "zk_core::sync", false},
                {Level::Error, "zk_core", true},
                {Level::Info, "zk_server", true},
            }},
        {"letter case of levels", "WaRn,zk_core=DEBUG",
            {{Level::Info, "x", false}, {Level::Warn, "x", true}, {Level::Debug, "zk_core", true}}},
        {"off", "off", {{Level::Error, "zk_core", false}}},
        {"targets only keep info as default", "zk_server=trace",
            {
                {Level::Debug, "zk_core", false},
                {Level::Info, "zk_core", true},
                {Level::Trace, "zk_server", true},
            }},
        {"spaces and empty items", " debug , zk_core = off ,,",
            {
                {Level::Debug, "x", true},
                {Level::Trace, "x", false},
                {Level::Error, "zk_core::sync", false},
            }},
        {"target more verbose than default", "error,quillmere_lib=trace",
            {{Level::Trace, "quillmere_lib", true}, {Level::Warn, "zk_core", false}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Filter filter = parse_or_die(c.text);
        for (auto const& probe : c.probes) {
            SCOPED_TRACE(fmt::format("level {} target {}", static_cast<int>(probe.level), probe.target));
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes);
        }
    }

    // A filter built without a text acts like "info". parse_or_die falls back on it, and the tests
    // that pass Filter() count on it.
    Filter fallback;
    EXPECT_TRUE(fallback.enabled(Level::Info, "zk_core"));
    EXPECT_FALSE(fallback.enabled(Level::Debug, "zk_core"));
}

TEST(LogFilter, RefusesInvalidTexts)
{
    // A second default ("info,warn") or a repeated target is refused; neither entry wins. A bare
    // item has to be a level, so "zk_core" fails. The parts of a target must not be empty, which
    // rules out "::zk_core", "zk_core::" and "zk_core::::engine", and a single colon does not
    // separate parts.
    std::string_view const texts[] = {
        "",
        " ",
        ",",
        "verbose",
        "warning",
        "info,warn",
        "info;warn",
        "zk_core",
        "zk_core=",
        "=debug",
        "zk_core=loud",
        "zk core=info",
        "zk_core::=info",
        "::zk_core=info",
        "zk:core=info",
        "zk_core::::engine=info",
        "zk_core=info=debug",
        "zk_core=info,zk_core=debug",
        "zk_core=\xc3\xa9",
    };
    for (auto text : texts) {
        SCOPED_TRACE(fmt::format("\"{}\"", text));
        auto filter = Filter::parse(text);
        // Has to be an ASSERT, because the lines below read error(), which only a refusal holds.
        ASSERT_FALSE(filter);
        EXPECT_TRUE(filter.error().is(ErrorKind::InvalidInput));
        EXPECT_NE(filter.error().message().find("invalid log filter"), std::string::npos);
    }
}

TEST(LogLines, FileLinesHaveTheExactShapeInUtcWithoutColour)
{
    TempDir dir;
    auto path = dir.path() / "quillmere.log";
    {
        // Far from UTC, so a local time would show.
        ScopedEnv zone("TZ", "XXX-14");
        ::tzset();
        auto logger = Logger::to_file(parse_or_die("debug,noisy=off"), QLM_MUST(fs::File::open_append(path)));
        logger.write(Level::Warn, "zk_core::engine", "compaction of chat 1: boom",
            {{"message", "too long"}, {"chat", "1"}});
        logger.write(Level::Trace, "zk_core", "dropped by the default");
        logger.write(Level::Info, "quillmere_lib", "started");
        logger.write(Level::Error, "noisy::part", "dropped by its target");
        logger.write(Level::Error, "zk_server", "node stopped: gone");
        logger.write(Level::Debug, "zk_server::api", "with an empty field", {{"empty", ""}});
    }
    ::tzset();

    // Four of the six writes remain. The level is padded on the left to five characters after one
    // blank, so WARN follows two blanks and ERROR one. Fields keep the order they were given in,
    // and an empty value still leaves "empty=".
    std::string const expected[] = {
        "  WARN zk_core::engine: compaction of chat 1: boom message=too long chat=1",
        "  INFO quillmere_lib: started",
        " ERROR zk_server: node stopped: gone",
        " DEBUG zk_server::api: with an empty field empty=",
    };
    auto lines = read_lines(path);
    // The loop indexes expected by line number, so a surplus line must end the test here.
    ASSERT_EQ(lines.size(), std::size(expected));
    std::regex const stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_GE(lines[i].size(), STAMP_LENGTH);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, STAMP_LENGTH), stamp));
        EXPECT_EQ(lines[i].substr(STAMP_LENGTH), expected[i]);

        std::tm parts {};
        // strptime stops at the dot of the fraction, and what is left over does not matter. timegm
        // then takes the parts as UTC, whatever the zone.
        ASSERT_NE(::strptime(lines[i].c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
        auto written = ::timegm(&parts);
        // XXX-14 means 14 hours ahead of UTC, as POSIX counts offsets westward. A local time would
        // be off by 50400 seconds, far beyond the 3600 allowed for a slow run.
        EXPECT_LT(std::abs(written - std::time(nullptr)), 3600) << "the time is not UTC";
    }
    auto content = read_all(path);
    EXPECT_EQ(content.find('\x1b'), std::string::npos);
    EXPECT_TRUE(content.ends_with('\n'));
}

TEST(LogLines, FileIsAppendedToAndLinesStayWholeAcrossThreads)
{
    TempDir dir;
    auto path = dir.path() / "quillmere.log";
    {
        // The unnamed stream is closed at the end of the statement, so its text is in the file
        // before the logger opens it.
        std::ofstream(path) << "earlier run\n";
    }
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    {
        auto logger = Logger::to_file(Filter(), QLM_MUST(fs::File::open_append(path)));
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is copied because the loop goes on changing it. The logger is shared by reference:
            // eight threads writing through one Logger is the case under test.
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < LINES; ++i)
                    logger.write(Level::Info, "zk_core::sync", fmt::format("thread {} line {}", t, i),
                        {{"padding", std::string(200, 'x')}});
            });
        }
        // The threads must be joined before the block ends, since they use the logger, and
        // destroying a joinable std::thread ends the process.
        for (auto& thread : threads)
            thread.join();
    }
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), size_t(1 + THREADS * LINES));
    EXPECT_EQ(lines[0], "earlier run");
    // regex_match has to cover the whole line, so a write cut in two or mixed with another
    // thread's would fail on the 200 x's or on what follows them.
    std::regex const shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)"
                           R"(  INFO zk_core::sync: thread \d line \d+ padding=x{200})");
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
}

TEST(LogLines, StandardOutputIsColouredOnlyWhenAsked)
{
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "coloured" : "plain");
        auto logger = Logger::to_stdout(Filter(), colour);
        // Each pass must end its capture with GetCapturedStdout before the next one starts, as
        // gtest allows one capture of standard output at a time.
        testing::internal::CaptureStdout();
        logger.write(Level::Warn, "zk_server", "port 7788 busy");
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_GT(out.size(), STAMP_LENGTH);
        if (colour) {
            // The colour codes enclose just the padded level, so the visible text is the same as
            // in the plain case.
            EXPECT_EQ(out.substr(STAMP_LENGTH), " \x1b[33m WARN\x1b[m zk_server: port 7788 busy\n");
        } else {
            EXPECT_EQ(out.substr(STAMP_LENGTH), "  WARN zk_server: port 7788 busy\n");
        }
    }
}

TEST(LogLines, NoColorTurnsColourOffOnlyWhenNotEmpty)
{
    struct Case {
        char const* value;
        bool colour;
    };
    // The value is not read as yes or no: "0" turns colour off just as "1" does.
    Case const cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("NO_COLOR", c.value);
        EXPECT_EQ(colour_wanted(), c.colour);
    }
}

struct Counted {
    static inline int formatted = 0;
};

} // namespace
} // namespace qlm::log

// A specialisation of fmt::formatter cannot be declared inside qlm::log, which is why the
// namespaces are closed above and opened again below.
template <>
struct fmt::formatter<qlm::log::Counted> : fmt::formatter<std::string_view> {
    auto format(qlm::log::Counted const&, format_context& ctx) const
    {
        // format is const, so the count has to live in a static member.
        ++qlm::log::Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace qlm::log {
namespace {

// The only test that installs the process-wide logging.
TEST(LogInstall, FirstInstallWinsAndDisabledEventsAreNotFormatted)
{
    EXPECT_FALSE(enabled(Level::Error, "zk_core")) << "nothing is enabled before install";

    TempDir dir;
    auto first = dir.path() / "first.log";
    auto second = dir.path() / "second.log";
    ASSERT_TRUE(install(parse_or_die("info"), QLM_MUST(fs::File::open_append(first))));
    // The refused install must change nothing: Debug stays off further down although this filter
    // says trace, and the second file stays empty.
    EXPECT_FALSE(install(parse_or_die("trace"), QLM_MUST(fs::File::open_append(second))));

    info("quillmere_lib", "hello {}", Counted {});
    EXPECT_EQ(Counted::formatted, 1);
    // The arguments are passed on unformatted, so the level check comes before the cost of
    // formatting. The count staying at 1 proves it.
    debug("quillmere_lib", "not wanted {}", Counted {});
    EXPECT_EQ(Counted::formatted, 1) << "a disabled event was formatted";
    write(Level::Warn, "zk_core::engine", "direct", {{"chat", "7"}});
    EXPECT_FALSE(enabled(Level::Debug, "zk_core"));
    EXPECT_TRUE(enabled(Level::Error, "zk_core"));

    // The installed logger is still in use here, so the lines must reach the file without waiting
    // for it to be closed.
    auto lines = read_lines(first);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(STAMP_LENGTH), "  INFO quillmere_lib: hello counted");
    EXPECT_EQ(lines[1].substr(STAMP_LENGTH), "  WARN zk_core::engine: direct chat=7");
    EXPECT_TRUE(read_all(second).empty());
}

} // namespace
} // namespace qlm::log
