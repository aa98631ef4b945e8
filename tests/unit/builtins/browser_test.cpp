/*
 * Runs the browser tools against small shell scripts in place of a real browser, so the tests see
 * the exact arguments passed and choose what comes back. The first and last tests lay out folders
 * on PATH and check how a browser is found, or what is said when there is none. The tests between
 * share a fixture: a test installs a stub, sends a tool call through run_builtin, then reads the
 * arguments the stub wrote down, the stored files and the temporary folder. The environment, and
 * in the first test the current folder, belong to the whole process, so each change is scoped or
 * undone.
 */
#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::lines_of;
using test_support::put;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char FLATPAK_CHROMIUM[] = "/var/lib/flatpak/exports/bin/org.chromium.Chromium";

// The file has to exist before chmod can mark it executable, so the order matters. Callers pass
// paths in folders they have not made, such as `a / "google-chrome"`, and rely on `put` to create
// them.
void program(stdfs::path const& path, std::string const& script = "#!/bin/sh\n")
{
    put(path, script);
    ::chmod(path.c_str(), 0755);
}

// Each case sets PATH afresh over one shared folder tree. With PATH `a:b`, where a holds
// google-chrome and b holds chromium, the answer is b/chromium: a name is tried in every folder
// before the next name gets its turn.
TEST(FindBrowser, TakesZkChromeThenTheFirstNameOnThePath)
{
    TempDir dir;
    auto const a = dir.path() / "a";
    auto const b = dir.path() / "b";
    program(a / "google-chrome");
    program(b / "chromium");
    program(dir.path() / "c" / "real");
    // A folder, not a file, with a name that is searched for. A lookup that asked merely whether
    // the path exists would stop here.
    stdfs::create_directories(dir.path() / "d" / "chromium");
    stdfs::create_directories(dir.path() / "e");
    // Both links sit in one folder. `chromium` ranks ahead of `google-chrome` in the first case,
    // but here it points at nothing, so the search has to pass it over and settle on
    // `chromium-browser`, whose target exists.
    stdfs::create_symlink(dir.path() / "c" / "real", dir.path() / "e" / "chromium-browser");
    stdfs::create_symlink(dir.path() / "c" / "gone", dir.path() / "e" / "chromium");
    program(dir.path() / "here" / "brave-browser");
    auto const cwd = stdfs::current_path();
    // Makes the relative result `brave-browser` reachable for the cases with an empty PATH piece
    // or no PATH. The old folder is kept in `cwd`, since this change affects the whole process.
    stdfs::current_path(dir.path() / "here");

    // The Flatpak launcher is a fixed path outside PATH and is found when nothing on PATH fits.
    // The expected value therefore depends on the computer that runs the test.
    auto const none
        = stdfs::exists(FLATPAK_CHROMIUM) ? std::optional<stdfs::path>(FLATPAK_CHROMIUM) : std::nullopt;
    struct Case {
        char const* name;
        // No value means PATH is unset, which differs from an empty string. In `found`, no value
        // means that no browser turned up.
        std::optional<std::string> path_variable;
        std::optional<stdfs::path> found;
    };
    Case const cases[] = {
        {"an earlier name wins over an earlier folder", a.string() + ":" + b.string(), b / "chromium"},
        {"a folder of the name does not count", (dir.path() / "d").string() + ":" + a.string(),
            a / "google-chrome"},
        {"a link counts, a dangling one does not", (dir.path() / "e").string(),
            dir.path() / "e" / "chromium-browser"},
        {"an empty piece is the current folder", (dir.path() / "d").string() + "::", "brave-browser"},
        {"no PATH is the current folder", std::nullopt, "brave-browser"},
        {"nothing found", (dir.path() / "d").string(), none},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv chrome("ZK_CHROME", nullptr);
        ScopedEnv path("PATH", c.path_variable ? c.path_variable->c_str() : nullptr);
        EXPECT_EQ(find_browser(), c.found);
    }
    {
        // A path given in ZK_CHROME comes back as it stands, with no check that the file exists. A
        // wrong path shows up later, when the program is started.
        ScopedEnv chrome("ZK_CHROME", "/no/such/chrome");
        EXPECT_EQ(find_browser(), stdfs::path("/no/such/chrome"));
        // The byte \xff cannot occur in UTF-8, and such a value is passed over in favour of PATH.
        // This override sits on top of the one above; the two are undone in reverse order at the
        // end of the block.
        ScopedEnv invalid("ZK_CHROME", "/no/\xff");
        ScopedEnv path("PATH", a.string().c_str());
        EXPECT_EQ(find_browser(), a / "google-chrome");
    }
    // A failed EXPECT does not leave the test, so this still runs after one. It has to come before
    // `dir` goes out of scope, while the process is still standing inside that folder.
    stdfs::current_path(cwd);
}

// The browser tools with ZK_CHROME pointing at stub programs that write down how they were run.
class BrowserStub : public testing::Test {
protected:
    void SetUp() override
    {
        // TMPDIR points into the test's own folder, so whatever a tool leaves in its temporary
        // space can be listed by `leftovers` without seeing other programs' files.
        stdfs::create_directories(m_dir.path() / "tmp");
        m_tmp.emplace("TMPDIR", (m_dir.path() / "tmp").c_str());
        context.account_dir = m_dir.path() / "account";
        stdfs::create_directories(context.account_dir);
        context.store = QLM_MUST(store::open(context.account_dir / "koltrane.db", "node-a"));
        // A screenshot is filed under a chat, and the tool refuses one the store does not know.
        // This row makes `chat-1` known; its files folder is not created here.
        records::SessionRow const chat {"chat-1", "ada", std::nullopt, "Chat", "p", "m",
            "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00", "node-a"};
        QLM_MUST(store::apply_sync_batch(*context.store, std::span(&chat, 1), {}, {}));
    }

    // A stub that keeps its arguments one a line, then runs `body`.
    void use_stub(std::string const& body)
    {
        // The argument list is written with `>`, so each run replaces the one before and `args`
        // describes the latest run. One argument a line keeps an address with a space in one
        // piece, but an argument holding a line break would be split.
        auto const stub = m_dir.path() / "stub";
        program(stub,
            "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > "
                + (m_dir.path() / "args").string() + "\n" + body);
        // `emplace` destroys the earlier override before it builds the new one, so a test can
        // switch stubs midway without two overrides being alive at once.
        m_chrome.emplace("ZK_CHROME", stub.c_str());
    }
    std::vector<std::string> args() const { return lines_of(get(m_dir.path() / "args")); }
    std::string shot_path() const
    {
        for (auto const& arg : args()) {
            // The prefix `--screenshot=` is 13 characters long, which is where the path begins.
            // Without such an argument the result is an empty string.
            if (arg.starts_with("--screenshot="))
                return arg.substr(13);
        }
        return {};
    }
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (auto const& entry : stdfs::directory_iterator(m_dir.path() / "tmp"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    Result<Output> call(std::string_view tool, json::Object input)
    {
        return run_builtin(&context, {}, "browser", tool, json::Value(std::move(input)));
    }

    // Members are destroyed in reverse order, so the folder declared first goes last, after the
    // store in `context` and both environment overrides have gone.
    TempDir m_dir;
    std::optional<ScopedEnv> m_tmp;
    std::optional<ScopedEnv> m_chrome;
    BuiltinContext context;
};

// The switches before the tool's own: the sandbox is off only where Chromium cannot start it,
// and every connection, loopback ones too, goes through the node's gate.
void expect_common_switches(std::vector<std::string> const& args)
{
    // A failed ASSERT here returns from this helper but not from the test that called it. Callers
    // that index into the list from its end need a length check of their own.
    ASSERT_GE(args.size(), 3U);
    EXPECT_EQ(args[0], "--headless=new");
    EXPECT_EQ(args[1], "--disable-gpu");
    bool const no_sandbox = std::ranges::find(args, "--no-sandbox") != args.end();
    std::ifstream namespaces("/proc/sys/user/max_user_namespaces");
    // Where the file cannot be opened the read leaves -1 in place, and the sandbox is then
    // expected to be on unless the process runs as root. A limit of 0 means that no user namespace
    // can be made.
    long most = -1;
    namespaces >> most;
    EXPECT_EQ(no_sandbox, ::geteuid() == 0 || most == 0);
    // The port differs from run to run, so just the start of the switch is compared. Chromium
    // skips a proxy for loopback addresses by default; `<-loopback>` takes that exception away,
    // and the WebRTC switch stops UDP that would go around the proxy.
    auto const proxy = std::ranges::find_if(
        args, [](auto const& arg) { return arg.starts_with("--proxy-server=socks5://127.0.0.1:"); });
    ASSERT_NE(proxy, args.end());
    EXPECT_NE(std::ranges::find(args, "--proxy-bypass-list=<-loopback>"), args.end());
    EXPECT_NE(std::ranges::find(args, "--webrtc-ip-handling-policy=disable_non_proxied_udp"), args.end());
    EXPECT_NE(std::ranges::find(args, "--virtual-time-budget=8000"), args.end());
}

TEST_F(BrowserStub, AScreenshotIsStoredUnderANameOfItsOwnAndItsFolderGoes)
{
    // The stub finds its target path in the arguments, records the mode of the folder around it,
    // writes the image, then complains on stderr and exits with 3. The call must still succeed: an
    // image in place counts for more than the exit code.
    use_stub(
        "shot=''\nfor arg in \"$@\"; do case \"$arg\" in --screenshot=*) shot=${arg#--screenshot=};; esac; "
        "done\nstat -c %a \"$(dirname \"$shot\")\" > "
        + (m_dir.path() / "mode").string() + "\nprintf 'PNG bytes' > \"$shot\"\necho chatter >&2\nexit 3\n");
    auto first
        = call("screenshot", {{"url", "https://example.com/a b"}, {"width", 0}, {"session_id", "chat-1"}});
    ASSERT_TRUE(first) << first.error().message();
    auto const list = args();
    expect_common_switches(list);
    ASSERT_GE(list.size(), 5U);
    // The address comes after `--`, which ends the switches, and stays one argument in spite of
    // its space. Width 0 is a valid whole number and is passed on; the missing height becomes 900.
    EXPECT_THAT(std::vector<std::string>(list.end() - 5, list.end()),
        ElementsAre("--hide-scrollbars", "--window-size=0,900", "--screenshot=" + shot_path(), "--",
            "https://example.com/a b"));
    EXPECT_TRUE(stdfs::path(shot_path()).filename() == "shot.png");
    EXPECT_TRUE(stdfs::path(shot_path()).parent_path().filename().string().starts_with("qlm-shot-"));
    EXPECT_EQ(get(m_dir.path() / "mode"), "700\n");
    EXPECT_TRUE(leftovers().empty());

    // A negative width is not accepted as a whole number, so the default of 1280 takes its place.
    auto second
        = call("screenshot", {{"url", "https://example.com/"}, {"width", -1}, {"session_id", "chat-1"}});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_THAT(args(), ::testing::Contains("--window-size=1280,900"));
    EXPECT_NE(first->text, second->text) << "a later shot replaced an earlier one";
    auto const files = test_support::names_in(context.account_dir / "sessions" / "chat-1" / "files");
    EXPECT_EQ(files.size(), 2U);
    for (auto const& name : files)
        EXPECT_EQ(get(context.account_dir / "sessions" / "chat-1" / "files" / name), "PNG bytes");

    // The image is taken, then dropped for want of a chat.
    auto no_chat = call("screenshot", {{"url", "https://example.com/"}});
    ASSERT_FALSE(no_chat);
    EXPECT_EQ(no_chat.error().message(), "internal: no session for the screenshot");
    EXPECT_TRUE(leftovers().empty());

    // Nor is it kept for a chat that has gone: no folder of it is made again.
    QLM_MUST(store::delete_session(*context.store, "chat-1"));
    // With the folder removed, the check below can tell whether the refused call made it again.
    stdfs::remove_all(context.account_dir / "sessions");
    auto gone = call("screenshot", {{"url", "https://example.com/"}, {"session_id", "chat-1"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no such session");
    EXPECT_FALSE(stdfs::exists(context.account_dir / "sessions"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(BrowserStub, ABrowserThatWritesNoImageHangsOrIsMissingFails)
{
    // This stub exits with 0 but writes no file, so success has to be judged by the image, and the
    // error names the file that was expected.
    use_stub("echo no picture today\n");
    auto none = call("screenshot", {{"url", "https://example.com/"}, {"session_id", "chat-1"}});
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message(), HasSubstr("shot.png"));
    EXPECT_TRUE(leftovers().empty()) << "the folder of a failed shot stayed";
    EXPECT_FALSE(stdfs::exists(context.account_dir / "sessions"));

    context.process_timeout = std::chrono::seconds(1);
    auto const fifo = m_dir.path() / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for reading waits for a writer, so `cat` hangs with no sleep to tune. `exec`
    // makes it take over the shell's process, leaving no second process behind.
    use_stub("exec cat " + fifo.string() + "\n");
    for (auto const& tool : {"screenshot", "read_page"}) {
        SCOPED_TRACE(tool);
        auto hung = call(tool, {{"url", "https://example.com/"}, {"session_id", "chat-1"}});
        ASSERT_FALSE(hung);
        EXPECT_EQ(hung.error().message(), "command timed out after 1 s");
        // This open waits until the fifo has a reader, which is the stub's `cat`. Closing the
        // writer gives `cat` its end of file, so it exits before the next tool uses the same fifo.
        int const writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ::close(writer);
    }
    EXPECT_TRUE(leftovers().empty());

    auto const missing = (m_dir.path() / "missing").string();
    m_chrome.emplace("ZK_CHROME", missing.c_str());
    for (auto const& tool : {"screenshot", "read_page"}) {
        SCOPED_TRACE(tool);
        auto failed = call(tool, {{"url", "https://example.com/"}, {"session_id", "chat-1"}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "failed to start '" + missing + "': No such file or directory");
    }
}

TEST_F(BrowserStub, ReadPageTurnsWhatTheBrowserPrintedIntoText)
{
    use_stub("printf '<html><P>One</P><p>Two &amp; more</p></html>'\necho 'a warning' >&2\n");
    auto read = call("read_page", {{"url", "http://example.com/"}});
    ASSERT_TRUE(read) << read.error().message();
    // Upper-case tags count like lower-case ones, each paragraph gets its own line, and `&amp;` is
    // decoded. What the browser wrote to stderr and its exit code follow the page text.
    EXPECT_EQ(read->text, "One\nTwo & more\n\n[stderr]\na warning\n\n[exit 0]");
    auto const list = args();
    expect_common_switches(list);
    EXPECT_THAT(std::vector<std::string>(list.end() - 3, list.end()),
        ElementsAre("--dump-dom", "--", "http://example.com/"));

    // Six characters are `One`, the line break and `Tw`. The limit covers the whole answer, so the
    // stderr and exit parts fall away too.
    auto cut = call("read_page", {{"url", "http://example.com/"}, {"max_chars", 6}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, "One\nTw");

    // Nothing runs for an address that is not on the web.
    stdfs::remove(m_dir.path() / "args");
    for (auto const& tool : {"screenshot", "read_page"}) {
        SCOPED_TRACE(tool);
        auto refused = call(tool, {{"url", "file:///etc/passwd"}, {"session_id", "chat-1"}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "only http and https addresses can be opened");
    }
    EXPECT_FALSE(stdfs::exists(m_dir.path() / "args"));
}

// Works without the fixture, so there is no store and no chat. The screenshot call also lacks a
// session_id, yet its error is about the browser: that lookup comes before the chat is needed. The
// two tools word the same failure differently.
TEST(BrowserMissing, NamesWhatToInstall)
{
    TempDir dir;
    ScopedEnv chrome("ZK_CHROME", nullptr);
    ScopedEnv path("PATH", dir.path().c_str());
    if (stdfs::exists(FLATPAK_CHROMIUM))
        GTEST_SKIP() << "this computer has the Flatpak Chromium";
    BuiltinContext context;
    auto read = run_builtin(
        &context, {}, "browser", "read_page", json::Value(json::Object {{"url", "http://x.org/"}}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
        "no Chromium/Chrome found on this machine (install chromium from the Software Manager, or add the "
        "Playwright MCP server under Settings → MCP for full browser control)");
    auto shot = run_builtin(
        &context, {}, "browser", "screenshot", json::Value(json::Object {{"url", "http://x.org/"}}));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message(), "no Chromium/Chrome found on this machine");
}

} // namespace
} // namespace qlm::builtins
