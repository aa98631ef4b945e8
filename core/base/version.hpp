#pragma once

namespace qlm {

// The program's version: what the node page, the MCP handshake, the update check, the account
// service's reports and the interface packs it takes are told.
inline constexpr char PROGRAM_VERSION[] = "1.0.0";

} // namespace qlm
