/*
 * Gives the office line tests a running line and ways to watch it. SetUp writes a config that
 * points at the two fake servers and creates the engine; a test then adds agents, scripts and
 * options and calls start, which runs line_loop on its own thread. TearDown retires the engine and
 * joins that thread. The loop's pauses go into a list guarded by a mutex, which the test thread
 * reads through copies.
 */
#pragma once

#include "core/agents/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/office/office.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_ro_zezozo.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A real Engine on a temporary account folder whose office is the fake RO Zezozo and whose models
// answer from scripts, with the line loop on a thread of the test's own. The line's waits are
// recorded and slept for a few milliseconds only; whatever the test looks at it waits for.
namespace qlm::office::test {

namespace stdfs = std::filesystem;

class LineFixture : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(shared());
        // There is no engine yet, so this only writes the file, and the engine then starts from
        // it.
        write_config(office.url(), true);
        engine = QLM_MUST(engine::create(paths));
        // Generous, so that a slow machine does not turn an ordinary answer into a late one.
        options.times.answer_limit = std::chrono::seconds(30);
        // A wait of 2 s is recorded as 2000 ms and slept for at most 5 ms. The predicate is never
        // true, so only the time or a stop ends the sleep; false tells the caller to stop.
        options.sleep = [this](std::chrono::milliseconds wait, std::stop_token const& stop) {
            {
                std::lock_guard lock(m_mutex);
                m_waits.push_back(wait);
            }
            std::unique_lock lock(m_mutex);
            (void)m_wake.wait_for(lock, stop, std::min(wait, std::chrono::milliseconds(5)), [] { return false; });
            return !stop.stop_requested();
        };
        office.set_hold(std::chrono::milliseconds(50));
    }

    void TearDown() override { stop(); }

    // The extra text comes after the last provider's table, so it needs a table header of its own.
    // The provider "down" points at a local port where connections are expected to be refused.
    void write_config(std::string const& address, bool enabled, std::string const& extra = {})
    {
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[office]\naddress = \""
                + address + "\"\nenabled = " + (enabled ? "true" : "false") + "\n[tools]\nroots = [\""
                + shared().string() + "\"]\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
                + models.url()
                + "\"\nlocality = \"cloud\"\nmodels = [\"front\", \"back\"]\n[providers.down]\nkind = "
                  "\"openai_compat\"\nbase_url = \"http://127.0.0.1:1/v1\"\nlocality = \"cloud\"\nmodels = "
                  "[\"m\"]\n"
                + extra);
        // Once the engine runs, a test that rewrites the config also has it loaded.
        if (engine)
            QLM_MUST(engine::reload_config(*engine));
    }

    // The default model "fake/front" is the provider "fake" from the config and its model "front".
    // Without a place the agent has no office entry.
    agents::AgentEntry add_agent(std::string const& slug, std::optional<std::string> place,
        std::optional<std::string> home = std::nullopt, std::string model = "fake/front")
    {
        config::AgentSpec spec;
        spec.name = slug;
        spec.office = std::move(place);
        spec.home = std::move(home);
        spec.tools = {"*"};
        spec.default_model = std::move(model);
        return QLM_MUST(agents::save_spec(paths, slug, spec, "You work at the front desk."));
    }

    void start()
    {
        // The thread reads engine and options from the fixture, so a test sets them before this.
        m_loop = std::thread([this] { line_loop(engine, options); });
    }

    void stop()
    {
        // Nothing to do if the line was never started or was stopped already, so a test may call
        // this before TearDown does.
        if (!m_loop.joinable())
            return;
        // The join waits for line_loop to return, so the engine has to be retired first.
        engine::retire(*engine);
        m_loop.join();
    }

    std::optional<OfficeLineStatus> status(std::string const& slug) const
    {
        return line_status(*engine->office_state, slug);
    }

    // Waits until the slug's line shows this state and detail.
    bool wait_status(std::string const& slug, std::string const& state, std::optional<std::string> detail = {})
    {
        return office.wait_until([&](auto const&) {
            auto now = status(slug);
            return now && now->state == state && (!detail || now->detail == *detail);
        });
    }

    bool wait_no_status(std::string const& slug)
    {
        return office.wait_until([&](auto const&) { return !status(slug); });
    }

    std::vector<std::chrono::milliseconds> waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    std::size_t count_waits(std::chrono::milliseconds wait) const
    {
        // Works on a copy, so the loop can go on recording meanwhile.
        auto all = waits();
        return static_cast<std::size_t>(std::ranges::count(all, wait));
    }

    // Outside the data root: the folder the agents' file tools are given.
    stdfs::path shared() const { return elsewhere.path() / "shared"; }

    fakes::FakeRoZezozo office;
    fakes::ScriptedOpenAi models;
    test_support::TempDir dir;
    test_support::TempDir elsewhere;
    // Built from dir, which therefore has to be declared above it.
    config::DataPaths paths {dir.path(), dir.path()};
    engine::SharedEngine engine;
    LineOptions options;

private:
    mutable std::mutex m_mutex;
    // The plain condition_variable cannot wait on a stop token; this one can.
    std::condition_variable_any m_wake;
    std::vector<std::chrono::milliseconds> m_waits;
    std::thread m_loop;
};

} // namespace qlm::office::test
