/*
 * Holds the per-chat state around an agent's answer: a status in memory, and the list of replies
 * waiting for the owner. The status goes from marked busy, through approvals added and removed, to
 * finished, each change made under one mutex. Held replies are read and written back whole, so
 * each change to them takes a lock named after the chat. Releasing a reply takes it out of the
 * list first, posts it without the lock, and puts it back if the post fails.
 */
#include "core/people/people.hpp"

#include "core/base/text.hpp"
#include "core/engine/engine.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace qlm::people {

namespace {

struct StatusMap {
    std::mutex mutex;
    std::map<std::string, AnswerStatus, std::less<>> chats;
};

StatusMap& status_map()
{
    // Allocated and never freed, so that a detached answer still running at exit does not meet a
    // destroyed map.
    static auto& map = *new StatusMap;
    return map;
}

// Runs the change with the map's mutex held, making an empty status for an unknown chat. The
// change must not call another status function, as the mutex is not recursive.
template <typename Change>
void change_status(std::string_view chat_id, Change change)
{
    auto& map = status_map();
    std::lock_guard lock(map.mutex);
    auto found = map.chats.find(chat_id);
    if (found == map.chats.end())
        found = map.chats.emplace(std::string(chat_id), AnswerStatus {}).first;
    change(found->second);
}

bool has_id(json::Value const& reply, std::string_view id)
{
    auto const* value = reply.find("id");
    return value && value->is_string() && value->string() == id;
}

} // namespace

// Gives the same mutex for the same key each time. The inner mutex guards only the look-up; the
// caller has to lock the returned one itself.
std::shared_ptr<std::mutex> chat_lock(std::string_view key)
{
    static std::mutex mutex;
    static auto& locks = *new std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>;
    std::lock_guard lock(mutex);
    auto found = locks.find(key);
    if (found == locks.end())
        found = locks.emplace(std::string(key), std::make_shared<std::mutex>()).first;
    return found->second;
}

AnswerStatus answer_status(std::string_view chat_id)
{
    auto& map = status_map();
    std::lock_guard lock(map.mutex);
    auto found = map.chats.find(chat_id);
    // Returns a copy, and does not add an entry for a chat that has none.
    return found == map.chats.end() ? AnswerStatus {} : found->second;
}

json::Value answer_status_json(std::string_view chat_id)
{
    auto status = answer_status(chat_id);
    json::Array approvals;
    for (auto& approval : status.approvals)
        approvals.push_back(std::move(approval));
    return json::Object {{"working", status.working ? json::Value(*status.working) : json::Value()},
        {"approvals", std::move(approvals)},
        {"error", status.error ? json::Value(*status.error) : json::Value()}};
}

// Checks and marks in one locked step, so of two requests at once only one gets the empty result
// and may start; the other gets the name of the agent at work.
std::optional<std::string> mark_answering_if_idle(std::string_view chat_id, std::string_view agent_name)
{
    std::optional<std::string> busy;
    change_status(chat_id, [&](AnswerStatus& status) {
        if (status.working) {
            busy = status.working;
            return;
        }
        // Replacing the whole status also clears the error and approvals of the previous answer.
        status = AnswerStatus {std::string(agent_name), {}, std::nullopt};
    });
    return busy;
}

void finish_answering(std::string_view chat_id, std::optional<Error> const& failure)
{
    change_status(chat_id, [&](AnswerStatus& status) {
        status.working.reset();
        status.approvals.clear();
        // Success leaves the error untouched; mark_answering_if_idle already cleared it at the
        // start.
        if (failure)
            status.error = failure->message();
    });
}

void add_pending_approval(std::string_view chat_id, std::string_view approval_id, std::string_view tool_id,
    std::string_view name, json::Value input)
{
    change_status(chat_id, [&](AnswerStatus& status) {
        status.approvals.push_back(json::Object {
            {"id", approval_id}, {"tool_id", tool_id}, {"name", name}, {"input", std::move(input)}});
    });
}

void remove_pending_approval(std::string_view chat_id, std::string_view tool_id)
{
    change_status(chat_id, [&](AnswerStatus& status) {
        std::erase_if(status.approvals, [&](json::Value const& item) {
            auto const* id = item.is_object() ? item.find("tool_id") : nullptr;
            return id && id->is_string() && id->string() == tool_id;
        });
    });
}

Result<> hold_reply(engine::Engine const& engine, std::string_view chat_id, json::Value reply)
{
    // The lock covers reading, appending and writing, since two holds at once could otherwise each
    // write a list without the other's reply.
    auto const lock = chat_lock("drafts." + std::string(chat_id));
    std::lock_guard guard(*lock);
    auto drafts = shared_drafts(engine, chat_id);
    drafts.push_back(std::move(reply));
    return set_shared_drafts(engine, chat_id, std::move(drafts));
}

// Sends a held reply, with the owner's edited text if given, or discards it when send is false. Of
// two releases of the same reply, the later finds it gone and fails.
Result<json::Value> release_held_reply(engine::Engine const& engine, std::string_view chat_id,
    std::string_view reply_id, bool send, std::optional<std::string_view> text)
{
    auto const lock = chat_lock("drafts." + std::string(chat_id));
    auto const already = [] { return fail("That reply was already sent or discarded."); };
    std::optional<SharedChat> chat;
    if (send) {
        {
            std::lock_guard guard(*lock);
            auto const drafts = shared_drafts(engine, chat_id);
            // An early check that spares the service call for a reply already gone; the one that
            // counts is repeated below, as the list can change while the lock is free.
            if (std::ranges::none_of(drafts, [&](json::Value const& d) { return has_id(d, reply_id); }))
                return already();
        }
        // The chat is listed outside the lock: it asks the account service.
        chat = QLM_TRY(chat_named(engine, chat_id, nullptr));
    }
    json::Value reply;
    std::size_t place = 0;
    {
        std::lock_guard guard(*lock);
        auto drafts = shared_drafts(engine, chat_id);
        auto found = std::ranges::find_if(drafts, [&](json::Value const& d) { return has_id(d, reply_id); });
        if (found == drafts.end())
            return already();
        place = static_cast<std::size_t>(found - drafts.begin());
        reply = std::move(*found);
        drafts.erase(found);
        // Out of the list before it is posted, so that a second release finds nothing to post.
        QLM_TRY(set_shared_drafts(engine, chat_id, std::move(drafts)));
    }
    if (!send)
        return json::Object {{"ok", true}};
    // A copy, so that reply keeps its id and first text for the put-back; an edit is not kept when
    // the post fails.
    auto body = reply;
    if (text && !text::trim(*text).empty())
        body.object().insert_or_assign("text", text::trim(*text));
    body.object().erase("id");
    auto posted = post_shared(engine, *chat, body, "agent");
    if (!posted) {
        std::lock_guard guard(*lock);
        // The list is read afresh, as it may have changed during the post, and the old place is
        // capped to its size. If b is taken from [a, b, c] at place 1 and a and c go meanwhile, b
        // returns at place 0.
        auto drafts = shared_drafts(engine, chat_id);
        drafts.insert(
            drafts.begin() + static_cast<std::ptrdiff_t>(std::min(place, drafts.size())), std::move(reply));
        // The post's failure is told; a failed put-back leaves the reply lost with it.
        (void)set_shared_drafts(engine, chat_id, std::move(drafts));
        return fail(posted.error());
    }
    return json::Object {{"ok", true}};
}

} // namespace qlm::people
