#pragma once

#include "core/builtins/builtins.hpp"

namespace qlm::builtins::detail {

// How much of a page's text the web reading tools give unless the call asks for another amount.
inline constexpr std::uint64_t DEFAULT_PAGE_CHARS = 20000;

Result<std::filesystem::path> resolve_checked(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view text,
    bool may_be_folder);

// Whether the path, links resolved, lies in one of the folders (or is one).
bool within_any(std::vector<std::filesystem::path> const& folders, std::filesystem::path const& path);
// Whether the path, links resolved, lies in the data root (or is it); never for an empty root.
bool in_data_root(std::filesystem::path const& data_root, std::filesystem::path const& path);

// The answer a call of a tool that this version does not have yet gets.
Error not_built_yet(std::string_view group, std::string_view tool);

// The shell, SSH and web reading tools.
Result<Output> run_shell_tool(
    BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input);
Result<Output> run_ssh_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_fetch_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_read_page_tool(BuiltinContext const* context, json::Value const& input);
Result<Output> run_screenshot_tool(BuiltinContext const* context, json::Value const& input);
// One tool of the group "desktop" on the blocking pool; none for a word that is no desktop tool.
std::optional<Result<Output>> run_desktop_tool(std::string_view tool, json::Value const& input);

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
