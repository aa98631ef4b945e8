#pragma once

#include "core/account/client.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "server/api/answer.hpp"

#include <string>
#include <string_view>

// What the account route files share: one op of the account service answered as it came.
namespace qlm::api::account_calls {

// 200 with the service's answer, or 400 with the call's text.
inline server::http::Response service_answer(Result<json::Value> const& answer)
{
    if (!answer)
        return error_response(answer.error());
    return json_response(*answer);
}

// One op with the token, its answer passed on.
inline server::http::Response pass_on(
    engine::Engine const& engine, std::string_view op, json::Value const& body)
{
    return service_answer(account::call(engine, op, body, true));
}

struct NodeNames {
    std::string id;
    std::string name;
};

// The node section's id and name, copied under the read lock.
inline NodeNames node_names(engine::Engine const& engine)
{
    auto const settings = engine.config.read();
    return NodeNames {settings->node.id, settings->node.name};
}

} // namespace qlm::api::account_calls
