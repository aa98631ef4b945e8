#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/codec/record_table.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"

// The files of the recently-deleted bin: trash/<id>/item.json, the chats kept inside an item
// (trash/<id>/chats/<chat id>.json) and the file tombstones (tombstones/<id>.json). These files
// travel to the account's other computers with file sync, so the same readers take in what another
// computer wrote: the paths, item ids and chat ids they hold are data, and whoever turns one into a
// place on disk goes through the containment helper.
namespace qlm::records {

// One deleted thing. Times are milliseconds since 1970-01-01 UTC.
struct Item {
    std::string id;
    std::string kind; // "chat", "agent", "project" or "skill"
    std::string name;
    std::string agent; // the agent's slug; empty for a skill
    std::optional<std::string> project;
    std::int64_t deleted_at = 0;
    std::string summary;
    std::vector<std::string> folders; // relative to the account folder, parts joined by "/"
    std::vector<std::string> chats; // ids of the kept chats

    friend bool operator==(Item const&, Item const&) = default;
};
// clang-format off
QLM_RECORD(Item,
    field(&Self::id, "id", required),
    field(&Self::kind, "kind", required),
    field(&Self::name, "name", required),
    field(&Self::agent, "agent", required),
    field(&Self::project, "project", defaulted),
    field(&Self::deleted_at, "deleted_at", required),
    field(&Self::summary, "summary", required),
    field(&Self::folders, "folders", defaulted),
    field(&Self::chats, "chats", defaulted));
// clang-format on

// A deleted chat with every message it had, oldest first.
struct KeptChat {
    SessionRow session;
    std::vector<MessageRow> messages;

    friend bool operator==(KeptChat const&, KeptChat const&) = default;
};
// clang-format off
QLM_RECORD(KeptChat,
    field(&Self::session, "session", required),
    field(&Self::messages, "messages", required));
// clang-format on

// A file tombstone: what happened to a path of the account folder, so that the other computers do
// the same with their copy.
struct Tomb {
    std::string id; // a UUID, or "purge-" and the item's id
    std::string path;
    std::string state; // "deleted", "restored", "purged" or "moved"
    std::int64_t ts = 0;
    std::optional<std::string> trash; // the receiving item, for "deleted"

    friend bool operator==(Tomb const&, Tomb const&) = default;
};
// clang-format off
QLM_RECORD(Tomb,
    field(&Self::id, "id", required),
    field(&Self::path, "path", required),
    field(&Self::state, "state", required),
    field(&Self::ts, "ts", required),
    field(&Self::trash, "trash", defaulted));
// clang-format on

// The trash's times: milliseconds since 1970-01-01 UTC, cut to whole milliseconds.
std::int64_t trash_millis(time::TimePoint time);

// Items are purged 30 days after their deletion, tombstone files removed after 180 days; both
// only once strictly more than that lies between.
inline constexpr std::int64_t ITEM_KEEP_MS = 2'592'000'000;
inline constexpr std::int64_t TOMB_KEEP_MS = 15'552'000'000;
bool item_expired(Item const& item, std::int64_t now_ms);
bool tomb_expired(Tomb const& tomb, std::int64_t now_ms);

// The id of an item's purge tombstone: always the same, so a later purge replaces the file.
std::string purge_tomb_id(std::string_view item_id);

// Each reads a whole file's text: only whitespace may follow the record.
Result<Item> item_from_json(std::string_view text);
Result<KeptChat> kept_chat_from_json(std::string_view text);
Result<Tomb> tomb_from_json(std::string_view text);

// item.json and tombstone files are pretty (they are files a person may open); a kept chat is
// compact. Every member is written, absent values as null.
std::string item_to_pretty_json(Item const& item);
std::string kept_chat_to_json(KeptChat const& chat);
std::string tomb_to_pretty_json(Tomb const& tomb);

// Every file of a tombstones folder that reads as a tombstone, in no particular order; files that
// cannot be read or parsed are passed over, and a missing folder has none.
std::vector<Tomb> read_tomb_folder(std::filesystem::path const& folder);

// For each path the tombstone that decides it: the greatest ts, and among equal ts the one that
// comes later in the list.
std::map<std::string, Tomb> deciding_tombs(std::vector<Tomb> tombs);

// The paths that count as deleted, each with the time of its deciding tombstone: every path whose
// deciding tombstone is not "restored".
std::map<std::string, std::int64_t> deleted_paths(std::map<std::string, Tomb> const& deciding);

} // namespace qlm::records
