#pragma once

#include "core/models/account_link.hpp"
#include "core/providers/registry.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qlm::models {

// For each choice "@{node}/..." that names another computer whose provider ("pc-" and its id) is
// not in the registry, switches that computer's models on, named as the account lists it ("another
// computer" when it does not). Failures are left to the next try.
void reach_chosen_computers(AccountLink const& link, providers::ProviderRegistry const& registry,
    std::vector<std::string> const& choices, std::string_view me);

} // namespace qlm::models
