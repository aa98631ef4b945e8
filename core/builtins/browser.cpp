/*
 * Runs a headless Chromium-family browser for two tools, one that returns a page's text and one
 * that stores a picture of it with a chat. Both check the address they were given, look up a
 * browser program and hand it to run_browser, which starts it behind a BrowserGate opened for that
 * one run. The first check sees just the tool's own address; the gate checks the connections the
 * browser then makes, such as those a redirect leads to. The screenshot passes through a temporary
 * folder that lives as long as its ShotFolder object, and is read into memory before that folder
 * goes.
 */
#include "core/builtins/detail.hpp"

#include "core/builtins/browser_gate.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

namespace qlm::builtins {

namespace {

constexpr char NO_BROWSER[] = "no Chromium/Chrome found on this machine";
constexpr char NO_BROWSER_READ[]
    = "no Chromium/Chrome found on this machine (install chromium from the Software Manager, or add the "
      "Playwright MCP server under Settings → MCP for full browser control)";
constexpr char NO_SESSION[] = "internal: no session for the screenshot";
constexpr char NO_CHAT_STORE[] = "internal: no store of the chats for the screenshot";
constexpr std::uint64_t DEFAULT_WIDTH = 1280;
constexpr std::uint64_t DEFAULT_HEIGHT = 900;

constexpr std::array<std::string_view, 6> BROWSER_NAMES = {"chromium", "chromium-browser", "google-chrome",
    "google-chrome-stable", "brave-browser", "microsoft-edge"};
constexpr char FLATPAK_CHROMIUM[] = "/var/lib/flatpak/exports/bin/org.chromium.Chromium";

// Chromium cannot start its sandbox as root, nor where the system offers no user namespaces to
// an unprivileged process.
bool sandbox_unavailable()
{
    if (::geteuid() == 0)
        return true;
    std::ifstream in("/proc/sys/user/max_user_namespaces");
    long most = -1;
    // A system without this file, or with text that is no number, counts as having a sandbox: the
    // read must succeed before the value is compared, since a failed parse would itself store 0.
    return (in >> most) && most == 0;
}

// The switches both browser tools begin with.
std::vector<std::string> browser_switches()
{
    std::vector<std::string> args = {"--headless=new", "--disable-gpu"};
    if (sandbox_unavailable()) {
        // The warning is logged once per process, while the switch below is added on every run.
        static std::once_flag warned;
        std::call_once(warned, [] {
            log::warn(detail::LOG_TARGET,
                "the headless browser runs without its sandbox: this node runs as root or the system "
                "offers no user namespaces");
        });
        args.emplace_back("--no-sandbox");
    }
    // Gives the page's scripts and timers up to 8000 ms of the page's own virtual clock before the
    // result is taken. That clock can run faster than real time, so this is no limit on how long
    // the process lives.
    args.emplace_back("--virtual-time-budget=8000");
    return args;
}

// Runs the browser with its connections through a gate of its own: a connection the gate refused,
// to the node or by any way round to it, fails the call with the gate's reason.
Result<std::string> run_browser(BuiltinContext const* context, std::filesystem::path const& browser,
    std::vector<std::string> const& tool_switches, std::string const& url)
{
    // The gate calls this check from its tunnel threads, so the lambda holds its own captured
    // value and does not touch the context there.
    auto gate = QLM_TRY(detail::BrowserGate::open(
        [own = detail::node_port(context)](std::string_view address, std::uint16_t port) {
            return detail::check_fetch_peer(own, address, port);
        }));
    ProcessOptions options;
    options.program = browser.string();
    options.args = browser_switches();
    std::ranges::move(gate->browser_switches(), std::back_inserter(options.args));
    options.args.insert(options.args.end(), tool_switches.begin(), tool_switches.end());
    // Everything after "--" is an address, never a switch.
    options.args.emplace_back("--");
    options.args.push_back(url);
    // The result is held back instead of returned at once on failure, because a refusal takes
    // precedence over it: a page that loaded well but had one image refused still fails the call.
    auto ran = run_command(context, std::move(options));
    // close() joins the gate's threads before it reads the refusal, so one recorded late is still
    // seen. It also cuts the connections of a browser that run_command left running after a
    // timeout.
    if (auto refused = gate->close())
        return fail(std::move(*refused));
    return ran;
}

// "shot-20261217-093015-1a2b3c4d.png": the day keeps a later shot from replacing one that older
// messages show, the random part one of the same second.
std::string shot_name()
{
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("shot-{}-{}.png", stamp, ids::new_uuid_v4().substr(0, 8));
}

// The temporary folder of one screenshot, removed with everything in it when the object goes.
class ShotFolder {
public:
    static Result<ShotFolder> create()
    {
        std::error_code error;
        auto const base = std::filesystem::temp_directory_path(error);
        if (error)
            return fail(Error::from_error_code(error, "finding the temporary folder"));
        auto path = base / ("qlm-shot-" + ids::new_uuid_v4());
        QLM_TRY(fs::create_folders(base));
        // mkdir fails on a path that already exists, so the folder is sure to be new, and mode
        // 0700 keeps other users out of it.
        if (::mkdir(path.c_str(), 0700) != 0)
            return fail(Error::from_errno(errno, fmt::format("creating {}", path.string())));
        return ShotFolder(std::move(path));
    }
    // The source is left with an empty path, which its destructor takes as nothing to remove;
    // otherwise the folder would vanish while the new owner still uses it.
    ShotFolder(ShotFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    ShotFolder& operator=(ShotFolder&&) = delete;
    ~ShotFolder()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::filesystem::path const& path() const { return m_path; }

private:
    explicit ShotFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }

    std::filesystem::path m_path;
};

} // namespace

// The name outranks the folder: with PATH=/a:/b, /a/google-chrome and /b/chromium, the answer is
// /b/chromium. A path from ZK_CHROME is returned without a look at the disk, so a wrong one shows
// up when the program is started.
std::optional<std::filesystem::path> find_browser()
{
    if (char const* chosen = std::getenv("ZK_CHROME"); chosen && text::is_valid_utf8(chosen))
        return std::filesystem::path(chosen);
    char const* path_variable = std::getenv("PATH");
    std::string_view const search = path_variable ? path_variable : "";
    for (auto name : BROWSER_NAMES) {
        std::string_view rest = search;
        while (true) {
            auto const colon = rest.find(':');
            // An empty piece is the current folder.
            auto candidate = std::filesystem::path(rest.substr(0, colon)) / name;
            std::error_code ignored;
            // The error_code overload makes an unreadable folder count as a miss instead of
            // throwing.
            if (std::filesystem::is_regular_file(candidate, ignored))
                return candidate;
            // The last piece has no colon after it, so the loop ends once that piece has been
            // tried.
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::error_code ignored;
    if (std::filesystem::exists(FLATPAK_CHROMIUM, ignored))
        return std::filesystem::path(FLATPAK_CHROMIUM);
    return std::nullopt;
}

namespace detail {

Result<Output> run_read_page_tool(BuiltinContext const* context, json::Value const& input)
{
    auto const url = arg_text(input, "url");
    auto const max_chars = arg_whole(input, "max_chars", detail::DEFAULT_PAGE_CHARS);
    QLM_TRY(check_browser_address(context, url));
    auto const browser = find_browser();
    if (!browser)
        return fail(NO_BROWSER_READ, ErrorKind::NotFound);
    auto const dumped = QLM_TRY(run_browser(context, *browser, {"--dump-dom"}, url));
    auto const text = html_to_text(dumped);
    // The limit counts characters left after the tags are dropped, so markup does not use it up.
    // The dump itself was already cut to COMMAND_OUTPUT_LIMIT bytes by run_command.
    auto const kept = text::first_chars(text, static_cast<std::size_t>(max_chars));
    return Output {std::string(kept), std::nullopt};
}

Result<Output> run_screenshot_tool(BuiltinContext const* context, json::Value const& input)
{
    auto const url = arg_text(input, "url");
    auto const width = arg_whole(input, "width", DEFAULT_WIDTH);
    auto const height = arg_whole(input, "height", DEFAULT_HEIGHT);
    QLM_TRY(check_browser_address(context, url));
    auto const browser = find_browser();
    if (!browser)
        return fail(NO_BROWSER, ErrorKind::NotFound);

    // Declared outside the block so that the bytes outlive the folder, which is removed at the
    // closing brace.
    std::string image;
    {
        auto const folder = QLM_TRY(ShotFolder::create());
        auto const shot = folder.path() / "shot.png";
        std::vector<std::string> const args = {"--hide-scrollbars",
            fmt::format("--window-size={},{}", width, height), fmt::format("--screenshot={}", shot.string())};
        // What the browser printed and how it ended tell nothing: the image does.
        (void)QLM_TRY(run_browser(context, *browser, args, url));
        // A browser that ended without writing a picture is noticed here, as a failed read.
        image = QLM_TRY(fs::read_file(shot));
    }

    auto const session_id = arg_text(input, "session_id");
    if (session_id.empty())
        return fail(NO_SESSION, ErrorKind::InvalidInput);
    if (!context || !context->store)
        return fail(NO_CHAT_STORE, ErrorKind::InvalidInput);
    auto const saved = QLM_TRY(
        attachments::save_file(*context->store, context->account_dir, session_id, shot_name(), image));
    // The picture member stays empty, so the model receives the link as text and not the image.
    return Output {fmt::format("Saved. Show the user: ![{}](/api/sessions/{}/files/{})", saved.name,
                       session_id, saved.name),
        std::nullopt};
}

} // namespace detail

} // namespace qlm::builtins
