/*
 * Turns the log of a model runner that failed into a short reason, and that reason into a message
 * for the user. The log is first cut down to a few telling lines; the sorting into port, memory
 * and file problems then works on that text alone, by looking for known phrases. The phrases are
 * written in lower case because each text is lowered before it is compared.
 */
#include "core/local/local.hpp"
#include "core/local/phrases.hpp"
#include "core/local/runner.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace qlm::local {

namespace {

// The phrases that mark a line as part of the reason, in the order they are looked for.
constexpr std::array<std::string_view, 14> TELLING_PHRASES {"couldn't bind", "failed to allocate",
    "out of memory", "outofdevicememory", "unable to allocate", "cannot allocate", "error loading model",
    "key not found", "failed to load", "not enough", "failed to create_context", "invalid", "unsupported",
    "error:"};

// These outrank the memory phrases: a reason that holds both "key not found" and "failed to
// allocate" counts as a file problem.
constexpr std::array<std::string_view, 6> MODEL_FILE_PHRASES {"error loading model", "key not found",
    "unknown model architecture", "invalid magic", "unsupported", "failed to read"};

constexpr std::array<std::string_view, 8> MEMORY_PHRASES {"failed to allocate", "unable to allocate",
    "cannot allocate", "out of memory", "outofdevicememory", "not enough memory", "failed to create_context",
    "create_context"};

// The limit serves twice, for the lines taken from the log's end and for the messages kept in the
// reason.
constexpr std::size_t REASON_LINES = 4;

} // namespace

std::string runner_failure_reason(std::span<std::string const> log)
{
    std::vector<std::string> selected;
    for (auto const& line : log) {
        if (contains_any(text::to_lower(line), TELLING_PHRASES))
            selected.push_back(line);
    }
    // When no line is telling, the last lines stand in. Taking the smaller of the two counts keeps
    // the start inside a log of fewer than four lines.
    if (selected.empty()) {
        auto const tail = std::min(log.size(), REASON_LINES);
        selected.assign(log.end() - static_cast<std::ptrdiff_t>(tail), log.end());
    }
    std::vector<std::string> kept;
    std::set<std::string> seen;
    std::size_t position = 0;
    // The earliest messages are kept, not the latest. `position` and `seen` live outside the loop
    // so that each call carries on from the one before.
    while (kept.size() < REASON_LINES) {
        auto message = next_unseen_log_message(selected, position, seen);
        if (!message)
            break;
        kept.push_back(std::move(*message));
    }
    return fmt::format("{}", fmt::join(kept, " | "));
}

bool is_model_file_problem(std::string_view reason)
{
    return contains_any(text::to_lower(reason), MODEL_FILE_PHRASES);
}

bool is_out_of_memory(std::string_view reason)
{
    return !is_model_file_problem(reason) && contains_any(text::to_lower(reason), MEMORY_PHRASES);
}

std::string runner_stopped_error(std::string_view model, std::string_view reason)
{
    // The port is checked first, and its message leaves out the reason, since the remedy does not
    // depend on the model.
    if (text::to_lower(reason).find("couldn't bind") != std::string::npos)
        return fmt::format("Another program is using the model runner's port ({}) on this computer \u2014 "
                           "usually a second copy of Quillmere. Close the other copy and try again.",
            RUNNER_PORT);
    if (is_out_of_memory(reason))
        return fmt::format("{} does not fit in this computer's memory, even on the processor alone with a "
                           "short context. Pick a smaller model (Get models marks what fits this computer). "
                           "Details: {}",
            model, reason);
    if (is_model_file_problem(reason))
        return fmt::format("{} could not be read by the model runner \u2014 the file may be damaged, "
                           "unfinished, or a kind of model the runner does not know yet. Details: {}",
            model, reason);
    // Reasons that match none of the lists end here, for example one that says only "invalid
    // argument".
    return fmt::format("The model runner stopped while loading {}. Details: {}", model, reason);
}

Error runner_setup_error(Error const& install_error)
{
    // The kind of the first error is kept, so callers that branch on it still can.
    return Error::format(install_error.kind(),
        "Setting up the model runner failed (it downloads once, about 30 MB): {}", install_error.full_text());
}

} // namespace qlm::local
