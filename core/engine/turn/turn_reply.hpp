#pragma once

#include "core/base/result.hpp"

#include <memory>
#include <string>
#include <string_view>

// One whole turn in a chat, for callers that want only its words: a hand-off to another agent,
// and the phone line.
namespace qlm::engine {
class Engine;
}

namespace qlm::phone {

// Starts a turn of the chat's own agent with `text` as the person's message and waits for its
// end; gives the reply's text trimmed, or the message of the first error event. The turn itself
// runs on to its end and stores its messages either way.
Result<std::string> turn_reply(
    std::shared_ptr<engine::Engine> const& engine, std::string_view chat_id, std::string_view text);

} // namespace qlm::phone
