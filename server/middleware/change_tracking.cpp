#include "server/middleware/change_tracking.hpp"

#include <array>
#include <string>

namespace qlm::server::middleware {

namespace {

constexpr std::array<std::string_view, 5> QUIET_PREFIXES
    = {"/api/sync/", "/api/via/", "/api/auth/", "/api/serve/", "/api/hooks/"};
constexpr std::array<std::string_view, 4> QUIET_PATHS
    = {"/api/changes", "/api/media/try", "/api/media/make", "/api/phone/events"};
constexpr std::array<std::string_view, 3> SYNCED_PREFIXES = {"/api/sessions", "/api/agents", "/api/trash"};

template <std::size_t N>
bool starts_with_any(std::string_view path, std::array<std::string_view, N> const& prefixes)
{
    for (auto prefix : prefixes) {
        if (path.starts_with(prefix))
            return true;
    }
    return false;
}

bool is_reading(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

} // namespace

bool is_quiet_path(std::string_view path)
{
    if (starts_with_any(path, QUIET_PREFIXES))
        return true;
    for (auto quiet : QUIET_PATHS) {
        if (path == quiet)
            return true;
    }
    return path.ends_with("/live") || path.ends_with("/test");
}

bool is_change(std::string_view method, std::uint16_t status, std::string_view path)
{
    if (is_reading(method))
        return false;
    return status >= 200 && status <= 299 && path.starts_with("/api/") && !is_quiet_path(path);
}

bool wants_sync(std::string_view path)
{
    return starts_with_any(path, SYNCED_PREFIXES);
}

ChangeTracking::ChangeTracking(Bump bump, SyncNudge sync_nudge)
    : m_bump(std::move(bump))
    , m_sync_nudge(std::move(sync_nudge))
{
}

http::Response ChangeTracking::handle(http::Request& request, http::Next const& next) const
{
    // Reads never count, so only a request that may change something pays for holding its Engine.
    auto nudge = is_reading(request.method) ? std::function<void()>() : m_sync_nudge();
    // Copied: the handler may move parts of the request away.
    std::string const method = request.method;
    std::string const path = request.path.empty() ? std::string("/") : request.path;
    auto response = next(request);
    if (is_change(method, response.status, path)) {
        m_bump();
        if (wants_sync(path) && nudge)
            nudge();
    }
    return response;
}

} // namespace qlm::server::middleware
