#pragma once

// What nodes that keep each other in step must agree on, and the seeded changes that put them to
// the test: shared by the namespace tests of every road between computers.

#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qlm::test_support {

// The array's elements; none for anything else.
inline std::vector<qlm::json::Value> elements(qlm::json::Array const* array)
{
    std::vector<qlm::json::Value> list;
    if (array) {
        for (auto const& value : *array)
            list.push_back(value);
    }
    return list;
}

// What must agree: the chats with their titles and times, the chat tombstones (as the deletions
// that took chats away) and the synced files by content. `json_of` answers a GET of the node.
inline std::string synced_state(
    std::function<qlm::json::Value(std::string const&)> const& json_of, std::filesystem::path const& account)
{
    std::vector<std::string> rows;
    for (auto const& chat : elements(json_of("/api/sessions").as_array())) {
        rows.push_back(std::string(chat["id"].as_string().value_or("")) + " "
            + std::string(chat["title"].as_string().value_or("")) + " "
            + std::string(chat["updated_at"].as_string().value_or("")));
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (auto const& row : rows)
        text += row + "\n";
    for (auto const& file : qlm::sync::scan_files(account))
        text += file.path + " " + file.hash + "\n";
    auto const store = qlm::store::open_reader(account / "koltrane.db");
    EXPECT_TRUE(store) << store.error().full_text();
    if (store) {
        auto digests = QLM_MUST(qlm::store::session_digests(*store));
        std::sort(digests.begin(), digests.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
        for (auto const& digest : digests)
            text += digest.id + " " + std::to_string(digest.msg_count) + " " + digest.last_msg + "\n";
        auto tombstones = QLM_MUST(qlm::store::list_tombstones(*store));
        std::sort(tombstones.begin(), tombstones.end());
        for (auto const& [id, ts] : tombstones)
            text += "deleted " + id + " " + ts + "\n";
    }
    return text;
}

// Seeded changes through each node's API and its folder, rounds in random pairs, then quiet rounds.
inline void change_and_converge(int hosts, std::vector<int> const& quiet_order, unsigned seed,
    std::function<void(int)> const& round, std::function<qlm::json::Value(int, std::string, std::string, std::string)> const& json_of,
    std::function<std::filesystem::path(int)> const& account, std::set<std::string>& memory_lines,
    std::function<void()> const& agent_carried = {})
{
    // The agent every chat belongs to, made on the first node and carried to the others (by the
    // quiet rounds, or by `agent_carried` where a road takes longer).
    json_of(0, "POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya"}})");
    for (int pass = 0; pass < 2; ++pass) {
        for (int host : quiet_order)
            round(host);
    }
    if (agent_carried)
        agent_carried();
    std::mt19937 random(seed);
    std::map<int, std::vector<std::string>> chats;
    for (int step = 0; step < 24; ++step) {
        int const host = static_cast<int>(random() % static_cast<unsigned>(hosts));
        switch (random() % 6) {
        case 0: {
            auto const made = json_of(host, "POST", "/api/sessions", R"({"agent":"maya"})");
            if (auto const id = made["id"].as_string())
                chats[host].emplace_back(*id);
            break;
        }
        case 1:
            if (!chats[host].empty()) {
                auto const& id = chats[host][random() % chats[host].size()];
                json_of(host, "POST", "/api/sessions/" + id + "/title",
                    R"({"title":"title )" + std::to_string(step) + R"("})");
            }
            break;
        case 2: {
            auto const line = "line " + std::to_string(step) + " from " + std::to_string(host);
            auto const path = account(host) / "team-memory.md";
            put(path, (std::filesystem::exists(path) ? get(path) : std::string()) + line + "\n");
            memory_lines.insert(line);
            break;
        }
        case 3:
            put(account(host) / "agents" / "maya" / ("note-" + std::to_string(step) + ".md"), "note " + std::to_string(step));
            break;
        case 4:
            if (!chats[host].empty()) {
                auto const at = random() % chats[host].size();
                json_of(host, "DELETE", "/api/sessions/" + chats[host][at], "");
                chats[host].erase(chats[host].begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        default:
            round(host);
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (int host : quiet_order)
            round(host);
    }
}

} // namespace qlm::test_support
