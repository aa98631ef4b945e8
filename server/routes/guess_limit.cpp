/*
 * Keeps a count of wrong tries and a pause end for each address, all under one mutex. A caller
 * asks wait before it checks a secret, then reports the result with wrong or right; wait itself
 * changes nothing. With the defaults, a fifth wrong try at second 100 pauses until 130, so wait at
 * 110 gives 20 seconds.
 */
#include "server/routes/guess_limit.hpp"

#include <algorithm>
#include <utility>

namespace qlm::api {

GuessLimit::GuessLimit(Limits limits)
    : m_limits(limits)
{
}

GuessLimit::Clock::duration GuessLimit::wait(std::string const& address, Clock::time_point now)
{
    std::scoped_lock const lock(m_mutex);
    auto const found = m_tries.find(address);
    if (found == m_tries.end() || found->second.until <= now)
        return Clock::duration::zero();
    return found->second.until - now;
}

void GuessLimit::wrong(std::string const& address, Clock::time_point now)
{
    std::scoped_lock const lock(m_mutex);
    auto found = m_tries.find(address);
    if (found == m_tries.end()) {
        // Room is made before the insert, so the new address cannot be the one removed.
        make_room(now);
        found = m_tries.emplace(address, Tries {}).first;
    }
    auto& tries = found->second;
    if (tries.wrong > 0 && now - tries.last > m_limits.forget)
        tries.wrong = 0;
    // The count stops at the limit, so it cannot overflow, and one more wrong try after a pause
    // starts the next.
    tries.wrong = std::min(tries.wrong + 1, m_limits.wrong_in_row);
    tries.last = now;
    if (tries.wrong >= m_limits.wrong_in_row)
        tries.until = now + m_limits.pause;
}

void GuessLimit::right(std::string const& address)
{
    std::scoped_lock const lock(m_mutex);
    m_tries.erase(address);
}

// The caller must already hold m_mutex; locking it again here would deadlock.
void GuessLimit::make_room(Clock::time_point now)
{
    if (m_tries.size() < m_limits.addresses)
        return;
    std::erase_if(m_tries, [&](auto const& entry) {
        return now - entry.second.last > m_limits.forget && entry.second.until <= now;
    });
    if (m_tries.size() < m_limits.addresses)
        return;
    // The one that waits is the last to go, so that many addresses cannot end another's pause.
    auto const oldest = std::ranges::min_element(m_tries, [&](auto const& a, auto const& b) {
        // False sorts before true, so addresses not waiting go first, the longest quiet among them
        // leading.
        return std::pair(a.second.until > now, a.second.last)
            < std::pair(b.second.until > now, b.second.last);
    });
    m_tries.erase(oldest);
}

GuessLimit& webhook_guess_limit()
{
    static GuessLimit limit;
    return limit;
}

} // namespace qlm::api
