#pragma once

// The node's link to the models: the provider interface and its records, the stream readers, the
// Anthropic, OpenAI-compatible and Ollama clients, the registry, and Ollama model creation.
#include "core/chat/chat.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/ollama.hpp"
#include "core/providers/ollama_create.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/registry.hpp"
#include "core/providers/sse.hpp"
