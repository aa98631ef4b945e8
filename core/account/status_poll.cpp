#include "core/account/account.hpp"

#include "core/engine/engine.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/spawn.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qlm::account {

namespace {

std::atomic<std::int64_t>& last_status_poll()
{
    static std::atomic<std::int64_t> last {0};
    return last;
}

// The web-hook address by account token: an address kept across a sign-out would hand one
// account's phone events to another.
struct HookUrls {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_token;
};

HookUrls& hook_urls()
{
    static auto& urls = *new HookUrls;
    return urls;
}

std::vector<std::pair<std::string_view, json::Value>> status_ops(std::string const& node_id)
{
    return {
        {"nodes", json::Object {}},
        {"me", json::Object {}},
        {"devices", json::Object {}},
        {"mail_list", json::Object {{"node_id", node_id}}},
        {"totp_status", json::Object {}},
        {"notify_status", json::Object {}},
        {"content", json::Object {}},
        {"backup_info", json::Object {}},
        {"invite_list", json::Object {}},
        {"people_list", json::Object {}},
        {"shared_list", json::Object {}},
    };
}

Result<json::Value> call_within(
    engine::Engine const& engine, std::string_view op, std::chrono::milliseconds limit)
{
    auto [sender, receiver] = make_oneshot<Result<json::Value>>();
    auto spawned = spawn_detached(LIMITED_OP_THREAD,
        [target = target_of(engine), op = std::string(op), sender = std::move(sender)]() mutable {
            // A caller that stopped waiting has dropped the receiver; the answer has nobody to go to.
            (void)sender.send(call(std::move(target), op, json::Object {}, true));
        });
    if (!spawned)
        return fail(spawned.error());
    auto answer = receiver.wait_for(limit);
    if (!answer)
        return fail(answer.error());
    return std::move(*answer);
}

} // namespace

bool start_status_poll(engine::Engine const& engine)
{
    auto const now = unix_now();
    auto const last = last_status_poll().load();
    // A clock set back counts as no time passed, so no poll starts until it is past `last` again.
    if ((now > last ? now - last : 0) < STATUS_POLL_EVERY.count())
        return false;
    if (!account_token(engine))
        return false;
    last_status_poll().store(now);
    auto spawned = spawn_detached(
        STATUS_POLL_THREAD, [target = target_of(engine), node_id = engine.config.read()->node.id] {
            status_poll(target, node_id);
        });
    return spawned.has_value();
}

void status_poll(OpTarget const& target, std::string const& node_id)
{
    std::vector<std::thread> calls;
    for (auto& [op, body] : status_ops(node_id)) {
        // The poll's answers land in the cache; one that fails leaves the last one there.
        calls.emplace_back([&target, op, body = std::move(body)] { (void)call(target, op, body, true); });
    }
    for (auto& running : calls)
        running.join();
}

std::optional<std::string> hook_url(engine::Engine const& engine)
{
    auto token = account_token(engine);
    if (!token)
        return std::nullopt;
    auto& urls = hook_urls();
    {
        std::lock_guard lock(urls.mutex);
        if (auto found = urls.by_token.find(*token); found != urls.by_token.end())
            return found->second;
    }
    auto const node_id = engine.config.read()->node.id;
    auto answer = call(engine, "hook_url", json::Object {{"node_id", node_id}}, true);
    if (!answer || !answer->is_object())
        return std::nullopt;
    auto const* url = answer->find("url");
    if (!url || !url->is_string())
        return std::nullopt;
    std::string text(url->string());
    std::lock_guard lock(urls.mutex);
    urls.by_token.insert_or_assign(std::move(*token), text);
    return text;
}

Result<json::Value> fetch_me(engine::Engine const& engine, std::chrono::milliseconds limit)
{
    return call_within(engine, "me", limit);
}

Result<json::Value> fetch_notify_status(engine::Engine const& engine, std::chrono::milliseconds limit)
{
    return call_within(engine, "notify_status", limit);
}

} // namespace qlm::account
