#include "server/middleware/change_tracking.hpp"

#include <string>

namespace qlm::server::middleware {

namespace {

bool is_reading(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

} // namespace

bool is_change(std::string_view method, std::uint16_t status, Changes changes)
{
    return !is_reading(method) && status >= 200 && status <= 299 && changes != Changes::Quiet;
}

ChangeTracking::ChangeTracking(Bump bump, SyncNudge sync_nudge, Rule rule)
    : m_bump(std::move(bump))
    , m_sync_nudge(std::move(sync_nudge))
    , m_rule(std::move(rule))
{
}

http::Response ChangeTracking::handle(http::Request& request, http::Next const& next) const
{
    // Reads never count, so only a request that may change something pays for the rule and for
    // holding its Engine.
    if (is_reading(request.method))
        return next(request);
    auto const changes
        = m_rule(request.path.empty() ? std::string_view("/") : std::string_view(request.path));
    auto nudge = changes == Changes::Syncs ? m_sync_nudge() : std::function<void()>();
    // Copied: the handler may move parts of the request away.
    std::string const method = request.method;
    auto response = next(request);
    if (is_change(method, response.status, changes)) {
        m_bump();
        if (nudge)
            nudge();
    }
    return response;
}

} // namespace qlm::server::middleware
