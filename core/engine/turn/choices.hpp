#pragma once

#include "core/json/json_value.hpp"
#include "core/tools/tool_outcome.hpp"

#include <string_view>

// The question card tools as a turn runs them: builtin__ask__choices checks the card the model
// put in front of the person, builtin__ask__done ends the chat's interview mode. They need the
// Engine's store, so they live beside the turn rather than with the other built-in tools.
namespace qlm::engine {
class Engine;
}

namespace qlm::builtins {

enum class QuestionCard { choices, done };

// Never fails: a refusal is an error outcome.
tools::ToolOutcome run_choices(
    engine::Engine const& engine, std::string_view chat_id, QuestionCard card, json::Value const& input);

} // namespace qlm::builtins
