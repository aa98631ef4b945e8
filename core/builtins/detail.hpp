#pragma once

#include "core/base/time.hpp"
#include "core/builtins/builtins.hpp"

#include <sys/types.h>

#include <optional>
#include <set>
#include <utility>

namespace qlm::builtins::detail {

inline constexpr std::string_view LOG_TARGET = "zk_core::builtins";

// How much of a page's text the web reading tools give unless the call asks for another amount.
inline constexpr std::uint64_t DEFAULT_PAGE_CHARS = 20000;

Result<std::filesystem::path> resolve_checked(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view text,
    bool may_be_folder);

// Whether the path, links resolved, lies in one of the folders (or is one).
bool within_any(std::vector<std::filesystem::path> const& folders, std::filesystem::path const& path);
// Whether the path, links resolved, lies in the data root (or is it), or is another name (a hard
// link) of a file in it; never for an empty root.
bool in_data_root(std::filesystem::path const& data_root, std::filesystem::path const& path);

// `in_data_root` for many paths: the data root's files that have more than one name are gathered
// once, when a path first needs them.
class DataRootFiles {
public:
    explicit DataRootFiles(std::filesystem::path data_root);

    bool holds(std::filesystem::path const& path);

private:
    std::filesystem::path m_root;
    std::optional<std::set<std::pair<dev_t, ino_t>>> m_linked;
};

// "unknown built-in tool {group}/{tool}": the executor's answer for a name no tool has.
Error unknown_tool(std::string_view group, std::string_view tool);

// builtin__time__now's answer at that instant: "utc: ...\nlocal: ..." with numeric offsets.
std::string clock_text(time::TimePoint now);
// The clock and calendar tools, and the mail tools.
enum class TimeTool { now, calendar_events, calendar_add };
enum class MailTool { list, read, send };
Result<Output> run_time_tool(BuiltinContext const* context, TimeTool tool, json::Value const& input);
Result<Output> run_email_tool(BuiltinContext const* context, MailTool tool, json::Value const& input);

// The names of the variables of our environment that an agent's command does not get: the node's
// own (ZK_*, QLM_*), those whose names say they hold a key, token or password, and those holding
// one of the secrets.
std::vector<std::string> hidden_variables(config::Secrets const& secrets);
// An agent's command as it runs: without those variables, and in a sandbox of bubblewrap
// (`sandbox` names its program) where the data root, and every other place a mount shows it, is
// an empty read-only folder. One sandbox is kept for all commands, which enter its namespaces;
// where it cannot be kept, each command runs under a bubblewrap of its own. Where bubblewrap
// cannot run at all, the command runs without it, which the log says once.
ProcessOptions confined(
    BuiltinContext const* context, ProcessOptions options, std::string const& sandbox = "bwrap");

// The shell, SSH and web reading tools.
Result<Output> run_shell_tool(
    BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input);
Result<Output> run_ssh_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_fetch_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_read_page_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_screenshot_tool(BuiltinContext const* context, json::Value const& input);
// One tool of the group "desktop" on the blocking pool.
enum class DesktopTool {
    screenshot,
    click,
    move_mouse,
    drag,
    scroll,
    type_text,
    key,
    list_windows,
    focus_window
};
Result<Output> run_desktop_tool(DesktopTool tool, json::Value const& input);

// An address as the browser reads it: scheme and host in lower case, the host percent-decoded
// with IPv4 numbers in every form the browser takes written as dotted decimal and IPv6 in its
// short form, the port with the scheme's default filled in.
struct WebAddress {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
};
// None for anything but an http or https address the browser can read.
std::optional<WebAddress> web_address(std::string_view url);

// "only http and https addresses can be opened" or "the node's own address is not opened by the
// web tools" for an address the browser tools must not open.
Result<> check_browser_address(BuiltinContext const* context, std::string_view url);
// The refusal of the fetch tool's connection check: a loopback peer at the node's port.
Result<> check_fetch_peer(std::uint16_t node_port, std::string_view address, std::uint16_t port);
std::uint16_t node_port(BuiltinContext const* context);

} // namespace qlm::builtins::detail
