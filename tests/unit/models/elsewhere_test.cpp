/*
 * Checks the entries that explain why other computers' models are missing. A linked account is
 * faked with callbacks for its state, its computers, the call to one of them and the server's node
 * list; the tests vary these and compare the JSON text. The stored records are shared between
 * successive listings, which decides whether a computer is asked again.
 */
#include "core/models/elsewhere.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qlm::models {
namespace {

// A signed-in, linked account with the desk and a phone; the desk's list call fails.
AccountLink linked_account(std::atomic<int>& calls, char const* nodes_answer)
{
    // The link keeps a reference to the caller's counter and the bare text pointer, so both must
    // outlive it.
    auto link = signed_out_link();
    link.state = [] { return AccountState {.signed_in = true, .pending = false, .linked = true}; };
    link.computers.list = [] {
        return std::optional<std::vector<OtherComputer>>({{"desk", "Desk", false}, {"phone", "Phone", true}});
    };
    link.computers.call
        = [&calls](OtherComputer const&, std::string_view, std::chrono::milliseconds) -> Result<NodeReply> {
        ++calls;
        return std::unexpected(Error("not reached: no route"));
    };
    link.fetch_nodes = [nodes_answer]() -> Result<json::Value> { return json::parse(nodes_answer); };
    return link;
}

TEST(Elsewhere, ComputersWithoutTheirKeyThenThoseNotReached)
{
    NodeModels records;
    std::atomic<int> calls = 0;
    // Of these five, "me" is this computer, the phone is passed over by its kind and the laptop
    // has a key. That leaves the desk with an empty key and the nameless node with none.
    auto const link = linked_account(calls, R"({"nodes":[
        {"node_id":"me","name":"This one"},
        {"node_id":"desk","name":"Desk","wrapped_key":""},
        {"node_id":"phone","name":"Phone","kind":"phone"},
        {"node_id":"nameless"},
        {"node_id":"laptop","name":"Laptop","wrapped_key":"k"}
    ]})");
    auto out = elsewhere_entries(records, link, "me", {}, {});
    // The desk appears twice because the two reasons are gathered separately: first the missing
    // key, then the failed call.
    EXPECT_EQ(json::to_string(json::Value(out)),
        R"([{"name":"Desk","node":"desk","reason":"Desk needs your password once. Open Quillmere on Desk, then )"
        R"(Settings › Your devices."},)"
        R"({"name":"Another computer","node":"nameless","reason":"Another computer needs your password once. )"
        R"(Open Quillmere on Another computer, then Settings › Your devices."},)"
        R"({"name":"Desk","node":"desk","reason":"not reached: no route"}])");
    EXPECT_EQ(calls, 1) << "the phone is not asked";

    // Within the 15 s of a listing with an unreached computer, nobody is asked again.
    (void)elsewhere_entries(records, link, "me", {}, {});
    EXPECT_EQ(calls, 1);
}

TEST(Elsewhere, StatesThatHideEveryOtherComputer)
{
    // Holds an unreached desk from the start, so an entry for it would show up if a state failed
    // to hide it.
    NodeModels records;
    // Only the stored state matters here.
    (void)records.replace({}, {{"desk", {"Desk", "away"}}});
    std::atomic<int> calls = 0;
    auto link = linked_account(calls, R"({"nodes":[]})");

    struct Case {
        char const* name;
        // In the order signed_in, pending, linked.
        AccountState state;
        bool has_keys;
        char const* answer;
    };
    // The second row is both pending and linked, and pending wins. The last row is linked but gets
    // no list of computers, which reads the same as not being linked.
    Case const cases[] = {
        {"signed out", {false, false, false}, true, "[]"},
        {"waiting for approval", {true, true, true}, true,
            R"([{"name":null,"reason":"This device is waiting for approval on one of your other devices."}])"},
        {"not linked", {true, false, false}, true,
            R"([{"name":null,"reason":"This device needs your password once before it can use your other )"
            R"(computers. Settings › Your devices."}])"},
        {"no node list", {true, false, true}, false,
            R"([{"name":null,"reason":"This device needs your password once before it can use your other )"
            R"(computers. Settings › Your devices."}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        link.state = [state = c.state] { return state; };
        // The replaced callback stays in place for later rows, so a row without keys must come
        // last.
        if (!c.has_keys)
            link.computers.list = [] { return std::optional<std::vector<OtherComputer>>(); };
        EXPECT_EQ(json::to_string(json::Value(elsewhere_entries(records, link, "me", {}, {}))), c.answer);
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace qlm::models
