#pragma once

#include "server/http/layer.hpp"
#include "server/middleware/rules.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

// The change-tracking layer: the interface has no push channel and polls GET /api/changes, so
// every request that changed something raises the change counter; a change to chats, agents (with
// their projects) or the trash also asks for a sync round with the account's other computers.
namespace qlm::server::middleware {

// Not GET, HEAD or OPTIONS, status 2xx, and a path whose calls are not quiet.
bool is_change(std::string_view method, std::uint16_t status, Changes changes);

class ChangeTracking final : public http::Layer {
public:
    // Raises the change counter by one.
    using Bump = std::function<void()>;
    // Called as a request begins; what it gives asks for a sync round with the Engine current
    // then, even when an account switch happens before the answer.
    using SyncNudge = std::function<std::function<void()>()>;
    // What a successful call through the path does, as the route table says.
    using Rule = std::function<Changes(std::string_view path)>;

    ChangeTracking(Bump bump, SyncNudge sync_nudge, Rule rule);

    // A streamed answer counts as soon as its head is ready, before its body is sent.
    http::Response handle(http::Request& request, http::Next const& next) const override;

private:
    Bump m_bump;
    SyncNudge m_sync_nudge;
    Rule m_rule;
};

} // namespace qlm::server::middleware
