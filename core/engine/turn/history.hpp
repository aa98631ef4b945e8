#pragma once

#include "core/chat/chat.hpp"
#include "core/config/data_dir.hpp"
#include "core/records/message.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The chat's stored messages as the conversation a model takes: tool messages become a call in
// an assistant message and a result in a tool message, other agents' replies become marked user
// messages, and the pictures and earlier tool results are cut down to fit.
namespace qlm::engine {

inline constexpr char NOT_TEXT_RESULT[] = "[This result was not text, so it is left out.]";

// The result as the model may see it: a long result that is not text is replaced, a text longer
// than `limit` bytes is cut at a character boundary with a note of its full size.
std::string clip_tool_result(std::string_view text, std::size_t limit);

// `messages` are those after the ones the newest summary covers, oldest first; `names` maps agent
// slugs to the names shown for them. Never fails.
std::vector<chat::ChatMessage> history_for_model(config::DataPaths const& paths, std::string_view chat_id,
    std::span<records::StoreMessage const> messages, bool supports_images, std::string_view answering_agent,
    std::string_view chat_agent, std::map<std::string, std::string> const& names);

// The person's new message: its text, then the parts of its attachments.
chat::ChatMessage user_message_for_model(config::DataPaths const& paths, std::string_view chat_id,
    std::string_view text, std::vector<std::string> const& attachments, bool supports_images);

// Keeps the pictures of the newest user message that has any, and clips the earlier tool results
// to half the window (between 1000 and 4000 bytes; 4000 when the window is not known).
void trim_history(std::vector<chat::ChatMessage>& history, std::uint64_t context_window);

void append_content_parts(std::vector<chat::ContentPart>& parts, std::vector<chat::ContentPart> more);
chat::ChatRequest clone_chat_request(chat::ChatRequest const& request);

} // namespace qlm::engine
