#include "core/http/presets.hpp"

namespace qlm::http {

SharedHttp shared_client()
{
    HttpClient client;
    client.options.connect_timeout = CONNECT_LIMIT;
    client.options.idle_timeout = STREAM_IDLE_LIMIT;
    return std::make_shared<HttpClient const>(std::move(client));
}

SharedHttp client_with_total_limit(std::chrono::milliseconds total)
{
    HttpClient client;
    client.options.connect_timeout = CONNECT_LIMIT;
    client.options.total_timeout = total;
    return std::make_shared<HttpClient const>(std::move(client));
}

} // namespace qlm::http
