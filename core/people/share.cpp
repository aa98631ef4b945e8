/*
 * Narrows a chat's messages to what can be shared: user and assistant messages of kind "text"
 * whose content is not blank, kept in order.
 */
#include "core/people/people.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::people {

std::vector<records::StoreMessage> shareable_messages(std::vector<records::StoreMessage> messages)
{
    std::erase_if(messages, [](records::StoreMessage const& m) {
        bool spoken = m.role == records::Role::user || m.role == records::Role::assistant;
        return !spoken || m.kind != "text" || text::trim(m.content).empty();
    });
    return messages;
}

} // namespace qlm::people
