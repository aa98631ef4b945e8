#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Slows the guessing of a secret that outside callers present (a webhook's token): an address that
// sent a few wrong ones in a row must wait a while, and after that wait again after each further
// wrong one, until it sends a right one or stays quiet long enough to be forgotten.
namespace qlm::api {

class GuessLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int wrong_in_row = 5;
        Clock::duration pause = std::chrono::seconds(30);
        // Wrong ones further apart than this do not add up.
        Clock::duration forget = std::chrono::minutes(10);
        // The addresses kept at most, so that callers with many addresses cannot fill the memory.
        std::size_t addresses = 10'000;
    };

    GuessLimit() = default;
    explicit GuessLimit(Limits limits);

    // How long the address must still wait; zero when it may try.
    Clock::duration wait(std::string const& address, Clock::time_point now);
    void wrong(std::string const& address, Clock::time_point now);
    void right(std::string const& address);

private:
    struct Tries {
        int wrong = 0;
        Clock::time_point last {};
        Clock::time_point until {};
    };

    void make_room(Clock::time_point now);

    Limits m_limits {};
    std::mutex m_mutex;
    std::map<std::string, Tries> m_tries;
};

// The one limit of the webhook route, shared by every request of the process.
GuessLimit& webhook_guess_limit();

} // namespace qlm::api
