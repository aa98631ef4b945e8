#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// secrets.toml of an account folder: every key, password and token the node keeps, by name. The
// file is one flat TOML table in name order, created and rewritten owner-only.
namespace qlm::config {

// Names to values, in byte order of the names.
using Secrets = std::map<std::string, std::string>;

inline constexpr char SECRETS_FILE_NAME[] = "secrets.toml";

// The access key the program hands its own desktop window; an account switch carries it over.
inline constexpr char WINDOW_KEY_SECRET[] = "api_key_desktop";

std::filesystem::path secrets_path(std::filesystem::path const& account_dir);

// Every top-level key must hold a string; a section or another type of value fails.
Result<Secrets> secrets_from_toml(std::string_view text);
// An empty map is an empty text.
std::string secrets_to_toml(Secrets const& secrets);

// Reads secrets.toml; when it does not exist, saves an empty one first. A file that exists but
// cannot be read or parsed fails the load and is left as it is. What was read is kept and given
// again while the file's stamp (identity, size, change times) stays the same.
Result<Secrets> load_secrets(std::filesystem::path const& account_dir);
// One secret of that file, as load_secrets reads it, without a copy of the others: none when no
// secret has that name.
Result<std::optional<std::string>> find_secret(std::filesystem::path const& account_dir, std::string_view name);
// The name of the first secret, in name order, whose name begins with `prefix` and whose value
// `matches` takes, looked for in that file as load_secrets reads it without a copy of any secret
// but the name found: none when no secret is such. What an access key check on every request asks.
Result<std::optional<std::string>> find_secret_name(std::filesystem::path const& account_dir,
    std::string_view prefix, std::function<bool(std::string_view value)> const& matches);
// How many times, in this process, a secrets file has been parsed: what keeping them spares, for
// the tests that hold it down.
std::uint64_t secrets_parsed();
Result<> save_secrets(Secrets const& secrets, std::filesystem::path const& account_dir);

// Loads, lets `change` alter the map, and saves, one caller at a time per account folder (threads
// and other processes alike), so that concurrent changes never lose each other's entries. A
// failing `change` saves nothing. Gives the map as saved.
Result<Secrets> update_secrets(
    std::filesystem::path const& account_dir, std::function<Result<>(Secrets&)> const& change);

} // namespace qlm::config
