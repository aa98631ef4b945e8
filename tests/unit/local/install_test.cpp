/*
 * Tests which llama runtime build is wanted, when it is installed and what the background check
 * logs. The fixture offers two release archives on a fake file host and points QLM_BASE_LLAMA at
 * it, so an install shows both as a request under the releases path and as a new VERSION file in a
 * scratch data folder. The version document comes from the base given to state(), which a test can
 * aim elsewhere while archives still come from the fixture's host. A sleep process in the shared
 * runner table plays the running model server.
 */
#include "core/local/install.hpp"

#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/runners/runners.hpp"

#include "tests/fakes/fake_file_host.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace qlm::local {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::get;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// Requests under this prefix count as archive downloads; the version document is fetched from
// /version.json and so does not raise the count.
constexpr char RELEASES[] = "/ggml-org/llama.cpp/releases/download/";

// A release archive of the build: one top folder with llama-server.
std::string release_archive(stdfs::path const& scratch, std::string const& build)
{
    auto const folder = scratch / ("tree-" + build);
    put(folder / ("llama-" + build) / "llama-server", "#!/bin/sh\nexit 0\n");
    auto const file = scratch / (build + ".tar.gz");
    test_support::write_tar(file, folder);
    return get(file);
}

class RuntimeKeeping : public ::testing::Test {
protected:
    // Both builds have to be on offer: b11669 is what the tests expect when no usable build is
    // named, b12000 is the one most version documents here name.
    void SetUp() override
    {
        for (auto const* build : {"b11669", "b12000"})
            host.add_llama_release(
                build, runtime::llama_archive_name(build), release_archive(scratch.path(), build));
    }

    // The base decides only where the version document is asked for. Archives follow
    // QLM_BASE_LLAMA, so an install still succeeds with a base where nothing answers.
    std::shared_ptr<LocalState> state(std::string download_base) const
    {
        return new_local_provider(
            {data.path() / "accounts" / "a", data.path()}, runners, std::move(download_base));
    }
    std::shared_ptr<LocalState> state() const { return state(host.base()); }

    // Leaves the two files that make a runtime count as installed. The version text holds build
    // and variant, such as "b12000 vulkan", and both parts matter when it is compared with the
    // wanted one.
    void installed(std::string const& version) const
    {
        put(data.path() / "runtime" / "llama" / "llama-server", "#!/bin/sh\n");
        put(data.path() / "runtime" / "llama" / "VERSION", version);
    }
    std::string version() const { return get(data.path() / "runtime" / "llama" / "VERSION"); }
    std::size_t release_requests() const { return host.requests_for(RELEASES); }

    // The process-wide log, which can be installed once: one file for the whole run.
    static stdfs::path const& process_log()
    {
        // These statics are set up once, in this order, on the first call. Later calls return the
        // same path, so the file keeps growing from test to test.
        static TempDir const folder;
        static stdfs::path const path = folder.path() / "log.txt";
        static bool const installed
            = log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(path)));
        EXPECT_TRUE(installed);
        return path;
    }

    // Runs the check task at once until `done` holds for what it logged (a minute at most), then
    // stops it; the text it logged.
    std::string check_until(std::function<bool(std::string const&)> const& done) const
    {
        // Has to come before the task starts, so that the log is installed when the task writes
        // its first line.
        auto const& log_path = process_log();
        // Earlier tests may have written to the same file; only the text after this length belongs
        // to this run.
        auto const before = get(log_path).size();
        auto const logged = [&] { return get(log_path).substr(before); };
        {
            // The first check runs at once, and the hour's wait after it is longer than the minute
            // this helper allows, so no second check gets in. At the end of the block the jthread
            // asks for the stop and joins, so the text read afterwards holds all the task wrote.
            std::jthread task([local = state()](std::stop_token stop) {
                runtime_check_task(local, {.first = 0ms, .after_success = 1h, .after_failure = 1h}, stop);
            });
            for (auto limit = std::chrono::steady_clock::now() + 60s;
                 !done(logged()) && std::chrono::steady_clock::now() < limit;)
                std::this_thread::sleep_for(10ms);
        }
        return logged();
    }

    // A program that runs as "local-runtime" until the test ends.
    void runner_running() const
    {
        config::RunnerConfig sleeper;
        // Under this id the code being tested takes the sleeping process for the model server.
        sleeper.id = RUNTIME_RUNNER;
        sleeper.command = "sleep";
        sleeper.args = {"600"};
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(runners::start(*runners, sleeper));
        ASSERT_TRUE(runners::status(*runners, RUNTIME_RUNNER).running);
    }

    TempDir data;
    TempDir scratch;
    fakes::FakeFileHost host;
    // Calls host.base() while it is constructed, so it must stay declared after host.
    ScopedEnv llama_base {"QLM_BASE_LLAMA", host.base().c_str()};
    std::shared_ptr<runners::RunnerTable> runners = std::make_shared<runners::RunnerTable>();
};

// A build tag is a small b and one to ten digits: b1234567890 has ten and is taken, b12345678901
// has eleven and gives the built-in b11669. The last case shows that a well-formed document counts
// even when it comes with a 404.
TEST_F(RuntimeKeeping, TheWantedBuildIsTheDocumentsOnlyWhenItIsABuildTag)
{
    struct Case {
        char const* body;
        int status;
        char const* build;
    } const cases[] = {
        {R"({"runtime_build":"b12000"})", 200, "b12000"},
        {R"({"runtime_build":"b1234567890"})", 200, "b1234567890"},
        {R"({"runtime_build":"b12345678901"})", 200, "b11669"},
        {R"({"runtime_build":"B12000"})", 200, "b11669"},
        {R"({"runtime_build":"12000"})", 200, "b11669"},
        {R"({"runtime_build":""})", 200, "b11669"},
        {R"({"runtime_build":"b"})", 200, "b11669"},
        {R"({"runtime_build":"b/../x"})", 200, "b11669"},
        {R"({"runtime_build":"b12a"})", 200, "b11669"},
        {R"({"runtime_build":12000})", 200, "b11669"},
        {R"({"other":"b12000"})", 200, "b11669"},
        {R"(["b12000"])", 200, "b11669"},
        {"not json", 200, "b11669"},
        {R"({"runtime_build":"b12000"})", 404, "b12000"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.body);
        fakes::FakeFileHost service;
        service.set_version_document(test.body, test.status);
        EXPECT_EQ(wanted_runtime_build(*state(service.base())), test.build);
    }
}

TEST_F(RuntimeKeeping, TrailingSlashesOfTheServiceLeaveOneBeforeVersionJson)
{
    host.set_version_document(R"({"runtime_build":"b12000"})");
    EXPECT_EQ(wanted_runtime_build(*state(host.base() + "//")), "b12000");
    // SetUp only registers archives, so the one request on the list is the fetch of the version
    // document.
    ASSERT_EQ(host.server().requests().size(), 1u);
    EXPECT_EQ(host.server().requests().front().path, "/version.json");

    // Nothing listens on the discard port: the built-in build, without a word.
    EXPECT_EQ(wanted_runtime_build(*state("http://127.0.0.1:9")), "b11669");
}

TEST_F(RuntimeKeeping, InstallsOnlyWhatIsMissingOrOtherThanWanted)
{
    struct Case {
        char const* name;
        // Without a value there is no runtime folder at all.
        std::optional<char const*> version; // with llama-server beside it
        bool server_runs;
        bool installs;
    } const cases[] = {
        {"nothing installed", std::nullopt, false, true},
        {"the wanted build", "b12000 vulkan", false, false},
        {"the wanted build on another variant", "b12000 cpu", false, true},
        {"an older build", "b11669 vulkan", false, true},
        {"an older build under a running model", "b11669 vulkan", true, false},
    };
    host.set_version_document(R"({"runtime_build":"b12000"})");
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The data folder lasts through all the cases, so what the previous one installed has to
        // go first.
        stdfs::remove_all(data.path() / "runtime");
        if (test.version)
            installed(*test.version);
        if (test.server_runs)
            runner_running();
        // The host counts over the whole test, so each case compares with the count before it.
        auto const before = release_requests();
        auto ensured = ensure_runtime(*state());
        ASSERT_TRUE(ensured) << ensured.error().full_text();
        EXPECT_EQ(release_requests() - before, test.installs ? 1u : 0u);
        // "b12000 cpu" is the wanted build and is still replaced, because the variant differs.
        // Under a running server the old "b11669 vulkan" stays.
        EXPECT_EQ(version(), test.installs ? "b12000 vulkan" : test.version.value_or(""));
        runners::stop(*runners, RUNTIME_RUNNER);
    }
}

TEST_F(RuntimeKeeping, AVersionWithoutTheServerIsInstalledAgain)
{
    put(data.path() / "runtime" / "llama" / "VERSION", "b11669 vulkan");
    // The dead address makes b11669 the wanted build, which VERSION already names. The download
    // therefore happens only because llama-server is missing.
    ASSERT_TRUE(ensure_runtime(*state("http://127.0.0.1:9")));
    EXPECT_EQ(release_requests(), 1u);
    EXPECT_TRUE(stdfs::exists(data.path() / "runtime" / "llama" / "llama-server"));
}

TEST_F(RuntimeKeeping, AForcedInstallStopsTheServerAndForgetsItsStarts)
{
    // The wanted build is already there and its server runs. Either would keep ensure_runtime from
    // installing, yet install_llama downloads again.
    installed("b11669 vulkan");
    runner_running();
    auto local = state();
    // Fills what the install has to clear: the model being served, and the start remembered for
    // it.
    local->served = ServedModel {.file = "m.gguf"};
    local->launch_memory["m.gguf"] = LaunchAttempt {.ctx = 4096, .gpu_layers = 0};
    auto channel = make_channel<json::Value>(100);
    auto done = install_llama(*local, channel.sender);
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(release_requests(), 1u);
    EXPECT_EQ(version(), "b11669 vulkan");
    EXPECT_FALSE(runners::status(*runners, RUNTIME_RUNNER).running);
    EXPECT_FALSE(local->served);
    EXPECT_TRUE(local->launch_memory.empty());
    // Fails if the install returned with the start lock still held.
    EXPECT_TRUE(local->start_lock.try_lock());
    local->start_lock.unlock();
}

TEST_F(RuntimeKeeping, TheCheckTaskInstallsAndLogsWhatItHad)
{
    host.set_version_document(R"({"runtime_build":"b12000"})");
    // Waits for the VERSION file, since the "installing" line in the log does not show that the
    // install has finished.
    auto const log = check_until([&](std::string const&) { return version() == "b12000 vulkan"; });
    EXPECT_EQ(version(), "b12000 vulkan");
    EXPECT_NE(log.find("installing the local model runtime b12000 (had: none)"), std::string::npos) << log;
}

TEST_F(RuntimeKeeping, ACheckThatFailsIsLoggedAsAWarning)
{
    // b99 passes as a build tag, but SetUp offers no archive for it, so the failure comes from the
    // download and not from the choice of build.
    host.set_version_document(R"({"runtime_build":"b99"})");
    auto const log = check_until(
        [](std::string const& text) { return text.find("local model runtime: ") != std::string::npos; });
    // The text stops before the port, which the test does not know in advance.
    EXPECT_NE(log.find("WARN zk_core::local: local model runtime: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" answered 404 for llama-b99-bin-ubuntu-vulkan-x64.tar.gz"), std::string::npos) << log;
}

TEST(RuntimeCheckWaits, TheFirstWaitComesFromItsSettingAndNeverOverflows)
{
    using std::chrono::milliseconds;
    struct Case {
        char const* name;
        std::optional<std::string_view> setting;
        milliseconds first;
    };
    // A hundred years is about 3.16e12 ms, or 3.16e18 ns, which still fits a signed 64-bit count
    // of nanoseconds. The largest setting in the table, 2^64 - 1 ms, would not, so it is cut to
    // this.
    auto const century = std::chrono::duration_cast<milliseconds>(std::chrono::years(100));
    Case const cases[] = {
        {"unset", std::nullopt, 5s},
        {"a day", "86400000", 24h},
        {"nought", "0", 0ms},
        {"not a number", "soon", 5s},
        {"past a hundred years", "18446744073709551615", century},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const waits = runtime_check_waits(c.setting);
        EXPECT_EQ(waits.first, c.first);
        // The sleep measures it in the steady clock's own unit.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::steady_clock::duration>(waits.first).count(), 0);
        // The setting moves only the first wait; the two later ones stay the same in every case.
        EXPECT_EQ(waits.after_success, 24h);
        EXPECT_EQ(waits.after_failure, 600s);
    }
}

} // namespace
} // namespace qlm::local
