// The start of llama-server through its ladder of attempts, against the fake llama-server
// installed as the runtime, on the fixed port.
#include "core/local/runner.hpp"

#include "tests/fakes/fake_file_host.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/archives.hpp"
#include "tests/unit/local/runner/llama_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace qlm::local {
namespace {

using json::Array;
using json::Object;
using Starts = std::vector<std::string>;

// Starts go through the fixture's two-millisecond polls, so a test does not sit through the real
// interval between readiness checks. The defaults ask for a context of 8192 and no template
// override, which is why the expected command lines mostly begin with "-c 8192 --jinja".
class EnsureServer : public testing::LlamaFolder {
protected:
    Result<> ensure(std::string const& file, std::uint32_t ctx = 8192,
        std::optional<std::filesystem::path> const& chat_template = std::nullopt)
    {
        return ensure_server(*state, file, chat_template, ctx, waits);
    }
};

// The first line is ordinary loading output, there so that a test can tell whether the failure
// line is picked out of the log or the log is simply quoted from its start.
Object exits_with(std::string const& line)
{
    return Object {{"lines", Array {"0.00.000.100 I llama_model_loader: loading", line}}, {"exit", 1}};
}

// The ladder for a context of 8192 has three rungs: the context as asked, then 4096, then 4096
// with no layers on the card and no warm-up. A memory failure moves down one rung, and only the
// failure of the last one reaches the caller.
TEST_F(EnsureServer, OutOfMemoryClimbsThreeAttemptsThenGivesTheMemoryMessage)
{
    model("big.gguf");
    // One scripted run answers all three starts: the fake goes on with its last entry once the
    // list is used up.
    script(Object {{"runs", Array {exits_with("0.01.000.000 E ggml_vulkan: Device memory allocation failed: out of memory")}}});
    auto started = ensure("big.gguf");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
        runner_stopped_error("big.gguf", "ggml_vulkan: Device memory allocation failed: out of memory"));
    EXPECT_EQ(starts(), (Starts {"big.gguf -c 8192 --jinja", "big.gguf -c 4096 --jinja",
                            "big.gguf -c 4096 --jinja -ngl 0 --no-warmup"}));
    EXPECT_EQ(served(), std::nullopt);
    // A rung is remembered after a success only. If a failed one were kept, the next start would
    // begin too low.
    EXPECT_EQ(remembered("big.gguf"), std::nullopt);
}

TEST_F(EnsureServer, TheAttemptThatWorkedIsWhereTheNextStartBegins)
{
    model("m.gguf");
    auto const oom = exits_with("0.01 E cannot allocate memory");
    // The first two runs fail and the third serves, which leaves the fourth for the start after
    // the stop.
    script(Object {{"runs", Array {oom, oom, Object {}, Object {}}}});
    ASSERT_TRUE(ensure("m.gguf"));
    // The second number is the layer count given to -ngl. Zero means that the model stays off the
    // card, while an empty value means that the flag is left out.
    EXPECT_EQ(remembered("m.gguf"), (LaunchAttempt {4096, 0u}));
    EXPECT_EQ(served(), (ServedModel {"m.gguf", std::nullopt}));
    // Without this stop the second call would find the same file being served and start nothing,
    // so the memory would not be tested.
    runners::stop(*state->runners, "local-runtime");
    ASSERT_TRUE(ensure("m.gguf"));
    EXPECT_EQ(starts(), (Starts {"m.gguf -c 8192 --jinja", "m.gguf -c 4096 --jinja",
                            "m.gguf -c 4096 --jinja -ngl 0 --no-warmup", "m.gguf -c 4096 --jinja -ngl 0 --no-warmup"}));
}

// At 4096 or below there is no shorter context to fall back to, so the ladder has two rungs. For
// 2048 they are "-c 2048" and "-c 2048 -ngl 0 --no-warmup".
TEST_F(EnsureServer, AShortContextRemembersAutomaticAndTakesTheWholeLadderForAnotherOne)
{
    model("m.gguf");
    script(Object {{"runs", Array {Object {}}}});
    ASSERT_TRUE(ensure("m.gguf", 4096));
    EXPECT_EQ(remembered("m.gguf"), (LaunchAttempt {4096, std::nullopt}));
    runners::stop(*state->runners, "local-runtime");
    // The fake counts its runs across both scripts. The first entry belongs to the start already
    // made at 4096, so the failure meets the first start at 2048 and the last entry meets the
    // second.
    script(Object {{"runs", Array {Object {}, exits_with("0.1 E out of memory"), Object {}}}});
    ASSERT_TRUE(ensure("m.gguf", 2048));
    EXPECT_EQ(starts(), (Starts {"m.gguf -c 4096 --jinja", "m.gguf -c 2048 --jinja",
                            "m.gguf -c 2048 --jinja -ngl 0 --no-warmup"}));
}

TEST_F(EnsureServer, APortTakenByAnotherProgramStopsAtTheFirstAttempt)
{
    model("m.gguf");
    script(Object {});
    // The port has to be held before the start and until the checks are done, so this server lives
    // to the end of the test.
    fakes::FakeHttpServer other(RUNNER_PORT);
    ASSERT_EQ(other.port(), RUNNER_PORT);
    auto started = ensure("m.gguf");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
        "Another program is using the model runner's port (7791) on this computer \u2014 usually a second copy "
        "of Quillmere. Close the other copy and try again.");
    // Less memory use would not free the port, so the lower rungs are not tried.
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(EnsureServer, AModelFileProblemIsNotRetried)
{
    model("broken.gguf");
    // This line carries the words of both a file problem and a memory problem. The file problem
    // has to win, because a smaller context cannot mend a file that does not load.
    script(Object {{"runs", Array {exits_with("llama_model_load: error loading model: out of memory reading")}}});
    auto started = ensure("broken.gguf");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
        runner_stopped_error("broken.gguf", "llama_model_load: error loading model: out of memory reading"));
    EXPECT_TRUE(started.error().message().starts_with("broken.gguf could not be read by the model runner"));
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(EnsureServer, TheReasonIsMadeOfTheLastRunsLinesOnly)
{
    model("m.gguf");
    // The last run says nothing about memory. If the lines of the two earlier runs were still
    // considered, the person would get the memory message in place of "bye" and exit code 3.
    script(Object {{"runs", Array {exits_with("0.1 E out of memory"), exits_with("0.1 E out of memory"),
                                Object {{"lines", Array {"bye"}}, {"exit", 3}}}}});
    auto started = ensure("m.gguf");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
        "The model runner stopped while loading m.gguf. Details: bye | exited: exit code: 3");
}

TEST_F(EnsureServer, ReusesTheServerForTheSameFileAndTemplateWhateverTheContext)
{
    model("m.gguf");
    // The first server answers 503 three times and is ready at the fourth poll, so a server that
    // is still loading is waited for and not started again.
    script(Object {{"runs", Array {Object {{"health", Array {503, 503, 503, 200}}}, Object {}}}});
    ASSERT_TRUE(ensure("m.gguf", 8192));
    ASSERT_TRUE(ensure("m.gguf", 2048));
    EXPECT_EQ(starts().size(), 1u);
    auto const jinja = models() / "templates" / "m.gguf.jinja";
    test_support::put(jinja, "{{ messages }}");
    // A different template needs a new process, since it is given on the command line. Only now
    // does the context of 2048 take effect; the call before it kept the server running at 8192.
    ASSERT_TRUE(ensure("m.gguf", 2048, jinja));
    EXPECT_EQ(starts(), (Starts {"m.gguf -c 8192 --jinja", "m.gguf -c 2048 --jinja --chat-template-file " + jinja.string()}));
    EXPECT_EQ(served(), (ServedModel {"m.gguf", jinja}));
}

TEST_F(EnsureServer, AProcessGoneFromUnderTheRecordIsStartedAgain)
{
    model("m.gguf");
    script(Object {});
    ASSERT_TRUE(ensure("m.gguf"));
    auto const pid = runners::status(*state->runners, "local-runtime").pid;
    ASSERT_TRUE(pid);
    // The process is killed directly and not through the runners, so nothing clears the record of
    // the served model.
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    while (running())
        std::this_thread::yield();
    // The record still names the file although nobody serves it. Reuse therefore has to ask
    // whether the process runs as well as compare the record.
    EXPECT_EQ(served(), (ServedModel {"m.gguf", std::nullopt}));
    ASSERT_TRUE(ensure("m.gguf"));
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(running());
}

TEST_F(EnsureServer, TwoFilesAtOnceTakeTurns)
{
    model("a.gguf");
    model("b.gguf");
    // The first server holds back its readiness until a file named "gate" appears, which keeps the
    // first call busy while the second one arrives.
    script(Object {{"runs", Array {Object {{"health_gate", "gate"}}, Object {}}}});
    Result<> first;
    std::thread a([&] { first = ensure("a.gguf"); });
    // Waiting for the first start fixes the order. Without it either thread could go first and the
    // expected list would hold only by luck.
    while (starts().empty())
        std::this_thread::yield();
    Result<> second;
    std::thread b([&] { second = ensure("b.gguf"); });
    test_support::put(llama_dir() / "gate", "");
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(starts(), (Starts {"a.gguf -c 8192 --jinja", "b.gguf -c 8192 --jinja"}));
    // One port serves one file, so the call that came last decides what is served.
    EXPECT_EQ(served(), (ServedModel {"b.gguf", std::nullopt}));
}

TEST_F(EnsureServer, AServerThatNeverAnswersIsStoppedAfterTheLastPoll)
{
    model("m.gguf");
    script(Object {{"runs", Array {Object {{"health", Array {503}}}}}});
    // The number of polls is unchanged and only their spacing shrinks. The message still speaks of
    // ten minutes because its text does not depend on the interval.
    auto started = ensure_server(*state, "m.gguf", std::nullopt, 8192, fast_polls(1));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
        "The model runner stopped while loading m.gguf. Details: did not become ready within ten minutes");
    // Running out of polls is final and does not lead to the next rung. The process is stopped
    // too, so it does not keep the port.
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_FALSE(running());
    EXPECT_EQ(served(), std::nullopt);
}

TEST_F(EnsureServer, AMissingFileOrAPathOutsideTheModelsFolderTouchesNothing)
{
    model("m.gguf");
    // A real model file is put outside the folder, so "../outside.gguf" is refused for where it
    // lies and not because nothing is there.
    test_support::write_gguf_model(root() / "outside.gguf");
    // With the runtime gone, going past the file check would begin an install. The missing
    // llama.part below shows that the check comes first.
    std::filesystem::remove(runtime::llama_server_path(root()));
    for (auto const* file : {"gone.gguf", "../outside.gguf", "/etc/passwd", "m.txt"}) {
        SCOPED_TRACE(file);
        auto started = ensure(file);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), fmt::format("The model file {} is not on this computer any more.", file));
    }
    EXPECT_FALSE(std::filesystem::exists(llama_dir() / "fake-llama-starts.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(root() / "runtime" / "llama.part"));
    EXPECT_TRUE(runners::status(*state->runners, "local-runtime").log.empty());
}

} // namespace
} // namespace qlm::local

namespace qlm::local {
namespace {

using Starts = std::vector<std::string>;

TEST_F(EnsureServer, AMissingRuntimeIsInstalledBeforeTheStartAndAFailedInstallIsSaidSo)
{
    model("m.gguf");
    std::filesystem::remove(runtime::llama_server_path(root()));
    // The host has no release yet, so the install fails before a process is launched, and the
    // runner's log stays empty.
    fakes::FakeFileHost host;
    test_support::ScopedEnv releases {"QLM_BASE_LLAMA", host.base().c_str()};
    auto failed = ensure("m.gguf");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(
        "Setting up the model runner failed (it downloads once, about 30 MB): "))
        << failed.error().message();
    EXPECT_EQ(served(), std::nullopt);
    EXPECT_TRUE(runners::status(*state->runners, "local-runtime").log.empty());

    // A release whose llama-server hands over to the fake, which then serves with its defaults.
    test_support::TempDir scratch;
    // The script passes its arguments on unchanged and replaces itself by exec, so the process
    // being watched is the fake itself and not a shell around it.
    test_support::put(scratch.path() / "tree" / "llama-b11669" / "llama-server",
        std::string("#!/bin/sh\nexec '") + QLM_FAKE_LLAMA_SERVER + "' \"$@\"\n");
    // The executable bit has to be set before the archive is written, since the archive carries
    // the permissions along.
    std::filesystem::permissions(scratch.path() / "tree" / "llama-b11669" / "llama-server",
        std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    test_support::write_tar(scratch.path() / "release.tar.gz", scratch.path() / "tree");
    host.add_llama_release(
        "b11669", runtime::llama_archive_name("b11669"), test_support::get(scratch.path() / "release.tar.gz"));
    // The same call works once the release exists: a failed install is not held against later
    // attempts.
    auto installed = ensure("m.gguf");
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(test_support::get(llama_dir() / "VERSION"), "b11669 vulkan");
    EXPECT_EQ(starts(), (Starts {"m.gguf -c 8192 --jinja"}));
    EXPECT_TRUE(running());
}

} // namespace
} // namespace qlm::local
