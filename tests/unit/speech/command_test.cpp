/*
 * Drives transcribe with the "command" kind through real shell commands and checks what comes
 * back. The helper run puts a command into the settings; the recording is written to a file in a
 * fresh folder, the command's standard output becomes the text and, when it fails, its standard
 * error becomes the message. Most tests point TMPDIR at a scratch directory first, so a folder
 * left behind can be found by its "qlm-stt-" prefix. The last test compares the result with a real
 * recogniser run directly.
 */
#include "core/speech/speech.hpp"

#include "core/process/process.hpp"
#include "tests/unit/speech/speech_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/text.hpp"

#include <csignal>
#include <thread>
#include <filesystem>
#include <set>

namespace qlm::speech {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

// These bytes are no audio: this kind hands them over without looking inside. They have no
// whitespace at either end, so trimming the output of a plain cat leaves them equal.
std::string const COMMAND_INPUT = "recorded bytes";

// The name matters as well as the bytes, since it becomes the file's name in the run's folder. No
// secrets and no engine are given, so a result can come only from the command.
Result<std::string> run(std::string command, HearingLimits const& limits = {}, std::string_view name = "speech.webm")
{
    config::SpeechConfig settings;
    settings.stt_kind = "command";
    settings.stt_command = std::move(command);
    return transcribe({COMMAND_INPUT, "audio/webm", name}, settings, {}, testing::no_engine(), limits);
}

// An empty set after a call means its folder was removed. This holds only if root is where TMPDIR
// pointed during the call.
std::set<std::string> run_folders(std::filesystem::path const& root)
{
    std::set<std::string> found;
    for (auto const& name : test_support::names_in(root))
        if (name.starts_with("qlm-stt-"))
            found.insert(name);
    return found;
}

TEST(SpeechCommand, TheFileIsInsertedAtEveryPlaceholderAndTheOutputTrimmed)
{
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    // Prints "path|path" with blank lines and spaces around it, so both the replacement of each
    // placeholder and the trimming show in one result. The cat to standard error shows that a
    // successful command's error output stays out of the text.
    auto const text = run("printf '\\n\\n  %s|%s \\n\\n' {file} {file}; cat {file} >&2");
    ASSERT_TRUE(text) << text.error().message();
    auto const bar = text->find('|');
    ASSERT_NE(bar, std::string::npos) << *text;
    std::filesystem::path const file = text->substr(0, bar);
    EXPECT_EQ(text->substr(bar + 1), file.string());
    // The layout is TMPDIR, then one folder for the run, then the file, so two steps up must give
    // TMPDIR itself.
    EXPECT_EQ(file.parent_path().parent_path(), temp.path());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("qlm-stt-"));
    EXPECT_EQ(file.filename(), "speech.webm");
    EXPECT_TRUE(run_folders(temp.path()).empty());

    // The recording is in the file as it came.
    auto const copied = run("cat {file}");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, COMMAND_INPUT);
}

TEST(SpeechCommand, AFailedCommandGivesItsStandardError)
{
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    // The path goes to standard output and the complaint to standard error, so the exact message
    // below also proves that standard output is not mixed in.
    auto const text = run("echo {file}; printf '\\n  it broke\\n\\n' >&2; exit 1");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "transcription command failed: it broke");
    EXPECT_TRUE(run_folders(temp.path()).empty());
    // A command that cannot be found fails the same way, through the shell.
    auto const missing = run("/nonexistent/recogniser {file}");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("transcription command failed: ")) << missing.error().message();
    EXPECT_TRUE(run_folders(temp.path()).empty());
}

// Ended: no such process, or a zombie waiting for whoever inherited it.
bool ended(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists, which a zombie still
    // does. The state letter must therefore be read too: in "123 (sleep) Z 1" it stands two
    // characters after the bracket. The last bracket is searched for because a program's name may
    // itself contain one.
    auto const stat = test_support::get(fmt::format("/proc/{}/stat", pid));
    auto const close = stat.rfind(')');
    return ::kill(pid, 0) != 0 || stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Waits at most 1000 times 5 ms, about 5 seconds of sleep, then asks once more for the answer.
bool gone(pid_t pid)
{
    // A KILL takes effect when the process next runs, so its end is awaited (bounded).
    for (int i = 0; i < 1000 && !ended(pid); ++i)
        std::this_thread::sleep_for(5ms);
    return ended(pid);
}

TEST(SpeechCommand, ACommandPastItsLimitIsEndedWithItsChildren)
{
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    // The marks lie outside the run's folder, so they can still be read after that folder is
    // removed.
    auto const marks = temp.path() / "marks";
    std::filesystem::create_directory(marks);
    // The child ignores TERM, so only the KILL after the grace ends it.
    auto const command = fmt::format(
        "echo {{file}} > {0}/file; (trap '' TERM; exec sleep 600) & echo $! > {0}/child; wait", marks.string());
    // The shell waits for a child that sleeps 600 seconds, so the 3 second limit is sure to pass.
    // An ignored TERM stays ignored across exec, and exec also makes the recorded number that of
    // sleep itself.
    auto const text = run(command, {.command = 3s, .engine = 1s, .command_grace = 100ms});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "deadline has elapsed");
    auto const child = test_support::get(marks / "child");
    ASSERT_FALSE(child.empty());
    // The child belongs to the shell and not to this test, so it cannot be waited for here and is
    // polled instead.
    EXPECT_TRUE(gone(static_cast<pid_t>(std::stoi(child))));
    auto const file = test_support::get(marks / "file");
    ASSERT_FALSE(file.empty());
    // echo ended the path with a newline, which has to be cut off or the path would name nothing
    // and the check would pass for the wrong reason.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file.substr(0, file.find('\n'))).parent_path()));
    EXPECT_TRUE(run_folders(temp.path()).empty());
}

TEST(SpeechCommand, AShellWordyTemporaryFolderIsNotUsed)
{
    TempDir temp;
    auto const wordy = temp.path() / "a b'c";
    std::filesystem::create_directory(wordy);
    // Prints how many arguments arrived and the first one. A path split at its space would give a
    // count other than 1.
    test_support::put(temp.path() / "count.sh", "echo $# \"$1\"\n");
    ScopedEnv tmpdir("TMPDIR", wordy.c_str());
    auto const text = run(fmt::format("sh {} {{file}}", (temp.path() / "count.sh").string()));
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(text->starts_with("1 /tmp/qlm-stt-")) << *text;
    // Dropping the two characters "1 " leaves the path. Only this one folder is checked, because
    // /tmp is shared with other programs.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(text->substr(2)).parent_path()));
    EXPECT_TRUE(test_support::names_in(wordy).empty());
}

TEST(SpeechCommand, AFileNameTheShellWouldReadIsRefused)
{
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    // Unlike an unsuitable temporary folder, which is replaced by /tmp, an unsuitable name makes
    // the call fail. The list covers word splitting, command substitution, paths leading out of or
    // below the folder, and names that are no file.
    for (auto const* name : {"a b.wav", "$(id).wav", "../speech.wav", "x/y.wav", "", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(run("echo {file}", {}, name));
    }
    EXPECT_TRUE(run_folders(temp.path()).empty());
}

ProcessOptions program(std::string name, std::vector<std::string> args)
{
    ProcessOptions options;
    options.program = std::move(name);
    options.args = std::move(args);
    return options;
}

TEST(SpeechCommand, ARealRecogniserHearsWhatItHearsOnItsOwn)
{
    TempDir temp;
    ASSERT_TRUE(testing::spoken_fixtures(temp.path(), "hello world this is a test"));
    auto const recording = test_support::get(temp.path() / "said-16k.wav");
    auto recogniser
        = program("pocketsphinx_continuous", {"-infile", (temp.path() / "said-16k.wav").string(), "-logfn", "/dev/null"});
    // The recogniser's own answer is the yardstick, so the test does not depend on how well it
    // understands the words.
    auto const own = Process::run(recogniser, {.time_limit = 120s});
    ASSERT_TRUE(own && own->status.success());
    config::SpeechConfig settings;
    settings.stt_kind = "command";
    settings.stt_command = "pocketsphinx_continuous -infile {file} -logfn /dev/null";
    auto const text = transcribe({recording, "audio/wav", "speech.wav"}, settings, {}, testing::no_engine());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_FALSE(text->empty());
    // transcribe trims its text, so the direct output needs the same trimming before the two can
    // be equal.
    EXPECT_EQ(*text, std::string(text::trim(own->stdout_bytes)));
}

} // namespace
} // namespace qlm::speech
