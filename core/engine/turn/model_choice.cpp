/*
 * Collects notes on the default choices up to the first one with a model, where the walk stops: of
 * unusable, usable, unusable, only the first gets a note.
 */
#include "core/engine/turn/model_choice.hpp"

namespace qlm::api {

bool choice_note_list_step(std::vector<json::Value>& notes, engine::CheckedChoice const& checked)
{
    if (checked.model)
        return false;
    notes.emplace_back(json::Object {{"choice", checked.choice}, {"why", checked.note}});
    return true;
}

std::vector<json::Value> choice_note_list(std::vector<engine::CheckedChoice> const& checked)
{
    std::vector<json::Value> notes;
    for (auto const& entry : checked)
        if (!choice_note_list_step(notes, entry))
            break;
    return notes;
}

} // namespace qlm::api
