#pragma once

#include "server/http/layer.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

// The change-tracking layer: the interface has no push channel and polls GET /api/changes, so
// every request that changed something raises the change counter; a change to chats, agents (with
// their projects) or the trash also asks for a sync round with the account's other computers.
namespace qlm::server::middleware {

// Paths whose requests never count: the sync, relay, key, serving and webhook families, the
// change poll itself, media tries, phone events, and live and test paths.
bool is_quiet_path(std::string_view path);

// Not GET, HEAD or OPTIONS; status 2xx; under "/api/" and not quiet.
bool is_change(std::string_view method, std::uint16_t status, std::string_view path);

// A change that the account's other computers keep in step: under "/api/sessions", "/api/agents"
// or "/api/trash" (plain prefixes).
bool wants_sync(std::string_view path);

class ChangeTracking final : public http::Layer {
public:
    // Raises the change counter by one.
    using Bump = std::function<void()>;
    // Called as a request begins; what it gives asks for a sync round with the Engine current
    // then, even when an account switch happens before the answer.
    using SyncNudge = std::function<std::function<void()>()>;

    ChangeTracking(Bump bump, SyncNudge sync_nudge);

    // A streamed answer counts as soon as its head is ready, before its body is sent.
    http::Response handle(http::Request& request, http::Next const& next) const override;

private:
    Bump m_bump;
    SyncNudge m_sync_nudge;
};

} // namespace qlm::server::middleware
