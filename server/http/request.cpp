/*
 * Answers questions about a request's origin and path parameters, and splits its target into path
 * and query.
 */
#include "server/http/request.hpp"

#include "core/util/own_names.hpp"

namespace qlm::server::http {

std::optional<std::string_view> Request::param(std::string_view name) const
{
    for (auto const& param : params) {
        // With repeated names the first one wins.
        if (param.name == name)
            return param.value;
    }
    return std::nullopt;
}

bool Request::tunnelled() const
{
    return headers.contains(util::TUNNELLED_HEADER);
}

bool Request::from_this_computer() const
{
    // A loopback address alone is not enough, as tunnelled calls come from one too.
    return util::is_loopback_peer(peer.address) && !tunnelled();
}

TargetParts split_target(std::string_view target)
{
    auto const question = target.find('?');
    std::string_view path = target.substr(0, question);
    TargetParts parts;
    // "/a?" gives an empty query, while "/a" gives none.
    if (question != std::string_view::npos)
        parts.query = std::string(target.substr(question + 1));

    // Absolute form, sent to proxies: the path begins after the authority.
    if (auto scheme_end = path.find("://"); !path.starts_with('/') && scheme_end != std::string_view::npos) {
        auto const slash = path.find('/', scheme_end + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    parts.path = std::string(path);
    return parts;
}

} // namespace qlm::server::http
