#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"

// The chat records: the row as it travels between computers, the short digest a computer shows its
// peers, and the chat as the store hands it out.
namespace qlm::records {

// A whole row of the sessions table, every column as the store keeps it; the times are not parsed.
struct SessionRow {
    std::string id;
    std::string agent;
    std::optional<std::string> project;
    std::string title;
    std::string provider;
    std::string model;
    std::string created_at;
    std::string updated_at;
    std::string origin_node;

    friend bool operator==(SessionRow const&, SessionRow const&) = default;
};
// clang-format off
QLM_RECORD(SessionRow,
    field(&Self::id, "id", required),
    field(&Self::agent, "agent", required),
    field(&Self::project, "project", optional),
    field(&Self::title, "title", required),
    field(&Self::provider, "provider", required),
    field(&Self::model, "model", required),
    field(&Self::created_at, "created_at", required),
    field(&Self::updated_at, "updated_at", required),
    field(&Self::origin_node, "origin_node", required));
// clang-format on

// Which state of a chat a computer holds.
struct SessionDigest {
    std::string id;
    std::string updated_at;
    std::int64_t msg_count = 0;
    std::string last_msg; // the newest message's created_at; empty without messages

    friend bool operator==(SessionDigest const&, SessionDigest const&) = default;
};
// clang-format off
QLM_RECORD(SessionDigest,
    field(&Self::id, "id", required),
    field(&Self::updated_at, "updated_at", required),
    field(&Self::msg_count, "msg_count", required),
    field(&Self::last_msg, "last_msg", required));
// clang-format on

// A chat as the store hands it out. Only ever written.
struct StoreSession {
    std::string id;
    std::string agent;
    std::optional<std::string> project;
    std::string title;
    ModelRef model;
    time::TimePoint created_at;
    time::TimePoint updated_at;
};
// clang-format off
QLM_RECORD(StoreSession,
    field(&Self::id, "id", required),
    field(&Self::agent, "agent", required),
    field(&Self::project, "project", optional),
    field(&Self::title, "title", required),
    field(&Self::model, "model", required),
    field(&Self::created_at, "created_at", required),
    field(&Self::updated_at, "updated_at", required));
// clang-format on

// A deleted chat: its id and the time of the deletion as stored. Its JSON form is the array of the
// two texts.
using TombstonePair = std::pair<std::string, std::string>;

Result<SessionRow> session_row_from_json(std::string_view text);
Result<SessionRow> session_row_from_json_bytes(std::string_view bytes);
// Appends the compact text: all nine members, null for a missing project.
void session_row_to_json(std::string& out, SessionRow const& row);

Result<SessionDigest> session_digest_from_json(std::string_view text);
Result<SessionDigest> session_digest_from_json_bytes(std::string_view bytes);
void session_digest_to_json(std::string& out, SessionDigest const& digest);

// As a JSON value its members are in key order; as compact text in the order of the record.
json::Value session_to_value(StoreSession const& session);
void session_to_json(std::string& out, StoreSession const& session);

} // namespace qlm::records
