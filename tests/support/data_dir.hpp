#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"

#include <filesystem>
#include <optional>

namespace qlm::test_support {

// The data folder at `root` as the node resolves it, with no per-user place and no older node.
inline config::DataPaths data_paths_at(std::filesystem::path const& root)
{
    config::DataDirSources sources {
        .zk_data_dir = root,
        .new_place = std::nullopt,
        .old_place = std::nullopt,
        .older_node_running = [] { return false; },
    };
    return QLM_MUST(config::resolve_data_dir(sources));
}

} // namespace qlm::test_support
