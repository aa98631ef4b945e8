/*
 * Answers from the stored list while it is fresh; otherwise asks the other computers in parallel,
 * turns each reply into a list or a sentence of failure, filters and renames the entries, and
 * stores the outcome. The comparison made while storing decides whether the change counter is
 * bumped. The list and the unreached computers have separate mutexes that are not held together,
 * so no lock order is needed, but a caller that reads both may get them from different listings.
 */
#include "core/models/nodes.hpp"

#include "core/json/json.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <thread>

namespace qlm::models {

namespace {

// The result is a view of text held by the entry, so the entry must outlive it.
std::string_view text_member(json::Value const& entry, std::string_view name)
{
    return entry[name].as_string().value_or(std::string_view());
}

// Sorted, so that the order of a listing does not count.
std::vector<std::string> sorted_signature(std::vector<json::Value> const& list)
{
    auto texts = model_list_signature(list);
    std::ranges::sort(texts);
    return texts;
}

// Both maps are sorted by node id, so they can be compared in step; maps of different length are
// unequal.
bool same_node_ids(UnreachedMap const& a, UnreachedMap const& b)
{
    return std::ranges::equal(a, b, [](auto const& x, auto const& y) { return x.first == y.first; });
}

} // namespace

std::vector<std::string> model_list_signature(std::vector<json::Value> const& entries)
{
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (auto const& entry : entries)
        texts.push_back(fmt::format("{}|{}", text_member(entry, "key"), text_member(entry, "label")));
    return texts;
}

std::optional<std::vector<json::Value>> NodeModels::fresh_list(Clock::time_point now) const
{
    std::lock_guard lock(m_list_mutex);
    if (!m_list)
        return std::nullopt;
    // The list is copied out while the lock is held, so a later replace does not touch what the
    // caller has.
    auto const& [stamp, list] = *m_list;
    // At 59 seconds the list is still given, at 60 no longer.
    if (stamp > now || now - stamp < LIST_FRESH_FOR)
        return list;
    return std::nullopt;
}

std::optional<std::vector<json::Value>> NodeModels::stored_list() const
{
    std::lock_guard lock(m_list_mutex);
    if (!m_list)
        return std::nullopt;
    return m_list->second;
}

void NodeModels::clear_list()
{
    std::lock_guard lock(m_list_mutex);
    m_list.reset();
}

UnreachedMap NodeModels::unreached() const
{
    std::lock_guard lock(m_unreached_mutex);
    return m_unreached;
}

bool NodeModels::replace(std::vector<json::Value> list, UnreachedMap unreached, Clock::time_point now)
{
    bool changed = false;
    // Read before the map is moved away, as the stamp below depends on it.
    bool const any_unreached = !unreached.empty();
    {
        std::lock_guard lock(m_unreached_mutex);
        changed = !same_node_ids(m_unreached, unreached);
        m_unreached = std::move(unreached);
    }
    std::lock_guard lock(m_list_mutex);
    // With no list stored, even an empty first listing counts as a change. The comparison has to
    // come before the new list is moved in.
    if (!m_list || sorted_signature(m_list->second) != sorted_signature(list))
        changed = true;
    // Stored at second 100 with a computer unreached, the list is stamped 55 and stays fresh until
    // 115, so that computer is asked again sooner than after a full listing, which would last
    // until 160.
    m_list.emplace(any_unreached ? now - UNREACHED_HEAD_START : now, std::move(list));
    return changed;
}

bool NodeModels::begin_refresh()
{
    // exchange gives the former value, so of several threads calling at once just one gets true.
    // That one has to call end_refresh, or later calls keep getting false.
    return !m_refreshing.exchange(true);
}

void NodeModels::end_refresh()
{
    m_refreshing.store(false);
}

NodeModels& process_node_models()
{
    // Built on the first call; the language makes this safe when several threads arrive together.
    static NodeModels records;
    return records;
}

std::expected<json::Array, std::string> read_node_reply(std::string_view name, Result<NodeReply> const& reply)
{
    // A call that failed has no status or body. A timeout and a locked key get a sentence that
    // names the computer; other errors pass on their own message.
    if (!reply) {
        if (reply.error().is(ErrorKind::Timeout))
            return std::unexpected(
                fmt::format("{} did not answer within {} seconds. It may be off, asleep or offline.", name,
                    NODE_ANSWER_LIMIT.count()));
        if (reply.error().is(ErrorKind::Locked))
            return std::unexpected(fmt::format(
                "This device needs your password once to use {}. Settings › Your devices.", name));
        return std::unexpected(reply.error().message());
    }
    // Parsed before the status is judged, because an error answer may explain itself: status 500
    // with {"error": "busy"} ends in "(500): busy". A body that does not parse only costs that
    // detail.
    auto parsed = json::parse_bytes(reply->body);
    if (reply->status < 200 || reply->status > 299) {
        if (reply->status == 401)
            return std::unexpected(fmt::format(
                "{} refused this device's key. Open Quillmere on {} once so it can renew it.", name, name));
        std::string detail;
        if (parsed) {
            if (auto text = text_member(*parsed, "error"); !text.empty())
                detail = fmt::format(": {}", text);
        }
        return std::unexpected(fmt::format("{} answered with an error ({}){}", name, reply->status, detail));
    }
    if (!parsed || !parsed->is_array())
        return std::unexpected(fmt::format("{} answered, but not with its model list.", name));
    return std::move(parsed->array());
}

void add_node_entries(std::vector<json::Value>& out, OtherComputer const& computer, json::Array const& list,
    std::set<std::string, std::less<>> const& own_cloud_models)
{
    for (auto const& entry : list) {
        if (!entry.is_object())
            continue;
        auto const key = text_member(entry, "key");
        auto const provider = text_member(entry, "provider");
        // The computers behind a "pc-" provider are reached through their own node ids here;
        // keeping such entries could offer one model by two routes.
        if (key.empty() || provider == "starter" || provider.starts_with("pc-"))
            continue;
        // A locality that is missing counts as not local. Local models are kept even when this
        // computer has one of the same name, as they run on the other machine.
        if (text_member(entry, "locality") != "local"
            && own_cloud_models.contains(text_member(entry, "model")))
            continue;
        auto renamed = entry.object();
        // With node id "n1", the key "a/b" becomes "@n1/a/b". Assigning also overwrites node
        // members that the other computer may have sent.
        renamed.insert_or_assign("key", fmt::format("@{}/{}", computer.node_id, key));
        renamed.insert_or_assign("node", computer.node_id);
        renamed.insert_or_assign("node_name", computer.name);
        out.emplace_back(std::move(renamed));
    }
}

std::set<std::string, std::less<>> cloud_model_names(std::vector<chat::ModelEntry> const& own)
{
    std::set<std::string, std::less<>> names;
    for (auto const& entry : own) {
        // Names are kept without their provider, so a cloud model counts as already here whichever
        // provider offers it.
        if (entry.locality == config::Locality::cloud)
            names.insert(entry.model);
    }
    return names;
}

std::vector<json::Value> list_node_models(NodeModels& records, Computers const& computers,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes)
{
    auto listed = computers.list ? computers.list() : std::nullopt;
    if (!listed)
        return {};
    std::vector<OtherComputer> asked;
    for (auto& computer : *listed) {
        if (!computer.phone)
            asked.push_back(std::move(computer));
    }

    // Every computer at once; each call keeps to its own limit.
    std::vector<Result<NodeReply>> replies(
        asked.size(), Result<NodeReply>(std::unexpect, Error("not asked")));
    {
        // The jthreads join when this block ends, so the replies are complete before they are read
        // below. The vector has its full size beforehand and each thread writes only its own
        // element, so no lock is needed.
        std::vector<std::jthread> calls;
        calls.reserve(asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            // The index is captured by value, since the loop moves on while the threads run.
            calls.emplace_back([&, i] {
                replies[i] = computers.call(asked[i], OWN_MODELS_PATH,
                    std::chrono::duration_cast<std::chrono::milliseconds>(NODE_ANSWER_LIMIT));
            });
        }
    }
    // Without an own function the set is empty and no cloud model is dropped as a duplicate.
    auto const own_cloud = cloud_model_names(own ? own() : std::vector<chat::ModelEntry> {});

    std::vector<json::Value> list;
    UnreachedMap unreached;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        auto const& computer = asked[i];
        auto models = read_node_reply(computer.name, replies[i]);
        // One failed computer costs only its own entries; the rest of the list is still built.
        if (!models) {
            log::warn(LOG_TARGET, "models of {}: {}", computer.name, models.error());
            unreached.insert_or_assign(
                computer.node_id, Unreached {.name = computer.name, .reason = models.error()});
            continue;
        }
        add_node_entries(list, computer, *models, own_cloud);
    }
    // replace stands first so that the records are stored even when there is no bump_changes to
    // call. The list is copied in, as it is also the return value.
    if (records.replace(list, std::move(unreached)) && bump_changes)
        bump_changes();
    return list;
}

std::vector<json::Value> models_of_all_nodes(NodeModels& records, Computers const& computers,
    std::function<std::vector<chat::ModelEntry>()> const& own, std::function<void()> const& bump_changes)
{
    // A fresh list is given without calling computers.list or own, so a change in either shows
    // only after the list has aged or been cleared.
    if (auto fresh = records.fresh_list())
        return std::move(*fresh);
    return list_node_models(records, computers, own, bump_changes);
}

} // namespace qlm::models
