#include "core/services/services.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::services {
namespace {

std::string entries(std::string_view members)
{
    return std::string(R"({"services":{)") + std::string(members) + "}}";
}

TEST(ServicesMerge, TheLaterChangeWinsAndATieKeepsTheCurrentEntry)
{
    auto const current = entries(R"("a":{"changed":10,"key_sealed":"mine"},"b":{"changed":10},)"
                                 R"("c":{"changed":10,"key_sealed":"mine"})");
    struct Case {
        char const* name;
        std::string current;
        std::string incoming;
        std::string merged;
    };
    Case const cases[] = {
        {"a tie", current, entries(R"("a":{"changed":10,"key_sealed":"theirs"})"), current},
        {"older", current, entries(R"("a":{"changed":9,"key_sealed":"theirs"})"), current},
        {"newer", current, entries(R"("a":{"changed":11,"key_sealed":"theirs"})"),
            entries(R"("a":{"changed":11,"key_sealed":"theirs"},"b":{"changed":10},)"
                    R"("c":{"changed":10,"key_sealed":"mine"})")},
        {"a removal travels", current, entries(R"("c":{"changed":12,"removed":true})"),
            entries(
                R"("a":{"changed":10,"key_sealed":"mine"},"b":{"changed":10},"c":{"changed":12,"removed":true})")},
        {"a new entry", current, entries(R"("0":{"changed":1})"),
            entries(R"("0":{"changed":1},"a":{"changed":10,"key_sealed":"mine"},"b":{"changed":10},)"
                    R"("c":{"changed":10,"key_sealed":"mine"})")},
        {"incoming unreadable", current, R"({"services":{"a":{"removed":true}}})", current},
        {"incoming not JSON", current, "{", current},
        {"current unreadable", "not json", entries(R"("a":{"changed":1})"), entries(R"("a":{"changed":1})")},
        {"both empty", "", "", "{\n  \"services\": {}\n}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const merged = merge_services_text(c.current, c.incoming);
        if (c.merged.starts_with("{\n")) {
            EXPECT_EQ(merged, c.merged);
            continue;
        }
        EXPECT_EQ(merged, file_to_pretty_json(QLM_MUST(file_from_json(c.merged))));
    }
}

TEST(ServicesMerge, TheFileIsWrittenOnlyWhenTheMergeChangesIt)
{
    test_support::TempDir dir;
    auto const first = entries(R"("a":{"changed":10})");
    EXPECT_TRUE(QLM_MUST(merge_services_file(dir.path(), first)));
    EXPECT_EQ(load_services(dir.path()), QLM_MUST(file_from_json(first)));
    EXPECT_FALSE(QLM_MUST(merge_services_file(dir.path(), first)));
    EXPECT_FALSE(QLM_MUST(merge_services_file(dir.path(), "garbage")));
    EXPECT_TRUE(QLM_MUST(merge_services_file(dir.path(), entries(R"("a":{"changed":11,"removed":true})"))));
    EXPECT_TRUE(load_services(dir.path()).services.at("a").removed);
}

} // namespace
} // namespace qlm::services
