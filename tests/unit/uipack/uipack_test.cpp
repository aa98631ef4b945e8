/*
 * Checks how latest_pack_entry picks one entry from a JSON list for app version "1.0.0". Each case
 * builds its list with pack, and the chosen entry is told apart by its "name", because "app" and
 * "seq" can be equal in two entries.
 */
#include "core/uipack/uipack.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::uipack {
namespace {

// seq is a json::Value rather than a number, so that a case can pass the text "9".
json::Value pack(std::string_view app, json::Value seq, std::string_view name)
{
    return json::Object {{"app", std::string(app)}, {"seq", std::move(seq)}, {"name", std::string(name)}};
}

TEST(LatestPackEntry, HighestSequenceOfTheAppAndTheLaterOnATie)
{
    struct Case {
        std::string name;
        std::vector<json::Value> items;
        std::optional<std::string> chosen;
    };
    std::vector<Case> const cases {
        {"none", {}, std::nullopt},
        {"another app only", {pack("2.0.0", 9, "other")}, std::nullopt},
        {"tie goes to the later", {pack("1.0.0", 3, "first"), pack("1.0.0", 3, "second")}, "second"},
        {"text seq counts 0", {pack("1.0.0", "9", "texty"), pack("1.0.0", 0, "zero")}, "zero"},
        {"negative counts 0", {pack("1.0.0", 1, "one"), pack("1.0.0", -5, "minus")}, "one"},
        {"other app never chosen", {pack("1.0.0", 1, "mine"), pack("1.0.1", 100, "theirs")}, "mine"},
        {"not objects are passed over", {json::Value("1.0.0"), json::Array {}, pack("1.0.0", 2, "real")},
            "real"},
        {"app not a text", {json::Object {{"app", 1}, {"seq", 5}}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const found = latest_pack_entry(c.items, "1.0.0");
        // ASSERT leaves the test on a mismatch, so *c.chosen below is read only when it holds a
        // name.
        ASSERT_EQ(found.has_value(), c.chosen.has_value());
        if (found) {
            EXPECT_EQ((*found)["name"].string(), *c.chosen);
        }
    }
}

} // namespace
} // namespace qlm::uipack
