#pragma once

#include <cstddef>
#include <mutex>

namespace qlm::server::http {

// The request body bytes that all connections together may hold at once. Each request takes its
// share before the bytes are read and gives it back when it has been answered.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit);

    // Takes `bytes` more, or nothing when that would go past the limit.
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes);

private:
    std::size_t const m_limit;
    std::mutex m_mutex;
    std::size_t m_held = 0;
};

// One request's share of the budget, given back when it goes.
class BodyShare {
public:
    explicit BodyShare(BodyBudget& budget);
    BodyShare(BodyShare const&) = delete;
    BodyShare& operator=(BodyShare const&) = delete;
    ~BodyShare();

    // Makes the share at least `bytes`; false, with the share as it was, when the budget has no
    // room for that.
    bool grow_to(std::size_t bytes);

private:
    BodyBudget& m_budget;
    std::size_t m_bytes = 0;
};

} // namespace qlm::server::http
