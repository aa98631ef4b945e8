/*
 * Runs the two question card tools: one checks the shape of the card, the other switches the
 * chat's interview mode off. Both answer with a text for the model, and a refusal differs only by
 * its text and the error flag.
 */
#include "core/engine/turn/choices.hpp"

#include "core/base/text.hpp"
#include "core/engine/chat_marks.hpp"

namespace qlm::builtins {

namespace {

// Only the counts and the question's text are checked; labels and descriptions are the model's
// guidance, not rules.
bool is_answerable(json::Value const& question)
{
    auto const* options = question["options"].as_array();
    // Options that are not an array are refused like a wrong count: one or five fail, two to four
    // pass.
    if (!options || options->size() < 2 || options->size() > 4)
        return false;
    return !text::trim(question["question"].as_string().value_or("")).empty();
}

tools::ToolOutcome check_card(json::Value const& input)
{
    auto const* questions = input["questions"].as_array();
    if (!questions || questions->empty() || questions->size() > 3)
        return {"Give one to three questions.", true, {}};
    // One bad question refuses the whole card.
    for (auto const& question : *questions)
        if (!is_answerable(question))
            return {"Each question needs its text and two to four choices.", true, {}};
    return {"The card is in front of the person. Stop here; their answers arrive as their next message.",
        false, {}};
}

} // namespace

tools::ToolOutcome run_choices(
    engine::Engine const& engine, std::string_view chat_id, QuestionCard card, json::Value const& input)
{
    if (card == QuestionCard::choices)
        return check_card(input);
    // When the mode cannot be written the model gets the error's own message.
    if (auto written = engine::set_interview_mode(engine, chat_id, false); !written)
        return {written.error().message(), true, {}};
    return {"Interview mode is off for this chat. Carry on with the work.", false, {}};
}

} // namespace qlm::builtins
