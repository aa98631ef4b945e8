#pragma once

#include "core/records/message.hpp"

#include <vector>

// Chats shared with other people.
namespace qlm::people {

// The messages a shared chat copies: the person's and the agents' texts, in their order; tool
// traffic, system prompts and blank texts stay behind.
std::vector<records::StoreMessage> shareable_messages(std::vector<records::StoreMessage> messages);

} // namespace qlm::people
