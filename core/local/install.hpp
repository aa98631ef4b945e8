#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/local/local_state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Keeping the llama.cpp build on this computer at the build the download service names.
namespace qlm::local {

// The runner that llama-server runs as.
inline constexpr char RUNTIME_RUNNER[] = "local-runtime";

// "b" and one to ten digits: a build tag that cannot steer the release address anywhere else.
bool is_build_tag(std::string_view text);

// The build that the download service's version.json names in runtime_build (30 s to answer),
// else the built-in one. Never fails and reports nothing.
std::string wanted_runtime_build(LocalState& state);

// Installs the wanted build unless it is in place (VERSION "{build} vulkan" beside llama-server)
// or llama-server is in place and running. Holds the install lock throughout; a caller that is
// not a start of llama-server (which holds it already) takes the start lock first.
Result<> ensure_runtime(LocalState& state, runtime::DownloadWaits const& waits = {});

// Holds the start lock and then the install lock while runtime/llama is replaced, so that no
// start and no other install meets a half-written runtime.
class RuntimeReplacement {
public:
    explicit RuntimeReplacement(LocalState& state);
    RuntimeReplacement(RuntimeReplacement const&) = delete;
    RuntimeReplacement& operator=(RuntimeReplacement const&) = delete;

    // Stops "local-runtime" and forgets what it served and how models were started.
    void stop_server();

private:
    LocalState& m_state;
    std::lock_guard<std::mutex> m_start;
    std::lock_guard<std::mutex> m_install;
};

// Installs the wanted build now, also over a current one, as a RuntimeReplacement.
Result<> install_llama(
    LocalState& state, ChannelSender<json::Value> const& progress, runtime::DownloadWaits const& waits = {});

struct RuntimeCheckWaits {
    std::chrono::milliseconds first {std::chrono::seconds(5)};
    std::chrono::milliseconds after_success {std::chrono::seconds(86'400)};
    std::chrono::milliseconds after_failure {std::chrono::seconds(600)};
};

// The waits with the first one in milliseconds from a setting's text, when it is a number; one past a
// hundred years is a hundred years.
RuntimeCheckWaits runtime_check_waits(std::optional<std::string_view> first_ms);

// Runs ensure_runtime, holding the start lock, after `first`, then again after each wait, until
// `stop` is asked; a failure is logged as "local model runtime: {}".
void runtime_check_task(
    std::shared_ptr<LocalState> state, RuntimeCheckWaits waits, std::stop_token stop = {});

// Spawns the check task once per process; later calls do nothing. QLM_RUNTIME_CHECK_FIRST_MS
// replaces the first wait (test nodes that must not reach the download service set it long).
void spawn_runtime_check(std::shared_ptr<LocalState> state);

} // namespace qlm::local
