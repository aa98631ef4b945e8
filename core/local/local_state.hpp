#pragma once

#include "core/config/data_dir.hpp"
#include "core/fs/stamp.hpp"
#include "core/records/local_model.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::runners {
struct RunnerTable;
}

namespace qlm::local {

// The loopback port of the node's own llama-server, which runs as the runner "local-runtime".
inline constexpr std::uint16_t RUNNER_PORT = 7791;

// What the running llama-server was started with.
struct ServedModel {
    std::string file; // in models/
    std::optional<std::filesystem::path> template_file {}; // --chat-template-file; none: the model's own

    friend bool operator==(ServedModel const&, ServedModel const&) = default;
};

// One way of starting llama-server.
struct LaunchAttempt {
    std::uint32_t ctx = 0;
    // Layers on the graphics card: none leaves the placement to llama-server, 0 is processor only.
    std::optional<std::uint32_t> gpu_layers {};

    friend bool operator==(LaunchAttempt const&, LaunchAttempt const&) = default;
};

// The local models' state, one for the whole process: made by the first Engine and taken over by
// every Engine of an account switch, so that a running llama-server, the locks and the launch
// memory outlive the switch. The plain mutexes are held only to copy, compare or replace their
// value; `start_lock` and `install_lock` are held across downloads and starts, taken in that order
// when both are needed.
struct LocalState {
    config::DataPaths const paths;
    // The folder under which runtime/ and models/ are kept, never the account folder.
    std::filesystem::path const data_root;
    // data_root/models, made once: a chat turn finds its files there without creating anything.
    std::filesystem::path const models;
    std::shared_ptr<runners::RunnerTable> const runners;

    std::mutex served_mutex;
    std::optional<ServedModel> served;

    std::mutex start_lock;

    // The maker's download service (version.json): "https://" and a host, no trailing "/".
    std::mutex download_base_mutex;
    std::string download_base;

    std::mutex install_lock;

    // Per model file, the attempt that last started it; the next start begins there.
    std::mutex launch_mutex;
    std::map<std::string, LaunchAttempt, std::less<>> launch_memory;

    // Per model file, what its meta record gave, with the record's stamp then: a turn and every
    // status ask for it, and a record rewritten since is read again.
    struct KnownMeta {
        fs::FileStamp stamp;
        std::shared_ptr<records::ModelMeta const> meta;
    };
    mutable std::mutex metas_mutex;
    mutable std::map<std::string, KnownMeta, std::less<>> metas;
};

// The state of a process's first Engine. `download_base` as `download_base_of` makes it.
std::shared_ptr<LocalState> new_local_provider(
    config::DataPaths paths, std::shared_ptr<runners::RunnerTable> runners, std::string download_base);

// The download service's address from the account service's: trailing "/" removed, then the text
// from the last "/" on ("https://host/account/" gives "https://host"); a text without "/" stays.
std::string download_base_of(std::string_view service_url);

} // namespace qlm::local
