#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <functional>

namespace qlm::server::http {

// What answers a request: a route's handler, the fallback, or the rest of the layers inward.
using Handler = std::function<Response(Request& request)>;

// The inner part of the onion that a layer hands a request on to.
using Next = Handler;

// One layer of the onion around every route and the fallback. A layer can change the request, answer
// it itself without calling `next`, or call `next` and change its answer (it sees the status).
// One object serves every connection at once, so it keeps no unguarded state.
class Layer {
public:
    virtual ~Layer() = default;
    virtual Response handle(Request& request, Next const& next) const = 0;
};

} // namespace qlm::server::http
