/*
 * Holds a TZ setting for one scope, calling tzset after each change.
 */
#pragma once

#include "tests/support/scratch.hpp"

#include <ctime>
#include <optional>

namespace qlm::calendar::test {

// The computer's time zone for one scope.
class ZoneScope {
public:
    explicit ZoneScope(char const* zone)
    {
        m_env.emplace("TZ", zone);
        ::tzset();
    }
    ZoneScope(ZoneScope const&) = delete;
    ZoneScope& operator=(ZoneScope const&) = delete;
    ~ZoneScope()
    {
        m_env.reset();
        ::tzset();
    }

private:
    // Optional so the destructor can end it before tzset; a plain member would outlast the
    // destructor's body.
    std::optional<test_support::ScopedEnv> m_env;
};

} // namespace qlm::calendar::test
