#include "core/models/account_link.hpp"

namespace qlm::models {

AccountLink signed_out_link()
{
    return AccountLink {
        .state = [] { return AccountState {}; },
        .computers = {.list = [] { return std::optional<std::vector<OtherComputer>>(); },
            .call = [](OtherComputer const&, std::string_view,
                        std::chrono::milliseconds) -> Result<NodeReply> { return fail("Sign in first."); }},
        .fetch_nodes = []() -> Result<json::Value> { return fail("Sign in first."); },
        .clear_nodes_cache = [] {},
        .use_node_models
        = [](std::string_view, std::string_view) -> Result<> { return fail("Sign in first."); },
        .key_seal = [] { return std::optional<services::KeySeal>(); },
    };
}

AccountLink account_link(engine::Engine const&)
{
    return signed_out_link();
}

} // namespace qlm::models
