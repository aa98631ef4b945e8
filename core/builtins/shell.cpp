#include "core/builtins/detail.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

namespace qlm::builtins {

namespace {

// Enough of each output that a character begun before the cut still decodes whole; the rest is
// read and dropped, so a child that prints without end costs no memory.
constexpr std::size_t KEPT_BYTES_PER_STREAM = COMMAND_OUTPUT_LIMIT + 4;

int exit_number(ExitStatus const& status)
{
    if (status.code)
        return *status.code;
    // As shells report a child that a signal ended.
    return 128 + status.signal.value_or(0);
}

// Valid bytes are taken as they are, without a second copy.
std::string valid_text(std::string&& bytes)
{
    return text::is_valid_utf8(bytes) ? std::move(bytes) : text::to_valid_utf8(bytes);
}

// Built in place: the answer is the only copy of the output besides what the child left.
std::string command_text(CapturedOutput output)
{
    std::string text = valid_text(std::move(output.stdout_bytes));
    if (!output.stderr_bytes.empty()) {
        text += "\n[stderr]\n";
        text += valid_text(std::move(output.stderr_bytes));
    }
    text += fmt::format("\n[exit {}]", exit_number(output.status));
    if (text.size() > COMMAND_OUTPUT_LIMIT) {
        std::size_t cut = COMMAND_OUTPUT_LIMIT;
        // Continuation bytes (10xxxxxx) never begin a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "\n\u2026[truncated]";
    }
    auto const trimmed = text::trim(text);
    auto const start = static_cast<std::size_t>(trimmed.data() - text.data());
    text.resize(start + trimmed.size());
    text.erase(0, start);
    return text;
}

} // namespace

Result<std::string> run_command(BuiltinContext const* context, ProcessOptions options)
{
    auto const limit = context ? context->process_timeout : PROCESS_TIMEOUT;
    options.stdin_mode = Stdio::Null;
    auto ran = Process::run(std::move(options),
        RunLimits {
            .time_limit = limit,
            .max_output_bytes = KEPT_BYTES_PER_STREAM,
            .after_timeout = AfterTimeout::LeaveRunning,
            // A child the command left in the background keeps its outputs open; the turn does
            // not wait for it.
            .output_after_exit = std::chrono::seconds(1),
        });
    if (!ran && ran.error().is(ErrorKind::Timeout))
        return failf(ErrorKind::Timeout, "command timed out after {} s", limit.count());
    if (!ran)
        // The model is told the outermost message only: it has to hold the system's reason.
        return fail(Error(ran.error().full_text(), ran.error().kind()));
    return command_text(std::move(*ran));
}

namespace detail {

Result<Output> run_shell_tool(
    BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input)
{
    auto const command = arg_text(input, "command");
    auto const cwd = arg_text(input, "cwd");
    std::vector<std::filesystem::path> const no_folders;
    auto const& shared = context ? context->roots : no_folders;
    auto const data_root = context ? context->data_root : std::filesystem::path();

    auto options = ProcessOptions::shell(command);
    if (cwd.empty()) {
        if (auto allowed = agent_folders(shared, agent.spec); !allowed.empty())
            options.cwd = allowed.front();
    } else {
        options.cwd = QLM_TRY(resolve_path(shared, data_root, agent.spec, cwd));
    }
    return Output {QLM_TRY(run_command(context, confined(context, std::move(options)))), std::nullopt};
}

Result<Output> run_ssh_tool(BuiltinContext const* context, json::Value const& input)
{
    ProcessOptions options;
    options.program = "ssh";
    // The options end before the host, so a host text beginning with "-" is still the destination.
    options.args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", arg_text(input, "host"),
        arg_text(input, "command")};
    return Output {QLM_TRY(run_command(context, confined(context, std::move(options)))), std::nullopt};
}

} // namespace detail

} // namespace qlm::builtins
