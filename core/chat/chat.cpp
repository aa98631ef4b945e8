/*
 * Gathers text from a message's parts, tests for a kind of part, and builds model entries, with
 * the list version calling the single one so that keys look alike.
 */
#include "core/chat/chat.hpp"

#include <fmt/format.h>

namespace qlm::chat {

std::string ChatMessage::text() const
{
    std::string out;
    for (auto const& part : content)
        if (auto const* text = std::get_if<TextPart>(&part))
            out += text->text;
    return out;
}

// The index is the position in ContentPart, from 0 for TextPart to 4 for ToolResultPart, so
// reordering the variant changes its meaning.
bool ChatMessage::has_part(std::size_t variant_index) const
{
    for (auto const& part : content)
        if (part.index() == variant_index)
            return true;
    return false;
}

ModelEntry model_entry(std::string_view provider, config::Locality locality, std::string model)
{
    ModelEntry entry;
    entry.provider = std::string(provider);
    // Must precede the move of `model` below.
    entry.key = fmt::format("{}/{}", provider, model);
    entry.model = std::move(model);
    entry.locality = locality;
    return entry;
}

std::vector<ModelEntry> model_entries(
    std::string_view provider, config::Locality locality, std::vector<std::string> const& models)
{
    std::vector<ModelEntry> entries;
    entries.reserve(models.size());
    for (auto const& model : models)
        entries.push_back(model_entry(provider, locality, model));
    return entries;
}

} // namespace qlm::chat
