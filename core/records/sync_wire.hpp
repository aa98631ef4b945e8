#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"

// The records two computers of one account exchange when they sync: who is asking, what each
// holds, a batch of changes and what applying it did. Bodies are read from the opened bytes and
// written as compact text.
//
// The paths inside these records come from another computer. They stay plain data here: whoever
// turns one into a place on disk goes through the containment helper.
namespace qlm::records {

// A computer introducing itself.
struct Hello {
    std::string id; // node id
    std::string name;
    std::vector<std::string> addresses; // "host:port", IPv6 hosts in brackets
    std::string ts; // RFC 3339 text, taken as it comes

    friend bool operator==(Hello const&, Hello const&) = default;
};
// clang-format off
QLM_RECORD(Hello,
    field(&Self::id, "id", required),
    field(&Self::name, "name", required),
    field(&Self::addresses, "addresses", required),
    field(&Self::ts, "ts", defaulted));
// clang-format on

// One synced file of a manifest.
struct FileEntry {
    std::string path; // relative to the account folder, parts joined by "/"
    std::int64_t mtime_ms = 0;
    std::uint64_t size = 0;
    std::string hash; // 32 characters, see sync_file_hash

    friend bool operator==(FileEntry const&, FileEntry const&) = default;
};
// clang-format off
QLM_RECORD(FileEntry,
    field(&Self::path, "path", required),
    field(&Self::mtime_ms, "mtime_ms", required),
    field(&Self::size, "size", required),
    field(&Self::hash, "hash", required));
// clang-format on

// What a computer holds.
struct Manifest {
    Hello node;
    std::vector<FileEntry> files;
    std::vector<SessionDigest> sessions;
    std::vector<TombstonePair> tombstones; // deleted chats only
    // Whether it answers `pieces` of a pull request; older computers leave this out.
    bool pieces = false;

    friend bool operator==(Manifest const&, Manifest const&) = default;
};
// clang-format off
QLM_RECORD(Manifest,
    field(&Self::node, "node", required),
    field(&Self::files, "files", required),
    field(&Self::sessions, "sessions", required),
    field(&Self::tombstones, "tombstones", required),
    field(&Self::pieces, "pieces", defaulted));
// clang-format on

// A place in a chat's messages, which go in the order of their created_at and then their id.
struct MessagePoint {
    std::string created_at;
    std::string id;

    friend bool operator==(MessagePoint const&, MessagePoint const&) = default;
    friend auto operator<=>(MessagePoint const&, MessagePoint const&) = default;
};
// clang-format off
QLM_RECORD(MessagePoint,
    field(&Self::created_at, "created_at", required),
    field(&Self::id, "id", required));
// clang-format on

// The asker's messages of a chat up to a point: how many, and the digest of their ids in order.
struct HeldMessages {
    std::uint64_t count = 0;
    std::string digest;

    friend bool operator==(HeldMessages const&, HeldMessages const&) = default;
};
// clang-format off
QLM_RECORD(HeldMessages,
    field(&Self::count, "count", required, as_usize),
    field(&Self::digest, "digest", required));
// clang-format on

// A chat's messages asked for a piece at a time: those after `after`, all without it. With
// `held`, the answerer goes on after `after` only when it holds the same messages up to there,
// and otherwise starts from the first.
struct MessagePiece {
    std::string id; // chat id
    std::optional<MessagePoint> after;
    std::optional<HeldMessages> held;

    friend bool operator==(MessagePiece const&, MessagePiece const&) = default;
};
// clang-format off
QLM_RECORD(MessagePiece,
    field(&Self::id, "id", required),
    field(&Self::after, "after", optional),
    field(&Self::held, "held", optional));
// clang-format on

// Where the piece of a chat that a bundle carries ends: none when the chat's last message went.
struct PieceEnd {
    std::string id;
    std::optional<MessagePoint> next;

    friend bool operator==(PieceEnd const&, PieceEnd const&) = default;
};
// clang-format off
QLM_RECORD(PieceEnd,
    field(&Self::id, "id", required),
    field(&Self::next, "next", optional));
// clang-format on

// One file carried whole.
struct FileData {
    std::string path;
    std::int64_t mtime_ms = 0;
    std::string content_b64; // standard alphabet, padded

    friend bool operator==(FileData const&, FileData const&) = default;
};
// clang-format off
QLM_RECORD(FileData,
    field(&Self::path, "path", required),
    field(&Self::mtime_ms, "mtime_ms", required),
    field(&Self::content_b64, "content_b64", required));
// clang-format on

// A batch of changes from one computer to another; every member may be missing.
struct Bundle {
    std::optional<Hello> from;
    std::vector<FileData> files;
    std::vector<SessionRow> sessions;
    std::vector<MessageRow> messages;
    std::vector<TombstonePair> tombstones;
    // One per chat asked for in pieces that this bundle carries messages of.
    std::vector<PieceEnd> pieces;

    friend bool operator==(Bundle const&, Bundle const&) = default;
};
// clang-format off
QLM_RECORD(Bundle,
    field(&Self::from, "from", defaulted),
    field(&Self::files, "files", defaulted),
    field(&Self::sessions, "sessions", defaulted),
    field(&Self::messages, "messages", defaulted),
    field(&Self::tombstones, "tombstones", defaulted),
    field(&Self::pieces, "pieces", defaulted));
// clang-format on

// What one computer asks of another: files by path, chat rows and whole chats' messages by id,
// chats' messages in pieces; `budget`, when given, how much the answer carries at most by the
// batching estimates. Older computers pass over the last two.
struct PullRequest {
    Hello from;
    std::vector<std::string> files;
    std::vector<std::string> sessions;
    std::vector<std::string> messages_for;
    std::vector<MessagePiece> pieces;
    std::optional<std::uint64_t> budget;

    friend bool operator==(PullRequest const&, PullRequest const&) = default;
};
// clang-format off
QLM_RECORD(PullRequest,
    field(&Self::from, "from", required),
    field(&Self::files, "files", required),
    field(&Self::sessions, "sessions", required),
    field(&Self::messages_for, "messages_for", required),
    field(&Self::pieces, "pieces", defaulted),
    field(&Self::budget, "budget", defaulted, as_usize));
// clang-format on

// The content of a pairing code: the team key's text, the computer that made it and its relay.
struct PairCode {
    std::uint8_t v = 1;
    std::string key;
    Hello node;
    std::optional<std::string> relay;

    friend bool operator==(PairCode const&, PairCode const&) = default;
};
// clang-format off
QLM_RECORD(PairCode,
    field(&Self::v, "v", required),
    field(&Self::key, "key", required),
    field(&Self::node, "node", required),
    field(&Self::relay, "relay", optional));
// clang-format on

// What applying a bundle changed.
struct ApplyReport {
    std::uint64_t files = 0;
    std::uint64_t sessions = 0;
    std::uint64_t messages = 0;

    friend bool operator==(ApplyReport const&, ApplyReport const&) = default;
};
// clang-format off
QLM_RECORD(ApplyReport,
    field(&Self::files, "files", required, as_usize),
    field(&Self::sessions, "sessions", required, as_usize),
    field(&Self::messages, "messages", required, as_usize));
// clang-format on

// No file larger than this goes into a bundle or a manifest: a bundle is read and written whole.
inline constexpr std::uint64_t SYNC_FILE_LIMIT = 67'108'864;

// Each reads one record from the whole of an opened body: only whitespace may follow it.
Result<Hello> hello_from_json(std::string_view bytes);
Result<FileEntry> file_entry_from_json(std::string_view bytes);
Result<Manifest> manifest_from_json(std::string_view bytes);
Result<FileData> file_data_from_json(std::string_view bytes);
Result<Bundle> bundle_from_json(std::string_view bytes);
Result<ApplyReport> apply_report_from_json(std::string_view bytes);
Result<PullRequest> pull_request_from_json(std::string_view bytes);
Result<PairCode> pair_code_from_json(std::string_view bytes);
// The relay's list of the bundles waiting for a computer: a JSON array of texts.
Result<std::vector<std::string>> text_list_from_json(std::string_view bytes);

// Each appends the record's compact text, every member in the order above.
void encode_hello(std::string& out, Hello const& hello);
void encode_file_entry(std::string& out, FileEntry const& entry);
void encode_manifest(std::string& out, Manifest const& manifest);
void encode_file_data(std::string& out, FileData const& data);
void encode_bundle(std::string& out, Bundle const& bundle);
void encode_apply_report(std::string& out, ApplyReport const& report);
void encode_pull_request(std::string& out, PullRequest const& request);
void encode_pair_code(std::string& out, PairCode const& code);

// The sync status form: files, messages, sessions.
json::Value apply_report_to_value(ApplyReport const& report);

// Whether the file at this path is a memory file, whose hash ignores line order and repeats.
bool is_memory_file(std::string_view path);
// The hash a manifest lists for a file: for a memory file "m" and 31 hexadecimal digits of the
// SHA-256 of its distinct non-blank lines in byte order; otherwise 32 hexadecimal digits of the
// SHA-256 of its bytes.
std::string sync_file_hash(std::string_view path, std::string_view content);

} // namespace qlm::records
