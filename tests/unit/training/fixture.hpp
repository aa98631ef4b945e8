#pragma once

#include "core/agents/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/training/training.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qlm::training::test {

using test_support::get;
using test_support::put;
using test_support::TempDir;

inline std::string const NODE = "[node]\nid = \"node-1\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
                                "[account]\nservice_url = \"http://127.0.0.1:1/account/\"\n";

// A data root with one account folder and its Engine on a real koltrane.db.
class TrainingTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(paths.account_dir / "agents");
        put(paths.account_dir / "config.toml", NODE + extra_config());
        auto made = engine::create(paths);
        ASSERT_TRUE(made) << made.error().full_text();
        engine = *made;
    }

    virtual std::string extra_config() const { return {}; }

    void add_agent(std::string const& slug, std::string const& name, std::optional<std::string> prompt)
    {
        config::AgentSpec spec;
        spec.name = name;
        auto saved = agents::save_spec(paths, slug, spec, std::nullopt);
        ASSERT_TRUE(saved) << saved.error().full_text();
        put(saved->dir / "prompt.md", prompt.value_or(""));
    }

    // A chat of the agent with the messages given as (role, text) in order.
    std::string add_chat(std::string const& agent,
        std::vector<std::pair<records::Role, std::string>> const& messages, std::string const& kind = "text")
    {
        auto chat = store::create_session(engine->store, agent, std::nullopt, "chat", {});
        EXPECT_TRUE(chat) << chat.error().full_text();
        for (auto const& [role, text] : messages) {
            auto added = store::append_message(
                engine->store, chat->id, role, text, std::nullopt, kind, std::nullopt);
            EXPECT_TRUE(added) << added.error().full_text();
        }
        return chat->id;
    }

    void rate(std::string const& chat, std::string const& value)
    {
        ASSERT_TRUE(store::kv_set(engine->store, "feedback.session." + chat, value));
    }

    std::filesystem::path book(std::string const& name) const
    {
        return paths.account_dir / "training" / "datasets" / (name + ".jsonl");
    }

    TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    // A job's follower holds it until its last step, the removal of the job's runner from
    // config.toml, which comes after the job reads as finished.
    test_support::LastHolder<engine::Engine> engine;
};

// Waits for a state the test does not control the timing of, up to a bound that only a hung
// program reaches.
inline bool eventually(std::function<bool()> const& done)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline TrainRequest train_request(std::string name, std::string start_file, std::string dataset)
{
    TrainRequest request;
    request.name = std::move(name);
    request.start_file = std::move(start_file);
    request.dataset = std::move(dataset);
    return request;
}

inline std::string user_answer(std::string const& user, std::string const& assistant)
{
    return R"({"messages":[{"content":")" + user + R"(","role":"user"},{"content":")" + assistant
        + R"(","role":"assistant"}]})";
}

} // namespace qlm::training::test
