/*
 * Gives the load tests a request builder and a fixture that runs load_from_path against a real
 * engine on temporary folders. A test puts files under picks, builds a request with ask and sends
 * it through load or refusal. The loads of one test share one channel, which events reads back as
 * texts.
 */
#pragma once

#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/loadfile/loadfile.hpp"
#include "tests/support/event_texts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// An Engine on a data folder of its own, a folder of picks beside it, and the request's channel.
namespace qlm::loadfile::testing {

namespace stdfs = std::filesystem;

// The id comes before the repo, so a request that names a repo alone passes {} for the id.
inline LoadReq ask(std::string what, std::string path, std::string id = {}, std::string repo = {},
    std::vector<LibFile> files = {}, std::vector<std::string> parts = {})
{
    LoadReq request;
    request.what = std::move(what);
    request.path = std::move(path);
    request.id = std::move(id);
    request.repo = std::move(repo);
    request.files = std::move(files);
    request.parts = std::move(parts);
    return request;
}

class Loading : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config is on disk before the engine is created on these folders.
        test_support::put(paths.account_dir / "config.toml", "[node]\nid = \"n1\"\nname = \"desk\"\n");
        engine = QLM_MUST(engine::create(paths));
    }

    Result<std::string> load(LoadReq const& request)
    {
        return load_from_path(*engine, request, channel.sender);
    }

    // The load's failure sentence; a load that succeeds fails the test.
    std::string refusal(LoadReq const& request)
    {
        auto loaded = load(request);
        if (loaded) {
            // ADD_FAILURE does not stop the test, so the caller still gets a string to compare, an
            // empty one.
            ADD_FAILURE() << request.what << " " << request.path << " loaded: " << *loaded;
            return {};
        }
        return loaded.error().message();
    }

    std::vector<std::string> events() { return test_support::event_texts(channel.receiver); }

    stdfs::path models() const { return paths.data_root / "models"; }
    stdfs::path pick(std::string const& name) const { return picks.path() / name; }

    // Member order matters: paths is built from root, and members are destroyed last to first, so
    // the engine handle goes before the folders are removed.
    test_support::TempDir root;
    test_support::TempDir picks;
    config::DataPaths paths {root.path() / "accounts" / "a", root.path()};
    engine::SharedEngine engine;
    BoundedChannel<json::Value> channel = make_channel<json::Value>(10'000);
};

} // namespace qlm::loadfile::testing
