#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// The models of an Ollama server that is one of the providers: pulling one with its progress as
// an event stream, reading its settings, removing it (Ollama's HTTP API at the provider's
// address), and making new ones on this computer from another model or a .gguf file (the Ollama
// program's create command).
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// Body {"provider"?, "model"}; no provider is "ollama".
Response post_models_pull(engine::SharedEngine const& engine, Request& request);
Response post_models_show(engine::SharedEngine const& engine, Request& request);
Response post_models_delete(engine::SharedEngine const& engine, Request& request);
// Body {"base_model", "new_name", "template"?, "system"?, "params"}.
Response post_models_derive(engine::SharedEngine const& engine, Request& request);
// Body {"name", "path", "template"?, "system"?, "params"}; the path "~" expanded.
Response post_models_import(engine::SharedEngine const& engine, Request& request);

// The frames of a pull answer as its pieces arrive. Ollama writes one JSON record per line, but
// its pieces may end inside a line: such a line waits for its line break, so that every frame
// holds a whole record. A line that grows past MAX_HELD_LINE without one is framed as it stands.
class PullFrames {
public:
    static constexpr std::size_t MAX_HELD_LINE = 1024 * 1024;

    // The frames of the lines that this piece completes; the unfinished rest is held.
    std::string piece(std::string_view bytes);
    // The frames of what is still held when the answer has ended.
    std::string end();

private:
    std::string m_held;
};

} // namespace qlm::api
