#pragma once

#include "core/config/data_dir.hpp"

#include <filesystem>
#include <span>
#include <string_view>

// The two Python programs the node carries inside itself and writes into the data root for its
// engine's Python to run: the training script and the media and voice engine.
namespace qlm::scripts {

inline constexpr char TRAIN_SCRIPT[] = "qlm-train.py";
inline constexpr char MEDIA_SCRIPT[] = "qlm-media.py";
// Older scripts that no version of the node runs any more.
inline constexpr std::string_view OLD_SCRIPTS[] = {"finetune-lora.py", "chatterbox-server.py"};

struct ScriptFile {
    std::string_view name;
    std::string_view bytes;
};

// The built-in text of a script; empty for a name the node does not carry.
std::string_view script_text(std::string_view name);

namespace detail {
// Generated at build time from the files of scripts/.
extern std::span<ScriptFile const> const SCRIPT_FILES;
} // namespace detail

} // namespace qlm::scripts

namespace qlm::training {

// scripts/ in the data root, shared by every account.
std::filesystem::path scripts_dir(config::DataPaths const& paths);
// The account's lesson books and jobs.
std::filesystem::path training_dir(config::DataPaths const& paths);
std::filesystem::path datasets_dir(config::DataPaths const& paths);
std::filesystem::path jobs_dir(config::DataPaths const& paths);

// Writes both scripts whole over what is there (a hand-edited copy included) unless it already
// holds the same bytes, removes the older
// ones and makes the account's training/datasets and training/jobs. Never fails: a start goes on
// without them, and the training start and the media engine report what is missing.
void write_scripts(config::DataPaths const& paths);

} // namespace qlm::training
