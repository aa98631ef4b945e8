/*
 * Decides which llama.cpp build belongs on this computer and puts it there, either quietly
 * (ensure_runtime) or at once with progress (install_llama). Both ask wanted_runtime_build for the
 * tag and leave the work to runtime::install_llama while holding the install lock. The forced way
 * also holds the start lock and stops the running server first.
 */
#include "core/local/install.hpp"

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/local/log_target.hpp"
#include "core/log/log.hpp"
#include "core/runners/runners.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace qlm::local {

namespace {

constexpr auto VERSION_DOCUMENT_LIMIT = std::chrono::seconds(30);

std::string download_base(LocalState& state)
{
    std::string base;
    {
        // The lock covers only the copy, so it is free again before the request is sent.
        std::lock_guard lock(state.download_base_mutex);
        base = state.download_base;
    }
    // "/version.json" is appended later, so an ending slash would be doubled.
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

bool server_in_place(LocalState const& state)
{
    std::error_code code;
    return std::filesystem::exists(runtime::llama_server_path(state.data_root), code);
}

} // namespace

bool is_build_tag(std::string_view text)
{
    if (text.size() < 2 || text.size() > 11 || text.front() != 'b')
        return false;
    // "b4521" passes; "b", "4521" and "b45-1" do not.
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No answer, bad JSON, a missing field and a malformed tag all end at the built-in build, so
// callers need no error path.
std::string wanted_runtime_build(LocalState& state)
{
    http::Request request {
        .url = download_base(state) + "/version.json", .options = runtime::download_client()};
    request.options.total_timeout = VERSION_DOCUMENT_LIMIT;
    // Whatever the status, the body is read as the document.
    auto answer = http::send(request);
    if (!answer)
        return runtime::BUILTIN_BUILD;
    auto document = json::parse(answer->body);
    if (!document || !document->is_object())
        return runtime::BUILTIN_BUILD;
    auto const* build = document->find("runtime_build");
    auto text = build ? build->as_string() : std::nullopt;
    if (!text || !is_build_tag(*text))
        return runtime::BUILTIN_BUILD;
    return std::string(*text);
}

Result<> ensure_runtime(LocalState& state, runtime::DownloadWaits const& waits)
{
    std::lock_guard install(state.install_lock);
    auto const build = wanted_runtime_build(state);
    auto const had = runtime::llama_version(state.data_root);
    // The recorded version counts only while the server file exists; without the file the build is
    // installed again even if the version matches.
    if (server_in_place(state)) {
        if (had == build + " " + runtime::LLAMA_VARIANT)
            return {};
        // A running model is never replaced under it; a newer build waits for a later check.
        if (runners::status(*state.runners, RUNTIME_RUNNER).running)
            return {};
    }
    // Nobody watches this install: its events go nowhere.
    auto channel = make_channel<json::Value>(64);
    {
        // Moving the receiver into this block destroys it at the closing brace, before the install
        // sends its first event.
        auto unwatched = std::move(channel.receiver);
    }
    log::info(TARGET, "installing the local model runtime {} (had: {})", build, had.empty() ? "none" : had);
    return runtime::install_llama(state.data_root, build, channel.sender, waits);
}

Result<> install_llama(
    LocalState& state, ChannelSender<json::Value> const& progress, runtime::DownloadWaits const& waits)
{
    RuntimeReplacement replacing(state);
    // The tag is fetched before the server is stopped, so a model keeps running while the download
    // service is slow to answer.
    auto const build = wanted_runtime_build(state);
    replacing.stop_server();
    return runtime::install_llama(state.data_root, build, progress, waits);
}

// The members lock in the order of their declaration, start before install, and unlock in reverse.
RuntimeReplacement::RuntimeReplacement(LocalState& state)
    : m_state(state)
    , m_start(state.start_lock)
    , m_install(state.install_lock)
{
}

void RuntimeReplacement::stop_server()
{
    // The served model is cleared only after a stop; when nothing runs, the record is left as it
    // is.
    if (runners::status(*m_state.runners, RUNTIME_RUNNER).running) {
        runners::stop(*m_state.runners, RUNTIME_RUNNER);
        std::lock_guard served(m_state.served_mutex);
        m_state.served.reset();
    }
    // Cleared even when no server ran, because attempts remembered with the old build need not
    // suit the new one.
    std::lock_guard launch(m_state.launch_mutex);
    m_state.launch_memory.clear();
}

} // namespace qlm::local
