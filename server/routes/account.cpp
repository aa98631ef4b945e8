#include "server/routes/account.hpp"

#include "core/account/account.hpp"
#include "server/api/answer.hpp"

namespace qlm::api {

server::http::Response get_account(engine::SharedEngine const& engine, server::http::Request&)
{
    return json_record_response(account::account_summary(*engine));
}

} // namespace qlm::api
