#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/json/json_value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qlm::engine {
class Engine;
}

// The answers that tell the person how a model service did: a provider test in plain sentences,
// and the Ollama server behind a provider id.
namespace qlm::models {

// {"ok": true, "models": [label, else name, ...]}; an empty list, or a failure with a sentence
// chosen from its message and the message itself as "detail", gives "ok" false.
json::Value provider_test_answer(Result<std::vector<chat::ModelEntry>> const& outcome);

// The base address of the Ollama provider with that id, without trailing "/". Fails with
// "no provider '{}'" and "provider '{}' is not an Ollama server".
Result<std::string> ollama_provider(engine::Engine const& engine, std::string_view id);

} // namespace qlm::models
