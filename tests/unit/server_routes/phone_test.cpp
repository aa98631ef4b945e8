#include "server/routes/phone.hpp"

#include "core/json/json.hpp"
#include "core/phone/phone.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

namespace qlm::api::test {
namespace {

class PhoneRoute : public RouteTest { };

// The address list as the sync loop leaves it: only the IPv6 entries are addresses the carrier
// can reach directly.
TEST_F(PhoneRoute, EachIpv6AddressOfTheListGivesOneDirectAddress)
{
    start();
    // The key the addresses carry is made when the line is set up.
    ASSERT_TRUE(phone::make_webhook_key(paths.account_dir));
    {
        std::lock_guard lock(engine->sync_state->own_addresses_mutex);
        engine->sync_state->own_addresses
            = {"192.168.1.20:7788", "[2001:db8::5]:7788", "10.0.0.3:7788", "[2001:db8::6]:7788"};
    }
    auto asked = request("GET");
    auto const answer = get_phone_config(engine, asked);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto const shown = json::parse(answer.body).value();
    auto const token = phone::webhook_token(paths.account_dir, "node-me").value();
    ASSERT_EQ(token.size(), 40u);
    EXPECT_EQ(json::to_string(shown["event_urls"]["direct"]),
        json::to_string(json::Array {"http://[2001:db8::5]:7788/api/phone/events?key=" + token,
            "http://[2001:db8::6]:7788/api/phone/events?key=" + token}));
}

} // namespace
} // namespace qlm::api::test
