/*
 * Keeps opened message bodies in a list ordered by last use, with an index into it by name, under
 * one mutex. A poll calls find first and keep after opening a body itself; bodies that failed to
 * open are kept too, which spares a second try.
 */
#include "core/people/opened_bodies.hpp"

#include <iterator>
#include <utility>

namespace qlm::people {

namespace {

constexpr std::size_t MOST_OPENED_BODY_BYTES = 4 << 20;

} // namespace

OpenedBodies::OpenedBodies(std::size_t most_bytes)
    : m_most_bytes(most_bytes)
{
}

std::size_t OpenedBodies::bytes_of(std::string_view name, OpenedBody const& body)
{
    return name.size() + body.written.size();
}

std::shared_ptr<OpenedBody const> OpenedBodies::find(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_index.find(name);
    if (found == m_index.end())
        return nullptr;
    // Splicing relinks the node without moving it, so the iterator in the index stays valid.
    m_order.splice(m_order.begin(), m_order, found->second);
    return found->second->body;
}

std::shared_ptr<OpenedBody const> OpenedBodies::keep(std::string_view name, OpenedBody body)
{
    auto const bytes = bytes_of(name, body);
    auto shared = std::make_shared<OpenedBody const>(std::move(body));
    // Making room for this one would empty the list and still not be enough.
    if (bytes > m_most_bytes)
        return shared;
    // Made before the lock is taken and the dropped ones freed after it: copies and frees of
    // text are the slow part.
    std::list<Entry> made;
    made.push_back(Entry {.name = std::string(name), .body = shared});
    std::list<Entry> dropped;
    std::lock_guard lock(m_mutex);
    // Another poll of the same chat may have opened it meanwhile.
    if (m_index.contains(name))
        return shared;
    // With a bound of 100, 90 kept and 30 coming, dropping an oldest entry of 25 leaves 65, and 95
    // fits.
    while (!m_order.empty() && m_bytes + bytes > m_most_bytes) {
        auto const oldest = std::prev(m_order.end());
        m_bytes -= bytes_of(oldest->name, *oldest->body);
        m_index.erase(oldest->name);
        dropped.splice(dropped.begin(), m_order, oldest);
    }
    m_order.splice(m_order.begin(), made);
    // The key must view the name inside the list node, which outlives the caller's `name`.
    m_index.emplace(m_order.front().name, m_order.begin());
    m_bytes += bytes;
    return shared;
}

std::size_t OpenedBodies::kept_bytes()
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void opened_body_name(std::string& out, Key const& chat_key, std::string_view sealed)
{
    out.assign(reinterpret_cast<char const*>(chat_key.data()), chat_key.size());
    out += sealed;
}

OpenedBodies& opened_bodies()
{
    static auto* bodies = new OpenedBodies(MOST_OPENED_BODY_BYTES);
    return *bodies;
}

} // namespace qlm::people
