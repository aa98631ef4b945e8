/*
 * Keeps a mutex-guarded count of held body bytes; each BodyShare draws on it as it grows and
 * returns its total when destroyed.
 */
#include "server/http/body_budget.hpp"

namespace qlm::server::http {

BodyBudget::BodyBudget(std::size_t limit)
    : m_limit(limit)
{
}

bool BodyBudget::take(std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // m_held never passes m_limit here, and comparing with the remainder avoids an overflowing
    // sum.
    if (bytes > m_limit - m_held)
        return false;
    m_held += bytes;
    return true;
}

void BodyBudget::give_back(std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_held -= bytes;
}

BodyShare::BodyShare(BodyBudget& budget)
    : m_budget(budget)
{
}

BodyShare::~BodyShare()
{
    if (m_bytes > 0)
        m_budget.give_back(m_bytes);
}

bool BodyShare::grow_to(std::size_t bytes)
{
    if (bytes <= m_bytes)
        return true;
    // Only the difference is taken: growing from 100 to 150 takes 50.
    if (!m_budget.take(bytes - m_bytes))
        return false;
    m_bytes = bytes;
    return true;
}

} // namespace qlm::server::http
