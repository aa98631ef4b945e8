#pragma once

#include "core/base/result.hpp"

#include <string>
#include <string_view>

// Errors whose texts several subsystems report alike. Each carries exactly the formatted text: a
// cause is folded into it, so the result has no chain of causes.
namespace qlm::mcp {

// "MCP '{server}' start failed: {cause}"
Error start_failed_error(std::string_view server, Error cause);
// "MCP '{server}' connect failed: {cause}"
Error connect_failed_error(std::string_view server, Error cause);
// "MCP '{server}' list tools: {cause}"
Error list_tools_error(std::string_view server, Error cause);

} // namespace qlm::mcp

namespace qlm::providers {

// "provider '{id}' is not enabled"
Error not_enabled_error(std::string_view provider_id);

} // namespace qlm::providers

namespace qlm::local {

// "the model library could not be reached ({cause})"
Error hub_unreachable_error(Error http_error);

} // namespace qlm::local

namespace qlm::builtins {

// What every computer-control tool answers on this system.
Error computer_control_unavailable();

// "moved {path} to the Trash"
std::string moved_to_trash_text(std::string_view path);
// "{path} could not be moved to the Trash ({reason})"
Error move_to_trash_error(std::string_view path, std::string_view reason);

} // namespace qlm::builtins
