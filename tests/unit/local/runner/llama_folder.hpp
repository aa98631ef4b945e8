/*
 * Gives tests a runner whose server process is the scripted fake, and reads back what that process
 * was told. A test writes a script into the runtime folder and starts a server through the runner;
 * the fake logs its command lines and chat requests there as lines of JSON, which the helpers turn
 * into values to compare. What the runner itself remembers is read from the shared state under its
 * mutexes. The script has to be in place before the start it is meant for.
 */
#pragma once

#include "core/json/json.hpp"
#include "core/local/runner.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qlm::local::testing {

// A data root whose runtime is the fake llama-server, scripted through fake-llama.json beside it.
class LlamaFolder : public ModelsFolder {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(llama_dir());
        std::filesystem::create_symlink(QLM_FAKE_LLAMA_SERVER, runtime::llama_server_path(root()));
    }
    // The servers share one fixed port, so a process left running would stand in the way of the
    // next test's start.
    void TearDown() override { runners::stop_all(*state->runners); }

    std::filesystem::path llama_dir() const { return root() / "runtime" / "llama"; }

    void script(json::Value const& script) const
    {
        test_support::put(llama_dir() / "fake-llama.json", json::to_string(script));
    }

    std::vector<json::Value> jsonl(char const* name) const
    {
        // A file that does not exist yet reads as no lines. Tests rely on this to wait for the
        // first start by asking again until the list is no longer empty.
        std::ifstream in(llama_dir() / name);
        std::vector<json::Value> values;
        for (std::string line; std::getline(in, line);)
            values.push_back(QLM_MUST(json::parse(line)));
        return values;
    }

    // Each start: the model file's name, then the arguments after the port and host but the
    // thread count (this computer's), joined by blanks.
    std::vector<std::string> starts() const
    {
        std::vector<std::string> out;
        for (auto const& start : jsonl("fake-llama-starts.jsonl")) {
            auto const& args = *start["args"].as_array();
            std::string line = std::filesystem::path(std::string(args[1].as_string().value_or(""))).filename().string();
            for (std::size_t i = 6; i < args.size(); ++i) {
                // Drops both the flag and its value: with "-c 8192 -t 12 --jinja" the flag matches
                // first and then 12, whose left neighbour is the flag, which leaves "-c 8192
                // --jinja". The index begins at 6, so looking one back stays in range.
                if (args[i] == json::Value("-t") || args[i - 1] == json::Value("-t"))
                    continue;
                line += " " + std::string(args[i].as_string().value_or(""));
            }
            out.push_back(line);
        }
        return out;
    }

    std::vector<json::Value> chat_requests() const { return jsonl("fake-llama-requests.jsonl"); }

    std::optional<ServedModel> served() const
    {
        // The copy is taken under the lock, so a test may look while another thread is starting a
        // server.
        std::lock_guard lock(state->served_mutex);
        return state->served;
    }
    std::optional<LaunchAttempt> remembered(std::string const& file) const
    {
        std::lock_guard lock(state->launch_mutex);
        auto found = state->launch_memory.find(file);
        return found == state->launch_memory.end() ? std::nullopt : std::optional(found->second);
    }
    bool running() const { return runners::status(*state->runners, "local-runtime").running; }

    // Polls this many milliseconds apart; their count stays.
    static ReadyWaits fast_polls(int interval_ms)
    {
        ReadyWaits waits;
        waits.interval = std::chrono::milliseconds(interval_ms);
        return waits;
    }
    ReadyWaits const waits = fast_polls(2);
};

} // namespace qlm::local::testing
