#pragma once

#include "core/local/local_state.hpp"
#include "core/local/models.hpp"
#include "core/runners/runners.hpp"

#include "tests/support/gguf_model.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qlm::local::testing {

// A data root of the test's own with an empty models folder.
class ModelsFolder : public ::testing::Test {
protected:
    std::filesystem::path const& root() const { return m_dir.path(); }
    std::filesystem::path models() const { return root() / "models"; }

    // A model file in the folder: a real head, sparse to its size.
    std::filesystem::path model(std::string const& name, test_support::GgufModel const& head = {})
    {
        std::filesystem::create_directories(models());
        test_support::write_gguf_model(models() / name, head);
        return models() / name;
    }

    test_support::TempDir m_dir;
    std::shared_ptr<LocalState> state = new_local_provider(
        {m_dir.path() / "accounts" / "a", m_dir.path()}, std::make_shared<runners::RunnerTable>(), "");
};

} // namespace qlm::local::testing
