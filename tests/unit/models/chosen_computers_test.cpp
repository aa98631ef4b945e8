/*
 * Checks which computers named in chosen model keys get switched on, using a recording callback
 * instead of a real account.
 */
#include "core/models/chosen_computers.hpp"

#include <gtest/gtest.h>

namespace qlm::models {
namespace {

TEST(ChosenComputers, OnlyOtherComputersWithoutTheirProviderAreSwitchedOn)
{
    std::vector<std::pair<std::string, std::string>> switched;
    auto link = signed_out_link();
    link.computers.list = [] {
        return std::optional<std::vector<OtherComputer>>({{"DeskNode01x", "Desk", false}});
    };
    link.use_node_models = [&](std::string_view node, std::string_view name) -> Result<> {
        switched.emplace_back(node, name);
        // Failing on purpose: the second computer must still be tried after the first one's error.
        return fail("unknown computer");
    };
    providers::ProviderRegistry registry;
    // Stands for Laptop00001, lowered and cut to ten characters after "pc-". The null provider
    // shows that the key alone counts.
    registry.emplace("pc-laptop0000", nullptr);

    reach_chosen_computers(link, registry,
        {"groq/m", "@me/local/a.gguf", "@DeskNode01x/local/b.gguf", "@Laptop00001/local/c", "@stranger/x/y",
            "@noslash"},
        "me");
    // Skipped are the key without "@", the own node "me", the laptop and the key without a slash.
    // An unlisted computer gets a general name.
    EXPECT_EQ(switched,
        (std::vector<std::pair<std::string, std::string>> {
            {"DeskNode01x", "Desk"}, {"stranger", "another computer"}}));
}

} // namespace
} // namespace qlm::models
