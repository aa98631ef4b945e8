#include "core/http/transfer_stop.hpp"

#include "core/http/curl_library.hpp"
#include "core/http/http_client.hpp"

#include <atomic>
#include <mutex>
#include <set>

namespace qlm::http {

namespace {

struct PumpingTransfers {
    std::atomic<bool> stopped {false};
    // Taken to add or remove a handle and to wake them all, so that none is woken after its
    // transfer has let go of it.
    std::mutex mutex;
    std::multiset<CURLM*> multis;
};

PumpingTransfers& pumping()
{
    // Never destroyed: a detached thread's transfer may still end while the process exits.
    static auto* transfers = new PumpingTransfers;
    return *transfers;
}

} // namespace

namespace detail {

bool all_transfers_stopped()
{
    return pumping().stopped.load(std::memory_order_acquire);
}

Pumping::Pumping(CURLM* multi)
    : m_multi(multi)
{
    auto& transfers = pumping();
    std::lock_guard lock(transfers.mutex);
    transfers.multis.insert(m_multi);
}

Pumping::~Pumping()
{
    auto& transfers = pumping();
    std::lock_guard lock(transfers.mutex);
    transfers.multis.erase(transfers.multis.find(m_multi));
}

} // namespace detail

std::size_t stop_all_transfers()
{
    auto& transfers = pumping();
    transfers.stopped.store(true, std::memory_order_release);
    std::lock_guard lock(transfers.mutex);
    // Only a transfer has ever made handles, so libcurl is loaded when there are any.
    for (auto* multi : transfers.multis)
        (void)curl().curl_multi_wakeup(multi);
    return transfers.multis.size();
}

bool transfers_stopped()
{
    return detail::all_transfers_stopped();
}

} // namespace qlm::http
