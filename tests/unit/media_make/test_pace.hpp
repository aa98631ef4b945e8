#pragma once

#include "core/media_make/make.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace qlm::media {

// A clock that moves only when a maker sleeps: a limit of minutes passes at once.
struct TestPace {
    std::shared_ptr<std::chrono::steady_clock::time_point> now
        = std::make_shared<std::chrono::steady_clock::time_point>();
    std::shared_ptr<int> sleeps = std::make_shared<int>(0);

    Pace pace() const
    {
        Pace pace;
        pace.now = [now = now] { return *now; };
        pace.sleep = [now = now, sleeps = sleeps](std::chrono::milliseconds wait) {
            *now += wait;
            ++*sleeps;
        };
        return pace;
    }
};

// "made N", or the error's message.
inline std::string error_of(Result<MadeFiles> const& made)
{
    return made ? "made " + std::to_string(made->size()) : made.error().message();
}

} // namespace qlm::media
