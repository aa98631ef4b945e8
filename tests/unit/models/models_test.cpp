/*
 * Checks the JSON text of a model entry, where size and label appear only when they are set.
 */
#include "core/models/models.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::models {
namespace {

TEST(ModelEntryTest, LeavesOutWhatIsNotKnown)
{
    struct Case {
        char const* name;
        chat::ModelEntry entry;
        char const* expected;
    };
    Case const cases[] = {
        {"four members",
            {"anthropic", "claude-sonnet-4-5", "anthropic/claude-sonnet-4-5", config::Locality::cloud, {},
                {}},
            R"({"key":"anthropic/claude-sonnet-4-5","locality":"cloud","model":"claude-sonnet-4-5","provider":"anthropic"})"},
        {"size and label",
            {"local", "variant:terse", "local/variant:terse", config::Locality::local, 4294967296u, "Terse"},
            R"({"key":"local/variant:terse","label":"Terse","locality":"local","model":"variant:terse",)"
            R"("provider":"local","size_bytes":4294967296})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_string(model_entry_to_value(c.entry)), c.expected);
    }
}

} // namespace
} // namespace qlm::models
