/*
 * Gathers the reasons from two sources: the account service's nodes, which show who has stored no
 * key, and the records of the last listing, which show who could not be asked. The account's state
 * is settled first, since a state that blocks this whole device gives one entry in place of one
 * per computer. The listing has to run before the unreached records are read.
 */
#include "core/models/elsewhere.hpp"

#include <fmt/format.h>

namespace qlm::models {

namespace {

constexpr char NEEDS_PASSWORD[]
    = "This device needs your password once before it can use your other computers. Settings › Your devices.";
constexpr char WAITING[] = "This device is waiting for approval on one of your other devices.";
constexpr char ANOTHER_COMPUTER[] = "Another computer";

json::Value computer_entry(std::string_view node, std::string_view name, std::string_view reason)
{
    return json::Object {{"node", node}, {"name", name}, {"reason", reason}};
}

// The entry has no "node" member, as it speaks of this device and not of one other computer.
json::Array whole_account(std::string_view reason)
{
    return json::Array {json::Object {{"name", nullptr}, {"reason", reason}}};
}

} // namespace

json::Array elsewhere_entries(NodeModels& records, AccountLink const& link, std::string_view me,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes)
{
    auto const account = link.state();
    if (!account.signed_in)
        return {};
    // Tested before the keys, so that a waiting device is told of the approval and not asked for a
    // password.
    if (account.pending)
        return whole_account(WAITING);
    if (!account.linked || !link.computers.list())
        return whole_account(NEEDS_PASSWORD);

    // Only the records it leaves are read here; the listing itself is the models route's.
    (void)models_of_all_nodes(records, link.computers, own, bump_changes);

    json::Array out;
    // A failed fetch, or an answer without a "nodes" array, leaves out only these entries; the
    // unreached computers are still added below.
    if (auto answer = link.fetch_nodes()) {
        if (auto const* nodes = answer->find("nodes"); nodes && nodes->is_array()) {
            for (auto const& node : nodes->array()) {
                auto const id = node["node_id"].as_string().value_or("");
                if (id == me || node["kind"].as_string().value_or("") == "phone")
                    continue;
                auto const name = node["name"].as_string().value_or(ANOTHER_COMPUTER);
                // A wrapped key that is missing, not a text or empty counts as not stored.
                if (node["wrapped_key"].as_string().value_or("").empty())
                    out.push_back(computer_entry(id, name,
                        fmt::format("{} needs your password once. Open Quillmere on {}, then Settings › Your "
                                    "devices.",
                            name, name)));
            }
        }
    }
    for (auto const& [node, unreached] : records.unreached())
        out.push_back(computer_entry(node, unreached.name, unreached.reason));
    return out;
}

} // namespace qlm::models
