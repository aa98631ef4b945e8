#pragma once

#include "server/http/body_budget.hpp"
#include "server/http/request.hpp"
#include "server/http/server.hpp"

#include <stop_token>

namespace qlm::server::http::detail {

// Serves the requests of one accepted connection until it ends: the client closes it, a time
// limit passes, a request cannot be read, or `stop` is requested. Requesting `stop` is also how a
// streamed answer learns that its client went away. Request bodies are held within the budget.
// The socket stays open; the caller closes it.
void serve_connection(int fd, PeerAddress const& peer, std::stop_source stop, Service const& service,
    ServerOptions const& options, BodyBudget& budget);

} // namespace qlm::server::http::detail
