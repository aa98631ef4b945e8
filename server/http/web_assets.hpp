#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qlm::api {

// One file of the web interface built into the program: its name relative to the interface root
// ("index.html", "fonts/inter-latin-400-normal.woff2") and its bytes, which live in the program
// image and never change.
struct WebAsset {
    std::string_view name;
    std::string_view bytes;
};

// The built-in file of that name, every "\" of the name read as "/"; names match exactly, case
// included.
std::optional<WebAsset> embedded_asset(std::string_view name);

// Every built-in file, sorted by name in byte order.
std::span<WebAsset const> embedded_assets();

namespace detail {
// Generated at build time from the files of web/.
extern std::span<WebAsset const> const WEB_ASSETS;
} // namespace detail

} // namespace qlm::api
