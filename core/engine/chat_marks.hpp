#pragma once

#include "core/base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

// Per-chat marks kept in the store's key-value table, read by the turn and the chat routes alike.
namespace qlm::engine {

class Engine;

// The chat is a person's mirror of a chat shared with them (it has a store::SHARED_MIRROR_OF_PREFIX key).
bool is_shared_mirror(Engine const& engine, std::string_view chat_id);

// The chat is in interview mode (its store::INTERVIEW_PREFIX key is "1").
bool interview_mode(Engine const& engine, std::string_view chat_id);
// The same from the chat's entry under store::INTERVIEW_PREFIX as read (none when there is none).
bool interview_mode_in(std::optional<std::string> const& mark);
Result<> set_interview_mode(Engine const& engine, std::string_view chat_id, bool on);

} // namespace qlm::engine
