#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// Whether a process still runs, as /proc tells it.
namespace qlm::test_support {

// A killed process whose parent died too lingers as a zombie until the init process reaps it;
// either way it no longer runs.
inline bool is_gone(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// False only when the process still runs after `limit`, which a working test never reaches.
inline bool becomes_gone(int pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!is_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qlm::test_support
