/*
 * Checks how runtime parts and install progress turn into JSON values, by comparing their
 * serialised text with literals whose keys are sorted.
 */
#include "core/records/runtime_status.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::records {
namespace {

// Comparing text instead of values pins the key order and the null for an absent error as well as
// the contents.
TEST(RuntimeStatusTest, ValuesAreInKeyOrder)
{
    struct Case {
        char const* name;
        json::Value value;
        char const* text;
    };
    // The records are filled by position. For a part that is id, label, installed, version, path,
    // downloading; for progress it is key, label, completed, total, approx, speed, state, error.
    // In the failed download, 1048576 is therefore the completed amount and 8388608 the total.
    Case const cases[] = {
        {"part being installed",
            part_to_value(
                {"engine", "Training, media and voice engine", false, "", "/data/runtime/engine", true}),
            R"({"downloading":true,"id":"engine","installed":false,"label":"Training, media and voice engine",)"
            R"("path":"/data/runtime/engine","version":""})"},
        {"installed part",
            part_to_value({"llama", "Text model runtime", true, "b6000", "/data/runtime/llama", false}),
            R"({"downloading":false,"id":"llama","installed":true,"label":"Text model runtime",)"
            R"("path":"/data/runtime/llama","version":"b6000"})"},
        {"running install",
            progress_to_value({"install:uv", "Installing uv", 0, 0, true, 0, "running", std::nullopt}),
            R"({"approx":true,"completed":0,"error":null,"key":"install:uv","label":"Installing uv","speed":0,)"
            R"("state":"running","total":0})"},
        {"failed download",
            progress_to_value({"llama.part", "Text model runtime", 1048576, 8388608, false, 4096, "failed",
                "connection reset"}),
            R"({"approx":false,"completed":1048576,"error":"connection reset","key":"llama.part",)"
            R"("label":"Text model runtime","speed":4096,"state":"failed","total":8388608})"},
    };
    for (auto const& c : cases) {
        // The conversions already ran while the table was built, so the loop only serialises and
        // compares.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_string(c.value), c.text);
    }
}

} // namespace
} // namespace qlm::records
