#pragma once

#include "core/sync/sync.hpp"
#include "server/router.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qlm::server {

struct BodyLimit {
    Method method;
    std::string_view pattern;
    std::size_t bytes;
};

// The routes whose bodies may be longer than the server's default of 2 MiB, or that read none.
// Where a handler refuses long bodies with its own text, the route's limit lies above the
// handler's, so that the caller gets that text and not the reader's.
inline constexpr std::array BODY_LIMITS = {
    BodyLimit {Method::Post, "/api/serve/v1/chat/completions", 33'554'432},
    BodyLimit {Method::Any, "/api/via/:node/*rest", 67'108'864},
    BodyLimit {Method::Post, "/api/account/support", 9'437'184},
    // The handler refuses files over 52,428,800 bytes with "file larger than 50 MB".
    BodyLimit {Method::Post, "/api/sessions/:id/files", 67'108'864},
    // The handlers refuse pictures over 5,242,880 bytes with their own texts.
    BodyLimit {Method::Post, "/api/me/avatar", 8'388'608},
    BodyLimit {Method::Post, "/api/agents/:slug/avatar", 8'388'608},
    // Four phone pictures in base64 and the make's options.
    BodyLimit {Method::Post, "/api/media/make", 67'108'864},
    BodyLimit {Method::Post, "/api/media/try", 67'108'864},
    // A minute of the interface's 16 kHz recording, and more.
    BodyLimit {Method::Post, "/api/speech/transcribe", 33'554'432},
    // A sealed bundle that carries one file of 64 MiB.
    BodyLimit {Method::Post, "/api/sync/peer/push", sync::SEALED_BUNDLE_LIMIT},
    // Opened by any browser coming back from Google, and answered from the query alone: a body
    // sent with it is not read.
    BodyLimit {Method::Get, "/api/oauth/google/callback", 0},
};

// The limit of the route of this method and pattern, none for the default.
std::optional<std::size_t> body_limit_for(Method method, std::string_view pattern);

} // namespace qlm::server
