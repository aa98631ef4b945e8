#pragma once

#include "core/base/result.hpp"
#include "core/config/secrets.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// The access key the program hands its own window, so that the window keeps working when the
// person makes the node require a key from this computer too. It is an ordinary access key of the
// account, labelled "desktop": the person sees it among the keys and can remove it, and the next
// start makes a new one.
namespace qlm::desktop {

inline constexpr std::string_view WINDOW_KEY_SECRET = config::WINDOW_KEY_SECRET;

// The stored window key of the account folder, made and saved first when there is none. Another
// copy of the program on the same folder finds the same key, so neither locks the other's window
// out.
Result<std::string> window_access_key(std::filesystem::path const& account_dir);

// The main window's address: the node's page with the key for the page to keep, or the plain page
// when there is no key.
std::string main_window_address(std::uint16_t port, std::string_view key);

} // namespace qlm::desktop
