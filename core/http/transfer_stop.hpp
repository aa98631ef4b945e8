#pragma once

#include <curl/curl.h>

#include <string_view>

// The process's stop of every transfer, as the transfers themselves see it.
namespace qlm::http::detail {

// The cause a transfer ends with once the process's transfers are stopped.
inline constexpr std::string_view NODE_STOPPING = "the node is stopping";

// Set once by stop_all_transfers and never cleared.
bool all_transfers_stopped();

// While one lives, its transfer is pumping on `multi` and stop_all_transfers wakes that handle's
// wait, so that the transfer sees the stop at once. `multi` must outlive it.
class Pumping {
public:
    explicit Pumping(CURLM* multi);
    Pumping(Pumping const&) = delete;
    Pumping& operator=(Pumping const&) = delete;
    ~Pumping();

private:
    CURLM* m_multi;
};

} // namespace qlm::http::detail
