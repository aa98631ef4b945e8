#pragma once

#include "core/base/ed25519.hpp"
#include "core/base/result.hpp"
#include "core/base/version.hpp"
#include "core/json/json_value.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

// Interface packs: signed archives of web interface files that replace the built-in ones file by
// file, kept in <data root>/ui-pack and held in memory in one slot for the whole process; and the
// updater that fetches them from the download service.
namespace qlm::uipack {

inline constexpr char LOG_TARGET[] = "zk_core::uipack";

// The tag in front of every signed message; the signing tool uses the same.
inline constexpr char SIGNED_TAG[] = "qlm-ui-pack";

inline constexpr std::size_t MAX_FILES = 2000;
inline constexpr std::uint64_t MAX_CONTENT_BYTES = 83'886'080;
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 20'971'520;

inline constexpr char PACK_FOLDER[] = "ui-pack";
inline constexpr char ARCHIVE_FILE[] = "pack.tar.gz";
inline constexpr char RECORD_FILE[] = "active.json";

inline constexpr char NO_PACKS[] = "this build takes no interface packs";
inline constexpr char SIGNATURE_NOT_BASE64[] = "signature is not base64";
inline constexpr char SIGNATURE_MISMATCH[] = "signature does not match";
inline constexpr char TOO_LARGE[] = "pack is too large";
inline constexpr char MISSING_REQUIRED[] = "pack is missing index.html or app.js";
inline constexpr char CHECKSUM_CHANGED[] = "checksum changed on disk";
inline constexpr char BAD_FILE_NAME[] = "bad pack file name";
inline constexpr char CHECKSUM_MISMATCH[] = "pack checksum does not match";

// The built-in key text: "#" comment lines and one line of the Ed25519 public key in standard
// base64. Its own source unit, so that a build (or the test program) can carry another key.
std::string_view pack_key_text();

using PublicKey = std::array<std::uint8_t, crypto::ED25519_PUBLIC_KEY_SIZE>;

// The first line of the text that is neither blank nor a comment, decoded; none unless it is
// 32 bytes of padded standard base64.
std::optional<PublicKey> parse_public_key(std::string_view key_text);
// The built-in key, read afresh on every call.
std::optional<PublicKey> pack_public_key();

// "{tag}|{app}|{seq}|{sha256}"
std::string signed_message(std::string_view app, std::uint64_t seq, std::string_view sha256);
// Checks the signature against the built-in key.
Result<> verify_pack_signature(std::string_view app, std::uint64_t seq, std::string_view sha256, std::string_view sig);
// The same with a key given; none: the build takes no packs.
Result<> verify_pack_signature(std::optional<PublicKey> const& key, std::string_view app, std::uint64_t seq,
    std::string_view sha256, std::string_view sig);

using PackFiles = std::map<std::string, std::string, std::less<>>;

// The regular files of a gzip-compressed tar archive by name (leading "./" removed). Each
// member's size is checked against what remains of the limit before its bytes are read.
Result<PackFiles> unpack_pack(std::string_view archive);

// Of the items of the index's "packs" list that are objects whose "app" is exactly `app`, the one
// with the highest "seq" (a non-negative whole number, else 0), the later one on a tie; none when
// no item is for the app.
std::optional<json::Value> latest_pack_entry(std::span<json::Value const> items, std::string_view app);

// The pack in use; never changed once built.
struct ActivePack {
    std::string notes;
    PackFiles files;
    std::uint64_t seq = 0;
};

// active.json, members in this order when written.
struct PackRecord {
    std::string app;
    std::string notes;
    std::uint64_t seq = 0;
    std::string sha256;
    std::string sig;
};
std::string record_json(PackRecord const& record);
// Missing members and members of another type read as "" and 0.
PackRecord parse_record(json::Value const& value);

std::filesystem::path pack_folder(std::filesystem::path const& data_root);

// The pack in the process's slot, or none.
std::shared_ptr<ActivePack const> active_pack();
// Puts a pack into the slot (none empties it); gives the one it replaced.
std::shared_ptr<ActivePack const> replace_active_pack(std::shared_ptr<ActivePack const> pack);

// {"app", "enabled", "notes", "seq"}.
json::Value pack_status();
// A copy of the named file of the pack in use, exactly that name.
std::optional<std::string> pack_file(std::string_view name);

// Checks the pack on disk (digest, then signature, then the archive) and puts it in the slot;
// a pack that fails is logged and its folder removed. Never fails.
void load_active_pack(std::filesystem::path const& data_root);
// Empties the slot and removes the pack folder.
void withdraw_pack(std::filesystem::path const& data_root);

// One check of the download service: installs a newer signed pack for this version, withdraws the
// pack in use when none is offered. Gives the status afterwards. Checks are taken one at a time.
Result<json::Value> check_for_pack(std::filesystem::path const& data_root, std::string_view service_url,
    std::chrono::milliseconds request_limit = std::chrono::seconds(60));

struct UpdaterWaits {
    std::chrono::milliseconds first {std::chrono::seconds(20)};
    std::chrono::milliseconds every {std::chrono::seconds(21'600)};
};

struct Updater {
    std::filesystem::path data_root;
    // The settings' service_url, read at each check.
    std::function<std::string()> service_url;
    // True once the Engine is retired: the loop ends.
    std::function<bool()> retired;
    UpdaterWaits waits {};
};

// Checks on the timetable until retired (or at once, without a key); a failed check is one debug
// line.
void update_loop(Updater const& updater, std::stop_token stop = {});

} // namespace qlm::uipack
