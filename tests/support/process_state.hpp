#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

struct ProcessInfo {
    int pid = 0;
    int parent = 0;
    int group = 0;
};

// Every process /proc shows that still runs (zombies are left out).
inline std::vector<ProcessInfo> running_processes()
{
    std::vector<ProcessInfo> out;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text))
            continue;
        auto const close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size())
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        ProcessInfo info;
        info.pid = std::stoi(name);
        rest >> state >> info.parent >> info.group;
        if (state != 'Z')
            out.push_back(info);
    }
    return out;
}

// The processes of the group that still run.
inline std::vector<int> group_members(int group)
{
    std::vector<int> members;
    for (auto const& info : running_processes())
        if (info.group == group)
            members.push_back(info.pid);
    return members;
}

} // namespace qlm::test_support
