#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/config/agent_spec.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/records/session.hpp"
#include "core/records/trash.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The recently-deleted bin: chats, shared skills, projects and agents moved into trash items under
// trash/, the tombstones under tombstones/ that tell the account's other computers, and the list,
// restore, purge and housekeeping of the bin.
//
// Items, tombstones and the paths and ids inside them also arrive by sync from other computers, so
// nothing of them is trusted: an id must be a UUID, a path a plain relative path under agents/,
// skills/ or trash/, and every join goes through the containment helper. Whatever fails these
// rules is passed over by housekeeping and refused by restore.
namespace qlm::trash {

using records::Item;
using records::KeptChat;
using records::Tomb;

inline constexpr std::int64_t NO_CUT_OFF = std::numeric_limits<std::int64_t>::max();
inline constexpr char NOT_A_TRASH_ITEM[] = "not a trash item";
// A chat the store does not have (kind NotFound).
inline constexpr char NO_SUCH_CHAT[] = "no such chat";

// Rules for what comes from other computers

// A UUID as the trash writes them: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
bool is_uuid(std::string_view text);
// A relative path of plain "/"-separated parts (none empty, ".", ".." or holding "\" or NUL) whose
// first part is agents, skills or trash and that has at least one part below it.
bool is_trash_path(std::string_view path);
// A tombstone housekeeping may apply: a UUID id, or "purge-" and a UUID with the path "trash/" and
// that UUID for a purge; a trash path; for "deleted", a UUID as its trash item when it names one.
bool is_sound_tomb(Tomb const& tomb);
// An item restore may act on: its id the UUID of its folder, its folders trash paths, its chats
// chat ids, and for an agent a slug of one plain part.
bool is_sound_item(Item const& item, std::string_view folder_name);

// Deletions, restores, purges and housekeeping of one account folder take turns on this lock, so a
// restore cannot race its own purge. Held by one thread, it may be taken again.
std::unique_lock<std::recursive_mutex> lock_account(std::filesystem::path const& root);

// Building blocks

// Milliseconds of the system clock since 1970.
std::int64_t now_millis();

// The item and its folder trash/<id>.
struct NewItem {
    Item item;
    std::filesystem::path folder;
};
// Creates trash/<new id> and writes its item.json at once: an item is listed from its first moment,
// and every later step rewrites it with what it holds so far.
Result<NewItem> new_item(std::filesystem::path const& root, std::string kind, std::string name,
    std::string agent, std::optional<std::string> project, std::string summary);
Result<> write_item(std::filesystem::path const& folder, Item const& item);
// Lists the path in the item, moves the folder root/<path> into files/<path> of the item and
// records its "deleted" tombstone. A folder that does not exist moves nothing and is still recorded.
Result<> move_into_trash(std::filesystem::path const& root, NewItem& item, std::string_view relative);
// Moves the files of the tree (not folders, not links) whose time is at or before the cut-off
// (milliseconds); a file already at its target goes and the target stays. Empty folders left behind
// are removed. A source that does not exist moves nothing.
Result<> move_tree(
    std::filesystem::path const& source, std::filesystem::path const& target, std::int64_t cut_off);
// Gives every file of the tree the current time.
void touch_tree(std::filesystem::path const& folder);
// The name, or the first of name-2, name-3, ... that is free in the folder.
std::string unique_name(std::filesystem::path const& folder, std::string_view name);
Result<> write_tombstone(std::filesystem::path const& root, Tomb const& tomb);
// Stores the chat in the item (chats/<id>.json, its files under chat-files/<id>), lists it in
// item.json, then deletes it from the store, holding the chat's lock throughout. "no such chat"
// for a chat the store does not have.
Result<> keep_chat(engine::Engine const& engine, NewItem& item, std::string_view chat_id);

// Deletions

// A chat that has gone meanwhile is "no such chat", and leaves no item.
Result<Item> trash_chat(engine::Engine const& engine, std::string_view chat_id);
// Deletes the chat for good: from the store (its tombstone recorded also for a chat the store does
// not have), and from the bin where an item holds it; an item of that chat alone is purged.
Result<> delete_chat(engine::Engine const& engine, std::string_view chat_id);
Result<Item> trash_skill(engine::Engine const& engine, std::string_view name);
// `keep` maps the ids of the project's chats that stay with the agent, outside any project, to true.
Result<Item> trash_project(engine::Engine const& engine, std::string_view agent_slug,
    std::string_view project, std::map<std::string, bool> const& keep);
std::string project_summary(
    std::string_view project_name, std::size_t deleted, std::size_t kept, std::string_view agent_name);

// Deleting an agent

// The agents that may take over the work of the agent `slug`, as {"slug", "name"} objects in list
// order; the agent itself is left out (slugs compared byte for byte).
std::vector<json::Value> other_agent_entries(std::vector<agents::AgentEntry> agents, std::string_view slug);
// {agent, chats, has_memory, others, projects} of GET /api/agents/:slug/delete-plan.
Result<json::Value> agent_delete_plan(engine::Engine const& engine, std::string_view slug);
// Every choice is checked before anything changes: each receiving agent loads and none is the
// agent deleted.
Result<Item> delete_agent(
    engine::Engine const& engine, std::string_view slug, config::AgentDelete const& choices);
std::string agent_summary(std::string_view name, std::size_t projects_deleted, std::size_t chats_deleted,
    std::size_t projects_moved, std::size_t chats_moved);
// Called after each step of a deletion; a test stops the process there. Empty by default.
void set_step_hook(std::function<void()> hook);

// List, restore, purge

// Every sound item with a readable item.json that no tombstone marks purged, newest first.
std::vector<Item> list_items(std::filesystem::path const& root);
// The trash entries {chats, days_left, deleted_at, id, kind, name, summary} as of `now_ms`.
json::Value trash_entries(std::vector<Item> const& items, std::int64_t now_ms);
Result<> purge_item(std::filesystem::path const& root, std::string_view id);
// Brings the item's folders and chats back and purges what is left; gives "{name} is back...".
Result<std::string> restore_item(engine::Engine const& engine, std::string_view id);

// Tombstones and housekeeping

// Every readable tombstone file, oldest first (equal times in listing order).
std::vector<Tomb> read_tombstone_files(std::filesystem::path const& root);
// The (path, ts) pairs in force: per path the newest tombstone, "restored" ones dropped, by path.
std::vector<std::pair<std::string, std::int64_t>> read_tombstones(std::filesystem::path const& root);
// Whether a tombstone at or after `time` covers the path or a folder above it.
bool is_under_any(
    std::string_view path, std::int64_t time, std::vector<std::pair<std::string, std::int64_t>> const& pairs);
// Applies the sound tombstones, purges items older than 30 days and removes tombstone files older
// than 180 days; every failure only skips its own file, path or item.
void housekeep(std::filesystem::path const& root);

} // namespace qlm::trash
