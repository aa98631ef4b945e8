#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agents invited into a chat besides its own, kept in sessions/{chat id}/participants.json
// (earlier versions kept them under the kv key store::PARTICIPANTS_OLD_PREFIX + chat id).
namespace qlm::engine {

class Engine;

// Refused for a chat id that could leave the sessions folder.
Result<std::filesystem::path> participants_path(Engine const& engine, std::string_view chat_id);
// Never fails: a list that cannot be read is empty. Moves a list found under the old key into the
// file.
std::vector<std::string> chat_participants(Engine const& engine, std::string_view chat_id);
// The same with the old key's entry as the caller read it from the store, or failed to.
std::vector<std::string> chat_participants(
    Engine const& engine, std::string_view chat_id, Result<std::optional<std::string>> const& old_entry);
// Replaces the chat's list: its own agent and repeats left out, every other slug must name an
// agent. Nothing is written when any check fails.
Result<> set_chat_participants(
    Engine const& engine, std::string_view chat_id, std::vector<std::string> const& slugs);
// Writes the list as it is, empties the old key and counts a change, holding the chat's folder:
// "no such session" for a chat the store does not have.
Result<> write_participants(
    Engine const& engine, std::string_view chat_id, std::vector<std::string> const& slugs);

// An agent of a chat as the turn shows it.
struct ParticipantInfo {
    std::string slug;
    std::string name;
    std::string role;
};

// Adds each participant's slug with its name; a later one with the same slug wins.
std::map<std::string, std::string> participant_names(
    std::vector<ParticipantInfo> const& participants, std::map<std::string, std::string> names = {});
// "{name} ({role})", or the name alone when the role is empty.
std::string participant_label(ParticipantInfo const& participant);

} // namespace qlm::engine
