/*
 * Takes the node id out of each choice in turn and asks the link to switch that computer on,
 * passing over this computer and those already registered. The account's list is read once, before
 * the loop, and serves only to find names, so its absence stops nothing.
 */
#include "core/models/chosen_computers.hpp"

#include "core/engine/models.hpp"

#include <algorithm>

namespace qlm::models {

void reach_chosen_computers(AccountLink const& link, providers::ProviderRegistry const& registry,
    std::vector<std::string> const& choices, std::string_view me)
{
    auto const computers = link.computers.list ? link.computers.list() : std::nullopt;
    for (auto const& choice : choices) {
        if (!choice.starts_with('@'))
            continue;
        auto const slash = choice.find('/');
        if (slash == std::string::npos)
            continue;
        // In "@abc/x/y" the first slash is at 4, so three characters from position 1 give "abc";
        // later slashes belong to the model's key.
        auto const node = std::string_view(choice).substr(1, slash - 1);
        if (node == me || registry.contains(engine::node_provider_id(node)))
            continue;
        std::string name = "another computer";
        if (computers) {
            auto const listed = std::ranges::find(*computers, node, &OtherComputer::node_id);
            if (listed != computers->end())
                name = listed->name;
        }
        // Asked for each computer; one that cannot be switched on stays off until the next try.
        (void)link.use_node_models(node, name);
    }
}

} // namespace qlm::models
