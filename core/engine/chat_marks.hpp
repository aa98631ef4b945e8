#pragma once

#include "core/base/result.hpp"

#include <string_view>

// Per-chat marks kept in the store's key-value table, read by the turn and the chat routes alike.
namespace qlm::engine {

class Engine;

inline constexpr char SHARED_MIRROR_PREFIX[] = "shared_mirror_of.";

// The chat is a person's mirror of a chat shared with them ("shared_mirror_of.{chat}" is set).
bool is_shared_mirror(Engine const& engine, std::string_view chat_id);

// The chat is in interview mode ("interview.{chat}" is "1").
bool interview_mode(Engine const& engine, std::string_view chat_id);
Result<> set_interview_mode(Engine const& engine, std::string_view chat_id, bool on);

} // namespace qlm::engine
