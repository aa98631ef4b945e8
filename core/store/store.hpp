#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "core/records/sync_wire.hpp"

// The conversation store: every chat and message of one account folder in koltrane.db, the change
// log of what this computer changed, a small key-value table, the tombstones of deleted chats, and
// the rows exchanged with the account's other computers.
//
// Every operation runs on the caller's thread and holds the store's one lock from its first
// statement to its last. An operation that writes more than one statement runs them in one
// transaction: it takes effect whole or not at all. SQL failures come back with SQLite's own text;
// a lookup that finds no row gives none.
//
// Times are kept as text in one form, RFC 3339 in UTC with the offset +00:00 and a fraction of 3, 6
// or 9 digits only when it is not zero, so that comparing two texts byte by byte orders them by
// time. Times inside JSON payloads are written with Z.
namespace qlm::store {

namespace sqlite {
class Connection;
}

using records::MessageRow;
using records::ModelRef;
using records::Role;
using records::SessionDigest;
using records::SessionRow;
using records::StoreMessage;
using records::StoreSession;
using records::TombstonePair;
using records::ToolEvent;

// The JSON forms of the rows, under the names the store's callers use.
using records::message_row_from_json;
using records::message_row_from_json_bytes;
using records::message_row_to_json;
using records::message_rows_from_json;
using records::message_to_value;
using records::model_ref_to_value;
using records::session_digest_from_json;
using records::session_digest_from_json_bytes;
using records::session_digest_to_json;
using records::session_row_from_json;
using records::session_row_from_json_bytes;
using records::session_row_to_json;
using records::session_to_value;
using records::tool_event_to_value;

namespace detail {
struct Access;
class ChatLocks;
class WaitingWrite;
} // namespace detail

// The handle of one open koltrane.db: this computer's node id and the one connection under a lock.
// Copies share the connection, which is closed when the last copy goes.
class Store {
public:
    std::string const& node_id() const { return m_node_id; }

private:
    friend struct detail::Access;
    friend Result<Store> open(std::filesystem::path const& path, std::string_view node_id);
    friend Result<Store> open_reader(std::filesystem::path const& path);
    struct Shared;

    Store(std::string node_id, std::shared_ptr<Shared> shared)
        : m_node_id(std::move(node_id))
        , m_shared(std::move(shared))
    {
    }

    std::string m_node_id;
    std::shared_ptr<Shared> m_shared;
};

// Chat locks

// One chat held against every other writer of it. Each write of a chat's row or messages takes it
// inside the store's function below, and each write in the chat's folder inside attachments'
// ChatFolder; a caller whose several steps must be one against all of them (the trash's copy and
// delete of a chat, a restore's rows and files) holds it across them. Every Store on one file
// shares the locks of its chats. A thread that holds a chat may take it again; a thread takes
// several chats only in the order of their ids. A row of a chat written by a thread that does not
// hold the chat fails with "a chat was written without its lock".
class ChatLock {
public:
    ChatLock(ChatLock&& other) noexcept;
    ChatLock& operator=(ChatLock&& other) noexcept;
    ChatLock(ChatLock const&) = delete;
    ChatLock& operator=(ChatLock const&) = delete;
    ~ChatLock();

    std::string const& chat_id() const { return m_chat_id; }

private:
    friend ChatLock lock_chat(Store const& store, std::string_view chat_id);
    ChatLock(std::shared_ptr<detail::ChatLocks> locks, std::string chat_id);
    void release();

    std::shared_ptr<detail::ChatLocks> m_locks;
    std::string m_chat_id;
};

// Waits until no other thread holds the chat.
ChatLock lock_chat(Store const& store, std::string_view chat_id);

// The error of a write to a chat the store does not have (kind NotFound).
inline constexpr char NO_SUCH_SESSION[] = "no such session";

// Opening

// Opens koltrane.db (creating it when missing; its folder must exist) in write-ahead-log mode with
// foreign keys enforced, creates what is missing of the schema and adds the columns that older
// files lack.
Result<Store> open(std::filesystem::path const& path, std::string_view node_id);

// A second Store on a file that the writing Store has opened and brought up to date, for readers
// beside it, under the node id "reader": read-only (its writes fail), without the schema and
// migration steps, and never checkpointing the write-ahead log, which is the writing connection's
// work alone. A file that does not exist yet is an error of kind NotFound.
Result<Store> open_reader(std::filesystem::path const& path);

// Makes the write-ahead log as long as it gets before it is checkpointed and started over, so
// that a commit overwrites the log in place: its sync then writes the pages alone and not the
// file's new length as well. Once a Store is open, beside its use; a log already that long is
// left as it is.
Result<> presize_log(Store const& store);

// Whether the table has a column of exactly that name (case counts).
Result<bool> has_column(sqlite::Connection& connection, std::string_view table, std::string_view column);

// Time texts

// The store's form of a time: "2025-03-01T09:15:02.481+00:00".
std::string time_text(time::TimePoint time);
// A stored time as an instant. A text that is not RFC 3339 reads as the earliest time the store
// knows, 1970-01-01T00:00:00Z, so that it sorts before every real time.
time::TimePoint parse_time(std::string_view text);
// An RFC 3339 text of any offset or fraction rewritten in the store's form; any other text as it is.
std::string normalize_time(std::string_view text);
// Appends a stored time in the form the JSON records write times ("2025-03-01T09:15:02.481Z"):
// a text in the store's form only changes its offset, any other is read as parse_time reads it.
void append_json_time(std::string& out, std::string_view text);

// Chats

Result<StoreSession> create_session(Store const& store, std::string_view agent,
    std::optional<std::string_view> project, std::string_view title, ModelRef const& model);
Result<std::optional<StoreSession>> get_session(Store const& store, std::string_view id);
// Every chat, or those of one agent; the most recently changed first.
Result<std::vector<StoreSession>> list_sessions(Store const& store, std::optional<std::string_view> agent);
// A chat of a list as its row holds it (its times as the stored texts, with the node id of the
// computer that created it), together with what is kept about it elsewhere: for each key prefix
// asked for, the key-value entry under the prefix followed by the chat's id (none when there is no
// such entry).
struct MarkedSession {
    SessionRow row {};
    std::vector<std::optional<std::string>> marks {};
};
// list_sessions with the marks of every chat read in the same statement, so that a list of many
// chats costs one query instead of one per chat and mark.
Result<std::vector<MarkedSession>> list_marked_sessions(
    Store const& store, std::optional<std::string_view> agent, std::span<std::string_view const> prefixes);
// The same chats handed to `visit` one at a time as they are read, in the same order, each row and
// its marks valid only during its call: a list written out as it is read keeps no chat. `visit`
// runs with the store held, so it must not use the store.
Result<> each_marked_session(Store const& store, std::optional<std::string_view> agent,
    std::span<std::string_view const> prefixes,
    std::function<void(SessionRow const& row, std::span<std::optional<std::string> const> marks)> const&
        visit);
// These three fail with NO_SUCH_SESSION for an id without a chat, and then write nothing.
Result<> move_session(
    Store const& store, std::string_view id, std::string_view agent, std::optional<std::string_view> project);
Result<> set_session_title(Store const& store, std::string_view id, std::string_view title);
Result<> set_session_model(Store const& store, std::string_view id, ModelRef const& model);
// Deletes the chat with its messages and records its tombstone (renewing the time of one already
// there), also for an id without a chat.
Result<> delete_session(Store const& store, std::string_view id);
// The node id of the computer that created the chat.
Result<std::optional<std::string>> session_origin(Store const& store, std::string_view id);

// Messages

// The title a chat takes with a message, in the message's own transaction, only when the chat still
// bears `untitled` then: a rename made while the message waited for its reply is kept.
struct FirstTitle {
    std::string_view untitled;
    std::string_view title;
};

// Stores a new message, moves the chat's updated_at to its time and logs it. Fails with SQLite's
// foreign-key error for a chat id without a chat.
Result<StoreMessage> append_message(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model, std::string_view kind,
    std::optional<json::Value> data, std::optional<FirstTitle> first_title = std::nullopt);
Result<StoreMessage> append_text(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model);
Result<StoreMessage> append_user(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data);
Result<StoreMessage> append_assistant(Store const& store, std::string_view session_id,
    std::string_view content, std::optional<std::string_view> model, std::optional<json::Value> data);
Result<StoreMessage> append_summary(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data);
Result<StoreMessage> append_tool_result(
    Store const& store, std::string_view session_id, std::string_view content, ToolEvent const& event);

// A message on disk that nothing reads yet: no listing, count, history, search, change log or
// sync sees it, nor does the chat's updated_at move, until it is published; discarded, it leaves
// nothing behind. For a send that makes the person's message durable while the model is asked,
// and stores it only once the reply has opened. Its time counts as that of a write still waiting
// (Changes::waiting_since) for as long as it is held, so that what is collected for other
// computers meanwhile does not pass it by. One that is neither published nor discarded stays
// unread until the store is next opened, which drops every held message.
class HeldMessage {
public:
    HeldMessage(HeldMessage&& other) noexcept;
    HeldMessage& operator=(HeldMessage&& other) noexcept;
    ~HeldMessage();

    StoreMessage const& message() const { return m_message; }

private:
    friend Result<HeldMessage> hold_message(Store const& store, std::string_view session_id, Role role,
        std::string_view content, std::optional<std::string_view> model, std::string_view kind,
        std::optional<json::Value> data);
    friend Result<StoreMessage> publish_message(HeldMessage held, std::optional<FirstTitle> first_title);
    friend Result<> discard_message(HeldMessage held);

    HeldMessage(Store store, StoreMessage message, std::optional<std::string> data_text,
        std::unique_ptr<detail::WaitingWrite> waiting);

    Store m_store;
    StoreMessage m_message;
    std::optional<std::string> m_data_text;
    // Last, so that it goes before the store it counts in.
    std::unique_ptr<detail::WaitingWrite> m_waiting;
};

// Holds a new message as append_message would store it (a new id, the time taken before waiting
// for the store, this node's id), in one commit. Fails with NO_SUCH_SESSION for a chat id without
// a chat.
Result<HeldMessage> hold_message(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model, std::string_view kind,
    std::optional<json::Value> data);
// Stores the held message as append_message does, at its own time, in one transaction: the chat's
// updated_at moves to that time unless it is later already, and the change is logged. Fails with
// NO_SUCH_SESSION when its chat has gone meanwhile, which takes the held message with it, and with
// kind NotFound when the message is no longer held otherwise (the store reopened).
Result<StoreMessage> publish_message(HeldMessage held, std::optional<FirstTitle> first_title = std::nullopt);
// Takes the held message back; nothing of it is left.
Result<> discard_message(HeldMessage held);

// The chat's messages, oldest first; equal times in the order they were stored.
Result<std::vector<StoreMessage>> list_messages(Store const& store, std::string_view session_id);
// The id of the newest message a summary stands for, as its data names it under "covers"; empty
// when it names none.
std::string_view covered_up_to(StoreMessage const& summary);
// The chat's newest message of kind "summary" (those append_summary stores), or none.
Result<std::optional<StoreMessage>> newest_summary(Store const& store, std::string_view session_id);
// The chat's messages that come after its message with the id `after` in the order of
// list_messages; all of them when the chat has no message with that id.
Result<std::vector<StoreMessage>> list_messages_after(
    Store const& store, std::string_view session_id, std::string_view after);
// The size of the same messages, those of kind `skipped_kind` left out, summed in SQL without
// reading them out: per message the bytes of its content plus, when its data is JSON, the bytes of
// that data written as compact JSON, counted as at most `data_cap`.
Result<std::uint64_t> messages_size_after(Store const& store, std::string_view session_id,
    std::string_view after, std::string_view skipped_kind, std::uint64_t data_cap);

// What a turn sends a model of a chat: its newest summary and the messages after the one it
// covers (every message when it covers none), oldest first, summaries among them included; with,
// for each of those messages, the bytes of its data as compact JSON (0 without data).
struct LiveHistory {
    std::optional<StoreMessage> summary;
    std::vector<StoreMessage> messages;
    std::vector<std::uint64_t> data_bytes;
};
// The chat's live history, read once and then kept with the chat while it is in use: messages
// stored through this Store are added to it, and it is read again after a new summary, a deletion,
// a peer's batch, a write by another connection, or a while without use. The snapshot given stays
// as it was.
Result<std::shared_ptr<LiveHistory const>> live_history(Store const& store, std::string_view session_id);
// The same with the chat's marks as list_marked_sessions reads them (for each key prefix, the
// key-value entry under the prefix followed by the chat's id, none when there is none), all read in
// one read transaction: each read on its own takes and lets go of the log's read lock.
struct MarkedHistory {
    std::shared_ptr<LiveHistory const> live;
    std::vector<std::optional<std::string>> marks;
};
Result<MarkedHistory> marked_live_history(
    Store const& store, std::string_view session_id, std::span<std::string_view const> prefixes);

struct MessageStats {
    std::int64_t count = 0;
    std::string newest_id; // empty without messages
};
Result<MessageStats> message_stats(Store const& store, std::string_view session_id);

// The work done on the store's connection since it was opened, for tests that count what an
// operation costs.
struct Work {
    std::uint64_t statements = 0;
    std::uint64_t rows = 0;
    // Grows with the rows visited, those a scan passes over included.
    std::uint64_t steps = 0;
};
Work work_done(Store const& store);

// Change log

// Appends one change-log row. Runs inside the calling operation, on the connection it holds.
Result<> log_change(Store const& store, sqlite::Connection& connection, std::string_view entity,
    std::string_view entity_id, std::string_view op, json::Value const& payload);
// The change-log rows after `since`, in order, at most `limit`: objects with the members entity,
// entity_id, node_id, op, payload (null when its text is not JSON), seq and ts.
Result<std::vector<json::Value>> sync_log_since(Store const& store, std::int64_t since, std::int64_t limit);

// Key-value table

Result<std::optional<std::string>> kv_get(Store const& store, std::string_view key);
Result<> kv_set(Store const& store, std::string_view key, std::string_view value);
// The pairs whose key begins with the prefix, byte for byte (case counts, no wildcards), in key order.
Result<std::vector<std::pair<std::string, std::string>>> kv_list_prefix(
    Store const& store, std::string_view prefix);

// Backup copy

// How long a backup copy that other connections keep starting over (with their writes) or holding
// up (with their locks) goes on before it gives up.
inline constexpr std::chrono::milliseconds BACKUP_GIVE_UP_AFTER {30'000};

// Writes a consistent copy of the database into the file at `target` with SQLite's online backup,
// holding the store's lock until the copy is done. A copy that nothing else disturbs always runs
// to its end; a disturbed one fails with a Timeout error once `give_up_after` has passed since it
// began. A target left part-written is not removed.
Result<> backup_to(Store const& store, std::filesystem::path const& target,
    std::chrono::milliseconds give_up_after = BACKUP_GIVE_UP_AFTER);

// Whether a database file passes SQLite's integrity check, opened read-only.
Result<> check_database_file(std::filesystem::path const& file);

// Replaces the open database's content with a database file's, by SQLite's online backup into this
// connection under the store's lock, then brings the schema up to date. The chats the file does not
// hold stay: they are first written into the file, with their messages, change rows and per-chat
// values. The file is to have passed check_database_file already and have this program's tables;
// no side file of the open database is touched.
Result<> restore_from(Store const& store, std::filesystem::path const& source);

// Sync rows

Result<std::vector<SessionDigest>> session_digests(Store const& store);
Result<std::vector<TombstonePair>> list_tombstones(Store const& store);
// For each id in order, its chat; an id without a chat gives nothing.
Result<std::vector<SessionRow>> export_session(Store const& store, std::span<std::string const> ids);
// For each id in order, the chat's messages oldest first.
Result<std::vector<MessageRow>> export_messages(Store const& store, std::span<std::string const> ids);
// A chat's messages in the order of their created_at and id, as sync carries them in pieces: the
// places of those up to `through` (all without it), and at most `count` of those after `after`
// (from the first without it).
Result<std::vector<records::MessagePoint>> message_points(
    Store const& store, std::string_view chat, std::optional<records::MessagePoint> const& through);
Result<std::vector<MessageRow>> messages_after(Store const& store, std::string_view chat,
    std::optional<records::MessagePoint> const& after, std::size_t count);

// Everything whose time text is greater than `since`: chats by updated_at, messages by created_at
// (oldest first) and tombstones by ts.
struct Changes {
    std::vector<SessionRow> sessions;
    std::vector<MessageRow> messages;
    std::vector<TombstonePair> tombstones;
    // The oldest time of a write of this store that was still waiting to commit when these were
    // read: its row is not among them, though its time may be earlier than the reading.
    std::optional<time::TimePoint> waiting_since;
};
Result<Changes> changed_since(Store const& store, std::string_view since);
Result<std::vector<TombstonePair>> tombstones_since(Store const& store, std::string_view since);

// Applying a peer's batch

struct ApplyCounts {
    std::uint64_t sessions = 0; // chats removed by a tombstone plus chat versions written
    std::uint64_t messages = 0; // messages inserted
};

// Merges chats, messages and deletions from another computer, in one transaction: tombstones
// first (a deletion wins over every version of the chat), then chats (a greater updated_at wins),
// then messages (only ever added, and only to chats that exist). Writes no change-log row.
Result<ApplyCounts> apply_sync_batch(Store const& store, std::span<SessionRow const> sessions,
    std::span<MessageRow const> messages, std::span<TombstonePair const> tombstones);

} // namespace qlm::store
