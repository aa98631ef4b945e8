#pragma once

#include "core/http/http_client.hpp"

#include <chrono>
#include <memory>

// The request settings that the model services' clients are made with.
namespace qlm::http {

// The HTTP settings that every request of a provider is made with. One is shared by all providers
// of a registry; connections are pooled by the HTTP layer itself.
struct HttpClient {
    Options options;
};
using SharedHttp = std::shared_ptr<HttpClient const>;

// A stream that receives nothing for this long ends with a stream error; its total length has no
// limit.
inline constexpr std::chrono::seconds STREAM_IDLE_LIMIT {300};
inline constexpr std::chrono::seconds CONNECT_LIMIT {15};

// The registry's client: 15 s to connect, 300 s of silence, no limit on a whole request.
SharedHttp shared_client();
// A client whose every request, from connecting to its last byte, ends after `total`.
SharedHttp client_with_total_limit(std::chrono::milliseconds total);

} // namespace qlm::http
