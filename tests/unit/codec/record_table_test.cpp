/*
 * Declares two small records with their field tables, then checks what those tables drive: the
 * list of names and presence rules, the defaults filled in on reading, and the members left out on
 * writing. Error texts are compared whole, so a change of wording fails here too.
 */
#include "core/codec/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qlm::codec::table_test {
namespace {

struct SendBody {
    std::string text;
    std::vector<std::string> attachments;
    std::optional<std::string> agent;
    std::optional<std::string> model;
};
// Only model carries skip_none, so an empty model leaves no member in the output while an empty
// agent is written as null.
QLM_RECORD(SendBody, field(&Self::text, "text", required),
    field(&Self::attachments, "attachments", defaulted), field(&Self::agent, "agent", defaulted),
    field(&Self::model, "model", optional, skip_none));

struct Renamed {
    bool on = true;
};
QLM_RECORD_NAMED(Renamed, "OnOff", field(&Self::on, "on", defaulted(true)));

// Other readers (TOML) walk the same table: names, presence and members in declaration order.
TEST(RecordTable, FieldsInDeclarationOrder)
{
    std::vector<std::string> seen;
    // The comma fold runs left to right over the unpacked tuple, so seen gets the table's own
    // order.
    std::apply(
        [&](auto const&... field) {
            auto describe = [](auto const& f) {
                std::string rule = f.presence == Presence::Required ? "required"
                    : f.presence == Presence::Optional              ? "optional"
                                                                    : "defaulted";
                return std::string(f.name) + " " + rule;
            };
            (seen.push_back(describe(field)), ...);
        },
        table_of<SendBody>.fields);
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "text required", "attachments defaulted", "agent defaulted", "model optional"}));
    EXPECT_EQ(table_of<SendBody>.name, "SendBody");
    EXPECT_EQ(field_count<SendBody>, 4u);
    // Indexes count from zero and names match by exact case: agent is 2, Agent gives -1.
    EXPECT_EQ(field_index<SendBody>("agent"), 2);
    EXPECT_EQ(field_index<SendBody>("Agent"), -1);
    EXPECT_EQ(table_of<Renamed>.name, "OnOff");
}

TEST(RecordTable, DefaultsComeFromTheTable)
{
    auto on = from_json<Renamed>("{}");
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->on);
    EXPECT_EQ(from_json<Renamed>("5").error().message(),
        "invalid type: integer `5`, expected struct OnOff at line 1 column 1");
    // A record also reads from an array by position, so 1 lands in the boolean; from_body puts the
    // path [0] before the same text.
    EXPECT_EQ(from_json<Renamed>("[1]").error().message(),
        "invalid type: integer `1`, expected a boolean at line 1 column 2");
    EXPECT_EQ(from_body<Renamed>("[1]").error().message(),
        "[0]: invalid type: integer `1`, expected a boolean at line 1 column 2");
}

TEST(RecordTable, SkipRules)
{
    SendBody body {"t", {}, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(body), R"({"text":"t","attachments":[],"agent":null})");
    body.model = "m";
    EXPECT_EQ(to_json(body), R"({"text":"t","attachments":[],"agent":null,"model":"m"})");
}

} // namespace
} // namespace qlm::codec::table_test
