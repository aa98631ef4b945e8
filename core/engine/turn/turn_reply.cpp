/*
 * Drains the event channel of one started turn into a single string, blocking the caller until the
 * channel ends or an error event arrives.
 */
#include "core/engine/turn/turn_reply.hpp"

#include "core/base/text.hpp"
#include "core/engine/turn/turn.hpp"

#include <variant>

namespace qlm::phone {

Result<std::string> turn_reply(
    std::shared_ptr<engine::Engine> const& engine, std::string_view chat_id, std::string_view text)
{
    auto events = QLM_TRY(engine::start_turn(engine, chat_id, text, {}));
    std::string reply;
    while (auto event = events.recv()) {
        // Text from before and after tool rounds is joined with no separator; an error discards
        // what was gathered.
        if (auto const* piece = std::get_if<records::TextEvent>(&*event))
            reply += piece->text;
        else if (auto const* error = std::get_if<records::ErrorEvent>(&*event))
            return fail(error->message);
    }
    return std::string(text::trim(reply));
}

} // namespace qlm::phone
