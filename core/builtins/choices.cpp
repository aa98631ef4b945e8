#include "core/builtins/builtins.hpp"

namespace qlm::builtins {

namespace {

json::Value described_text(std::string_view description)
{
    return json::Object {{"type", "string"}, {"description", description}};
}

json::Value list_of(json::Value items, int min_items, int max_items)
{
    return json::Object {
        {"type", "array"}, {"minItems", min_items}, {"maxItems", max_items}, {"items", std::move(items)}};
}

json::Value object_of(json::Object properties, json::Array required)
{
    return json::Object {
        {"type", "object"}, {"required", std::move(required)}, {"properties", std::move(properties)}};
}

} // namespace

QuestionCardTools choices_tool()
{
    auto option = object_of(
        {{"label", described_text("one to five words")},
            {"description", described_text("optional, one short line on what this choice leads to")}},
        {"label"});
    auto question = object_of({{"question", described_text("the full question, standing on its own")},
                                  {"options", list_of(std::move(option), 2, 4)}},
        {"question", "options"});
    return {
        .choices = {
            .name = "builtin__ask__choices",
            .description
            = "Ask the person one to three questions as a card with choices they tap (they can always "
              "type their own answer). Use it when you need a decision or a fact from them before going "
              "on. Put your recommended choice first and end its label with ' (Recommended)'. After "
              "calling this, stop: their answers arrive as their next message.",
            .input_schema = object_of({{"questions", list_of(std::move(question), 1, 3)}}, {"questions"}),
        },
        .done = {
            .name = "builtin__ask__done",
            .description
            = "End interview mode in this chat once you have the answers you needed; then carry on normally.",
            .input_schema = json::Object {{"type", "object"}, {"properties", json::Object {}}},
        },
    };
}

} // namespace qlm::builtins
