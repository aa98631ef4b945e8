#pragma once

#include "core/base/result.hpp"

#include <string>
#include <string_view>

// The warning lines of the chat turn, logged at WARN under the engine's target.
namespace qlm::util {

inline constexpr std::string_view ENGINE_TARGET = "zk_core::engine";

// A model as the warnings name it: "provider/model".
struct ModelRef {
    std::string_view provider;
    std::string_view model;
};

// "compaction of chat {chat}: {error}"
std::string compaction_failed_text(std::string_view chat_id, Error const& error);
void warn_compaction_failed(std::string_view chat_id, Error const& error);

// "chat {chat}: {provider/model} could not be reached ({reason}); {provider/model} answered"
std::string model_fallback_text(
    std::string_view chat_id, ModelRef unreachable, std::string_view reason, ModelRef answered);
void warn_model_fallback(
    std::string_view chat_id, ModelRef unreachable, std::string_view reason, ModelRef answered);

} // namespace qlm::util
