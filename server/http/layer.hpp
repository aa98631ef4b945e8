#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <functional>
#include <optional>

namespace qlm::server::http {

// What answers a request: a route's handler, the fallback, or the rest of the layers inward.
using Handler = std::function<Response(Request& request)>;

// The inner part of the onion that a layer hands a request on to.
using Next = Handler;

// The inner part of the onion that a layer hands a request head on to: an answer refuses it.
using AdmitNext = std::function<std::optional<Response>(Request const& head)>;

// One layer of the onion around every route and the fallback, in two passes. `admit` sees the
// request's head alone, before any byte of its body is read: it can refuse the request (the answer
// is sent at once and the connection closes), hand it inward, or change the refusal of the inner
// layers. `handle` sees the whole request once it has been admitted: it can change the request,
// answer it itself without calling `next`, or call `next` and change its answer (it sees the
// status). One object serves every connection at once, so it keeps no unguarded state.
class Layer {
public:
    virtual ~Layer() = default;
    virtual std::optional<Response> admit(Request const& head, AdmitNext const& next) const
    {
        return next(head);
    }
    virtual Response handle(Request& request, Next const& next) const { return next(request); }
};

} // namespace qlm::server::http
