#include "core/local/runner.hpp"

#include "core/http/http_client.hpp"
#include "core/local/install.hpp"
#include "core/local/log_target.hpp"
#include "core/local/models.hpp"
#include "core/log/log.hpp"
#include "core/runners/runners.hpp"
#include "core/util/numbers.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace qlm::local {

namespace {

std::string layers_text(std::optional<std::uint32_t> gpu_layers)
{
    return gpu_layers ? fmt::format("Some({})", *gpu_layers) : std::string("None");
}

// The lines of the runner's last run: the table keeps earlier runs' lines in the same log, and a
// reason must not be made of what an earlier attempt wrote.
std::vector<std::string> last_run_lines(records::RunnerStatus const& status)
{
    auto begin = status.log.begin();
    for (auto line = status.log.begin(); line != status.log.end(); ++line) {
        if (line->starts_with("[started "))
            begin = line + 1;
    }
    std::vector<std::string> lines(begin, status.log.end());
    if (status.exit)
        lines.push_back(*status.exit);
    return lines;
}

// Whether the server answers its health address; an error once the process is stopping, which
// ends the wait for it.
Result<bool> answers_health(std::string const& url, std::chrono::milliseconds limit)
{
    http::Request request {.url = url};
    request.options.connect_timeout = limit;
    request.options.total_timeout = limit;
    request.options.follow_redirects = false;
    auto answer = http::open(request);
    if (!answer && http::transfers_stopped())
        return fail(std::move(answer).error());
    return answer && answer->status() >= 200 && answer->status() <= 299;
}

} // namespace

ReadyWaits ready_waits()
{
    static ReadyWaits const waits = [] {
        ReadyWaits read;
        char const* text = std::getenv("QLM_LLAMA_POLL_MS");
        if (auto interval = text ? util::parse_u64_opt(std::string_view(text)) : std::nullopt)
            read.interval = std::chrono::milliseconds(*interval);
        return read;
    }();
    return waits;
}

Result<> wait_ready(LocalState& state, ReadyWaits const& waits)
{
    auto const url = fmt::format("http://127.0.0.1:{}/health", RUNNER_PORT);
    for (std::uint32_t poll = 0; poll < waits.polls; ++poll) {
        std::this_thread::sleep_for(waits.interval);
        auto status = runners::status(*state.runners, RUNTIME_RUNNER);
        if (!status.running)
            return fail(Error(runner_failure_reason(last_run_lines(status))));
        if (QLM_TRY(answers_health(url, waits.health_limit)))
            return {};
    }
    runners::stop(*state.runners, RUNTIME_RUNNER);
    return fail(Error(NOT_READY_REASON, ErrorKind::Timeout));
}

Result<> ensure_server(LocalState& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template, std::uint32_t ctx, ReadyWaits const& waits)
{
    std::lock_guard start(state.start_lock);
    // A file text from a request or a synced setting never makes llama-server open a path outside
    // the models folder: a text that is no plain model file name counts as a missing file.
    if (!is_model_file_name(file) || !path_exists(state.models / file))
        return fail(
            Error::format(ErrorKind::NotFound, "The model file {} is not on this computer any more.", file));
    ServedModel const wanted {.file = std::string(file), .template_file = chat_template};
    {
        std::optional<ServedModel> served;
        {
            std::lock_guard lock(state.served_mutex);
            served = state.served;
        }
        // The context is not compared: a running server is reused whatever context it has. A
        // running server has its runtime (a forced install stops it first), so this may come
        // before the runtime is looked for.
        if (served == wanted && runners::running(*state.runners, RUNTIME_RUNNER))
            return {};
    }
    if (!runtime_installed(state)) {
        if (auto installed = ensure_runtime(state); !installed)
            return fail(runner_setup_error(installed.error()));
    }
    std::optional<LaunchAttempt> remembered;
    {
        std::lock_guard lock(state.launch_mutex);
        if (auto found = state.launch_memory.find(file); found != state.launch_memory.end())
            remembered = found->second;
    }
    std::string last;
    for (auto const& attempt : launch_ladder(ctx, remembered)) {
        runners::stop(*state.runners, RUNTIME_RUNNER);
        auto config = start_llama_server(state, file, attempt.ctx, attempt.gpu_layers, chat_template);
        QLM_TRY(runners::start(*state.runners, config));
        {
            std::lock_guard lock(state.served_mutex);
            state.served = wanted;
        }
        auto ready = wait_ready(state, waits);
        if (ready) {
            std::lock_guard lock(state.launch_mutex);
            state.launch_memory.insert_or_assign(std::string(file), attempt);
            return {};
        }
        last = ready.error().message();
        log::warn(TARGET, "loading {} (context {}, layers {}) failed: {}", file, attempt.ctx,
            layers_text(attempt.gpu_layers), last);
        {
            std::lock_guard lock(state.served_mutex);
            state.served.reset();
        }
        if (!is_out_of_memory(last))
            break;
    }
    return fail(Error(runner_stopped_error(file, last)));
}

} // namespace qlm::local
