/*
 * Checks how the engine's Python environment is built with uv, how uv's output becomes progress,
 * and how an NVIDIA card is detected, with scripts standing in for the real tools. The first tests
 * call helpers directly and compare labels, sizes, byte counts and relayed events. The
 * EngineInstall fixture puts a shell script where the installer looks for uv; it appends its
 * arguments to a log and writes a fake python. Tests then compare the logged runs, the files under
 * the runtime folder and the events in the channel. SetUp places the script before each test body,
 * and tests that need uv absent remove it again.
 */
#include "core/runtime/runtime.hpp"

#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"

#include "tests/support/archives.hpp"
#include "tests/support/event_texts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <thread>

// The engine install with a fake uv (a script that logs its arguments and prints uv's download
// lines) and a fake nvidia-smi.
namespace qlm::runtime {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::lines_of;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;

// Mode 0755 sets the execute bit, without which the file could not be started as a program. The
// first line names /bin/sh by its full path, so a script still starts when PATH has been replaced.
void script(stdfs::path const& path, std::string const& body)
{
    put(path, "#!/bin/sh\n" + body);
    stdfs::permissions(path, stdfs::perms(0755));
}

TEST(EngineParts, EachKeyNamedToThePerson)
{
    struct Case {
        char const* key;
        char const* label;
    };
    // Only the exact known keys get a label. Another case, a leading space, an empty key or an
    // unknown one such as "vision" comes back unchanged, so the person sees the key itself.
    for (auto c : {Case {"base", "core"}, Case {"media", "images, video and music"},
             Case {"hearing", "hearing (speech to text)"}, Case {"speaking", "speaking (text to speech)"},
             Case {"training", "training"}, Case {"Base", "Base"}, Case {" base", " base"}, Case {"", ""},
             Case {"vision", "vision"}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(engine_part_label(c.key), c.label);
    }
}

TEST(EngineProgress, ReadsUvsDownloadLines)
{
    // A nullopt means that no entry is made for torch, which differs from an entry of zero. Units
    // are binary and the result is a whole number of bytes: 2.3 x 1073741824 = 2469606195.2 is
    // recorded as 2469606195. A space before the unit is accepted, as in "12 B", but a number
    // without a unit, the decimal "GB" and empty brackets record nothing.
    struct Case {
        char const* line;
        std::optional<std::uint64_t> bytes; // recorded for "torch"
    } const cases[] = {
        {"Downloading torch (2.3GiB)", 2469606195u},
        {"Downloading torch (1.5MiB)", 1572864u},
        {"Downloading torch (20KiB)", 20480u},
        {"Downloading torch (5B)", 5u},
        {"Downloading torch (12 B)", 12u},
        {"Downloading torch (512)", std::nullopt},
        {"Downloading torch (3 GB)", std::nullopt},
        {"Downloading torch ()", std::nullopt},
        {"Downloading torch", std::nullopt},
        {"Downloaded torch", std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        // A new tracker per line keeps a size recorded by an earlier case from passing for this
        // one's.
        InstallTracker tracker;
        parse_download_line(tracker, test.line);
        auto found = tracker.sizes.find("torch");
        EXPECT_EQ(found == tracker.sizes.end() ? std::nullopt : std::optional(found->second), test.bytes);
    }
}

TEST(EngineProgress, APackageCountsOnceFetched)
{
    InstallTracker tracker;
    // numpy is announced twice and the later size replaces the earlier one, so it counts 2 MiB and
    // not 3. scipy is fetched without an announced size and adds nothing to either sum. That gives
    // 2 MiB completed, 2 GiB + 2 MiB in total, and torch as the one package left.
    for (auto const* line : {"Downloading torch (2GiB)", "Downloading numpy (1MiB)", "Downloaded scipy",
             "Downloading numpy (2MiB)", "Downloaded numpy"})
        parse_download_line(tracker, line);
    EXPECT_EQ(install_progress(tracker),
        (InstallProgress {.completed = 2u << 20, .total = (2ull << 30) + (2u << 20), .left = 1}));
    parse_download_line(tracker, "Downloaded torch");
    EXPECT_EQ(install_progress(tracker).left, 0u);
    EXPECT_EQ(install_progress(tracker).completed, install_progress(tracker).total);
}

TEST(EngineProgress, ReceivedBytesLeaveOutLoopback)
{
    // The layout is that of Linux's /proc/net/dev: two header lines, then one line per interface
    // with the received bytes first after the colon. The sum is 1000 + 24 = 1024: lo is left out,
    // the plus sign is accepted, and the line without a colon is skipped.
    auto const dev = "Inter-|   Receive                            |  Transmit\n"
                     " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                     "    lo: 9999 10 0 0 0 0 0 0 9999\n"
                     "  eth0: 1000 5 0 0 0 0 0 0 300\n"
                     " wlan0: +24 1 0 0 0 0 0 0 0\n"
                     "broken line\n";
    EXPECT_EQ(net_received_bytes_of(dev), 1024u);
    EXPECT_EQ(net_received_bytes_of(""), 0u);
}

TEST(EngineProgress, TheRelayMovesCompletedIntoTheWhole)
{
    auto inner = make_channel<json::Value>(10);
    auto outer = make_channel<json::Value>(10);
    ASSERT_TRUE(inner.sender.send(json::Object {{"completed", 5u}, {"status", "Copying"}, {"total", 10u}}));
    ASSERT_TRUE(inner.sender.send(json::Object {{"status", "Checking"}}));
    // The relay is called on this same thread, so its input is queued and closed beforehand; the
    // close tells it that no more events will come.
    inner.sender.close();
    // 100 is the amount already completed and 1000 the size of the whole, so 5 becomes 100 + 5 =
    // 105 and the inner total of 10 gives way to 1000. An event without these numbers passes
    // through unchanged.
    relay_progress(std::move(inner.receiver), outer.sender, 100, 1000);
    EXPECT_EQ(test_support::event_texts(outer.receiver),
        (std::vector<std::string> {
            R"({"completed":105,"status":"Copying","total":1000})", R"({"status":"Checking"})"}));
}

TEST(EngineProgress, AnNvidiaCardIsWhatNvidiaSmiFinds)
{
    TempDir bin;
    // PATH holds just this empty folder, so an nvidia-smi belonging to the computer that runs the
    // test is not found. The fake one written below manages with this PATH because it uses shell
    // built-ins only.
    ScopedEnv path("PATH", bin.path().c_str());
    TempDir data;
    put(data.path() / "runtime" / "engine" / "VERSION", "torch 2.5.1+cu124 cuda");
    EXPECT_FALSE(has_nvidia_gpu());
    // Without a card the answer is false, even though VERSION records a cuda build.
    EXPECT_FALSE(engine_variant(data.path()));
    script(bin.path() / "nvidia-smi", "[ \"$1\" = -L ] && echo 'GPU 0: Test'\n");
    EXPECT_TRUE(has_nvidia_gpu());
    EXPECT_TRUE(engine_variant(data.path()));
    // A recorded processor build is kept although a card is present. An empty VERSION records no
    // build, so there the card decides.
    put(data.path() / "runtime" / "engine" / "VERSION", "torch 2.5.1+cpu cpu");
    EXPECT_FALSE(engine_variant(data.path()));
    put(data.path() / "runtime" / "engine" / "VERSION", "");
    EXPECT_TRUE(engine_variant(data.path()));
}

class EngineInstall : public ::testing::Test {
protected:
    void SetUp() override { script(uv(), fake_uv()); }

    // Logs "<UV_NO_PROGRESS><PIP_DISABLE_PIP_VERSION_CHECK> <arguments>" per run; "venv" makes the
    // environment's python, whose probe answers a processor build; "pip" prints uv's lines.
    std::string fake_uv() const
    {
        // The two variables are echoed without a space, so a run with both set to 1 begins with
        // "11". In "venv --python 3.12 <engine>" the environment's folder is the fourth argument,
        // hence $4. The doubled backslashes leave one for the shell's printf to turn into a line
        // break. The fake python answers with blanks around its text, and VERSION is expected
        // without them.
        return "echo \"$UV_NO_PROGRESS$PIP_DISABLE_PIP_VERSION_CHECK $*\" >> '" + runs_log.string()
            + "'\n"
              "case \"$1\" in\n"
              "venv) mkdir -p \"$4/bin\"; printf '#!/bin/sh\\necho \" torch 2.5.1+cpu cpu \"\\n' > "
              "\"$4/bin/python\";"
              " chmod +x \"$4/bin/python\";;\n"
              "pip) echo 'Downloading torch (2.3GiB)' >&2; echo 'Downloaded torch' >&2;;\n"
              "esac\n";
    }

    stdfs::path runtime() const { return data.path() / "runtime"; }
    stdfs::path uv() const { return runtime() / "uv" / "uv"; }
    std::vector<std::string> runs() const { return lines_of(get(runs_log)); }
    std::string engine() const { return (runtime() / "engine").string(); }
    std::string python() const { return (runtime() / "engine" / "bin" / "python").string(); }

    TempDir data;
    TempDir scratch;
    // This is built from scratch and must stay declared after it, because members are initialised
    // in the order of their declaration.
    stdfs::path runs_log = scratch.path() / "runs.log";
    // Where a test reads the events only after the install has returned, the channel has to hold
    // all events of that run.
    BoundedChannel<json::Value> channel = make_channel<json::Value>(10'000);
};

TEST_F(EngineInstall, OnlineBuildsTheEnvironmentThenEachPart)
{
    auto const torch_index = base_address(Base::Torch);
    // "bogus" is not a known part: it gets no pip run and no line in PARTS. The base part is
    // installed without being asked for, ahead of training, which has a run of its own.
    auto installed = install_engine_from_wheels(
        {.data_root = data.path(), .folder = {}, .parts = {"training", "bogus"}}, channel.sender);
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(runs(),
        (std::vector<std::string> {
            "11 python install 3.12",
            "11 venv --python 3.12 " + engine(),
            "11 pip install --python " + python() + " --index " + torch_index
                + " torch transformers numpy safetensors sentencepiece protobuf huggingface_hub",
            "11 pip install --python " + python() + " peft trl datasets accelerate gguf sentencepiece",
        }));
    EXPECT_EQ(get(runtime() / "engine" / "PARTS"), "base\ntraining");
    EXPECT_EQ(get(runtime() / "engine" / "VERSION"), "torch 2.5.1+cpu cpu");
    EXPECT_EQ(get(runtime() / "engine" / "RECIPE"), "2");
    EXPECT_FALSE(stdfs::exists(runtime() / "engine.installing"));
    // A finished install leaves no entry in the downloads list, while a failed uv run leaves one
    // in the state "failed".
    EXPECT_FALSE(downloads::get("install:core"));
    auto const all = test_support::event_texts(channel.receiver);
    // Timed progress events can fall between the others, so single events are looked up instead of
    // comparing the whole list.
    auto const has
        = [&](std::string const& event) { return std::find(all.begin(), all.end(), event) != all.end(); };
    // The x in the raw string's delimiter is needed because the text itself contains a closing
    // bracket followed by a quote, which would end a plain raw string early.
    EXPECT_TRUE(has(R"x({"status":"core: Downloading torch (2.3GiB)"})x"));
    EXPECT_TRUE(
        has(R"x({"status":"Installing the training part of the engine (one time; a large download)"})x"));
    EXPECT_EQ(all.back(), R"({"done":true,"status":"Engine ready"})");

    // Again, upgrading on a computer with an NVIDIA card.
    stdfs::remove(runs_log);
    // No parts are named, yet training is upgraded too, since PARTS still lists it from the first
    // install. The environment exists already, so neither "python install" nor "venv" runs again.
    // With gpu set, torch is reinstalled over the recorded processor build without the extra
    // index, and bitsandbytes joins the training packages.
    ASSERT_TRUE(install_engine_from_wheels(
        {.data_root = data.path(), .folder = {}, .parts = {}, .gpu = true, .upgrade = true}, channel.sender));
    EXPECT_EQ(runs(),
        (std::vector<std::string> {
            "11 pip install --python " + python()
                + " --reinstall-package torch torch transformers numpy safetensors sentencepiece protobuf "
                  "huggingface_hub",
            "11 pip install --python " + python()
                + " --upgrade bitsandbytes peft trl datasets accelerate gguf sentencepiece",
        }));
    EXPECT_EQ(get(runtime() / "engine" / "PARTS"), "base\ntraining");
}

TEST_F(EngineInstall, FromAFolderEverythingComesFromIt)
{
    // With the uv from SetUp gone, the install has to take it from the wheel in the folder. The
    // wheel's uv is the same logging script, so the runs can still be compared.
    stdfs::remove_all(runtime() / "uv");
    auto const packages = scratch.path() / "packages";
    stdfs::create_directories(packages);
    test_support::write_zip(packages / "uv-0.13.8-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
        {{.path = "uv-0.13.8.data/scripts/uv", .data = "#!/bin/sh\n" + fake_uv()},
            {.path = "uv-0.13.8.data/scripts/uvx", .data = "#!/bin/sh\n"}});
    // The archive holds python/bin/python3 and is unpacked into runtime/python, which is why the
    // expected path below has "python" twice. The file's content does not matter, as the fake uv
    // only logs its path.
    auto const tree = scratch.path() / "cpython";
    script(tree / "python" / "bin" / "python3", "");
    test_support::write_tar(
        packages / "cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz", tree);
    put(packages / "torch-2.5.1-cp312-none-linux_x86_64.whl", "");

    auto installed = install_engine_from_wheels(
        {.data_root = data.path(), .folder = packages, .parts = {}}, channel.sender);
    ASSERT_TRUE(installed) << installed.error().full_text();
    auto const standalone = runtime() / "python" / "python" / "bin" / "python3";
    // There is no "python install" run, because the interpreter comes from the archive. --no-index
    // with --find-links makes pip look in the folder alone instead of a package index.
    EXPECT_EQ(runs(),
        (std::vector<std::string> {
            "11 venv --python " + standalone.string() + " " + engine(),
            "11 pip install --python " + python() + " --no-index --find-links " + packages.string()
                + " torch transformers numpy safetensors sentencepiece protobuf huggingface_hub",
        }));
    EXPECT_EQ(get(runtime() / "uv" / "VERSION"), "0.13.8");
    EXPECT_EQ(get(runtime() / "engine" / "PARTS"), "base");
}

TEST_F(EngineInstall, AFolderWithoutUvOrPackagesIsRefused)
{
    stdfs::remove_all(runtime() / "uv");
    auto const packages = scratch.path() / "packages";
    put(packages / "torch-2.5.1-cp312-none-linux_x86_64.whl", "");
    // The folder does hold a wheel, so the missing uv is the only reason left for the refusal.
    auto no_uv = install_engine_from_wheels(
        {.data_root = data.path(), .folder = packages, .parts = {}}, channel.sender);
    ASSERT_FALSE(no_uv);
    EXPECT_EQ(no_uv.error().message(),
        "uv is not installed here and the folder has no uv package for this computer.");

    // Now the other way round: uv is back and the folder still exists, but holds no wheel.
    script(uv(), fake_uv());
    stdfs::remove(packages / "torch-2.5.1-cp312-none-linux_x86_64.whl");
    auto no_packages = install_engine_from_wheels(
        {.data_root = data.path(), .folder = packages, .parts = {}}, channel.sender);
    ASSERT_FALSE(no_packages);
    EXPECT_EQ(no_packages.error().message(), "That folder holds no engine packages (.whl files).");
}

TEST_F(EngineInstall, AFailingUvRunCarriesItsLast40Lines)
{
    script(uv(), "i=1; while [ $i -le 41 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3\n");
    auto failed = run_uv(uv(), {"pip", "install"}, runtime(), "core", channel.sender);
    ASSERT_FALSE(failed);
    std::string expected = "core install failed:";
    for (int i = 2; i <= 41; ++i)
        expected += "\nline " + std::to_string(i);
    EXPECT_EQ(failed.error().message(), expected);
    // The list entry keeps a short, fixed error text, while the returned error carries uv's own
    // lines.
    auto entry = downloads::get("install:core");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.state, "failed");
    EXPECT_EQ(entry->progress.error, "the install stopped with an error");
    EXPECT_EQ(entry->progress.label, "Installing core");
    EXPECT_TRUE(entry->progress.approx);

    // The message ends with a reason that comes from outside this test, so only its beginning is
    // compared.
    auto missing = run_uv(scratch.path() / "no-uv", {}, runtime(), "core", channel.sender);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with(
        "could not start " + (scratch.path() / "no-uv").string() + ": "))
        << missing.error().message();
}

TEST_F(EngineInstall, EachLineAndEachTickBecomeAStatus)
{
    // The script goes on from each step once the test has seen the status it waits for.
    auto const go = scratch.path() / "go";
    std::string const long_line(300, 'x');
    // wait_for 1 polls for the file go1, and so on. This holds uv in a known state, with one
    // package announced, then two, then both fetched, long enough for a timed status to appear;
    // without the pauses the script could end before any tick.
    script(uv(),
        "wait_for() { while [ ! -e '" + go.string() + "'$1 ]; do sleep 0.01; done; }\n"
        "echo '   ' >&2\necho '" + long_line + "' >&2\n"
        "echo 'Downloading a (1KiB)' >&2\nwait_for 1\n"
        "echo 'Downloading b (1KiB)' >&2\nwait_for 2\n"
        "echo 'Downloaded a' >&2\necho 'Downloaded b' >&2\nwait_for 3\n");
    // run_uv returns only when the script has ended, and the script waits for files that the test
    // creates, so the two must run on separate threads.
    std::jthread run([&] { EXPECT_TRUE(run_uv(uv(), {"pip"}, runtime(), "core", channel.sender)); });
    std::vector<json::Value> events;
    // Keeps the events it passes for the checks at the end and stops at the wanted one. If none
    // arrives for 60 seconds it gives up with false, so a missing status fails the test.
    auto const wait_for_status = [&](std::string const& wanted) {
        while (auto event = channel.receiver.recv_for(std::chrono::seconds(60))) {
            events.push_back(*event);
            if ((*event)["status"].as_string() == std::string_view(wanted))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for_status("core: fetching 1 package"));
    put(scratch.path() / "go1", "");
    ASSERT_TRUE(wait_for_status("core: fetching 2 packages"));
    put(scratch.path() / "go2", "");
    ASSERT_TRUE(wait_for_status("core: putting the packages in place"));
    put(scratch.path() / "go3", "");
    run.join();

    // The blank line gave nothing; the long one its first 110 characters.
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[0], json::Value(json::Object {{"status", "core: " + long_line.substr(0, 110)}}));
    EXPECT_EQ(events[1], json::Value(json::Object {{"status", "core: Downloading a (1KiB)"}}));
    // Ticks carry what was announced; none comes while nothing is (total 0).
    for (auto const& event : events) {
        if (!event.find("total"))
            continue;
        // The total is 1024 while only a is announced and 2048 once b is. It stays 2048 while the
        // packages are put in place, because fetched packages still count.
        bool const one = event["status"].as_string() == std::string_view("core: fetching 1 package");
        EXPECT_EQ(event["total"].u64(), one ? 1024U : 2048U);
        EXPECT_TRUE(event["approx"].bool_value());
    }
}

} // namespace
} // namespace qlm::runtime
