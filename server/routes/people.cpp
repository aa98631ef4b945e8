#include "server/routes/people.hpp"

#include "core/account/client.hpp"
#include "core/people/people.hpp"
#include "server/api/answer.hpp"

namespace qlm::api {

server::http::Response get_people(engine::SharedEngine const& engine, server::http::Request&)
{
    // A device's first visit makes and publishes the key; a device that cannot still lists.
    (void)people::person_keys(*engine);
    auto answer = account::call(*engine, "people_list", json::Object {});
    if (!answer)
        return error_response(answer.error());
    people::people_json(*engine, *answer);
    if (answer->is_object() && !answer->find("people"))
        answer->object().insert_or_assign("people", nullptr);
    return json_response(*answer);
}

} // namespace qlm::api
