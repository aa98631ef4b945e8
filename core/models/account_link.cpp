/*
 * Builds the AccountLink through which the model code reaches the account, as a set of functions.
 * One builder gives a link for when nobody is signed in, whose functions answer with nothing or an
 * error; the other forwards each call to the account functions with the Engine. A linked function
 * looks up the account's state when it is called, so the link itself holds no copy that could go
 * stale.
 */
#include "core/models/account_link.hpp"

#include "core/account/account.hpp"
#include "core/engine/engine.hpp"

#include <utility>

namespace qlm::models {

namespace {

// The whole body of a GET on another computer.
Result<NodeReply> get_whole(engine::Engine const& engine, OtherComputer const& computer,
    std::string_view path, std::chrono::milliseconds limit)
{
    auto reply
        = QLM_TRY(account::call_node_with_timeout(limit, engine, computer.node_id, "GET", path, {}, {}));
    NodeReply whole {.status = reply.status, .body = {}};
    // next() gives an empty piece at the end of the body. An error part of the way drops what was
    // gathered, so a cut-off body is never returned as whole. The status is passed on unjudged,
    // for the caller to check.
    while (true) {
        auto piece = QLM_TRY(reply.next());
        if (!piece)
            break;
        whole.body += *piece;
    }
    return whole;
}

} // namespace

// Each function is filled in, so a caller can use this link without testing for empty ones. The
// computer list is absent, not empty.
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

AccountLink account_link(engine::Engine const& engine)
{
    // The link is used while its caller holds the Engine, as every route and task does.
    auto const* held = &engine;
    // The functions capture the pointer by value; capturing the local itself by reference would
    // dangle once this returns.
    return AccountLink {
        .state =
            [held] {
                // The other two flags depend on this one: signed out, both are false and neither
                // the settings nor the key is looked up.
                bool const signed_in = account::account_token(*held).has_value();
                return AccountState {
                    .signed_in = signed_in,
                    .pending = signed_in && held->config.read()->account.pending,
                    .linked = signed_in && account::wrap_key(*held).has_value(),
                };
            },
        .computers = {.list = [held]() -> std::optional<std::vector<OtherComputer>> {
                          auto nodes = account::list_nodes(*held);
                          // A failed listing gives no list, which a caller can tell from an
                          // account with no computers.
                          if (!nodes)
                              return std::nullopt;
                          std::vector<OtherComputer> computers;
                          for (auto& node : *nodes) {
                              // Worked out before the next line moves node_id away.
                              bool const phone = account::is_phone_node(node.node_id);
                              computers.push_back({std::move(node.node_id), std::move(node.name), phone});
                          }
                          return computers;
                      },
            .call = [held](OtherComputer const& computer, std::string_view path,
                        std::chrono::milliseconds limit) { return get_whole(*held, computer, path, limit); }},
        .fetch_nodes = [held] { return account::fetch_nodes(*held); },
        .clear_nodes_cache = [] { account::clear_nodes_cache(); },
        .use_node_models = [held](std::string_view node_id, std::string_view name) -> Result<> {
            // The provider entry goes into the settings of the Engine that asked.
            QLM_TRY(account::use_node_models(const_cast<engine::Engine&>(*held), node_id, name, true));
            return {};
        },
        .key_seal = [held]() -> std::optional<services::KeySeal> {
            auto key = account::wrap_key(*held);
            if (!key)
                return std::nullopt;
            // Both functions carry their own copy of the key, so they work without the Engine and
            // keep to this key. After a key change, ask key_seal again.
            return services::KeySeal {
                .seal = [key = *key](std::string_view plain) { return account::seal(key, plain); },
                .open = [key = *key](std::string_view sealed) -> Result<std::string> {
                    auto opened = QLM_TRY(account::open_sealed(key, sealed));
                    return std::string(opened.begin(), opened.end());
                },
            };
        },
    };
}

} // namespace qlm::models
