#pragma once

#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qlm::store {

// A store on koltrane.db in a fresh temporary folder, opened as the node "node-a".
class StoreTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::filesystem::path path = dir.path() / "koltrane.db";
    Store store = open_or_abort(path);

    static Store open_or_abort(std::filesystem::path const& at) { return QLM_MUST(open(at, "node-a")); }

    StoreSession new_chat(std::string_view agent = "ada", std::string_view title = "Chat")
    {
        return QLM_MUST(create_session(store, agent, std::nullopt, title, ModelRef {"anthropic", "claude"}));
    }
};

} // namespace qlm::store
