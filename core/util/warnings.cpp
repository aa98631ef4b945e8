/*
 * Keeps the wording of each warning apart from the logging of it, so the same text can be had
 * without a log line. Each warn_ function builds its text with the matching _text function and
 * hands it to warn, which writes it only when the engine's target is enabled at WARN.
 */
#include "core/util/warnings.hpp"

#include "core/log/log.hpp"

namespace qlm::util {

namespace {

// The text is the event's message, which is its `message` field.
void warn(std::string const& text)
{
    if (log::enabled(log::Level::Warn, ENGINE_TARGET))
        log::write(log::Level::Warn, ENGINE_TARGET, text);
}

} // namespace

std::string compaction_failed_text(std::string_view chat_id, Error const& error)
{
    return fmt::format("compaction of chat {}: {}", chat_id, error.full_text());
}

void warn_compaction_failed(std::string_view chat_id, Error const& error)
{
    warn(compaction_failed_text(chat_id, error));
}

std::string model_fallback_text(
    std::string_view chat_id, ModelRef unreachable, std::string_view reason, ModelRef answered)
{
    // For chat "7", with a/x failing for "timeout" and b/y stepping in: "chat 7: a/x could not be
    // reached (timeout); b/y answered".
    return fmt::format("chat {}: {}/{} could not be reached ({}); {}/{} answered", chat_id,
        unreachable.provider, unreachable.model, reason, answered.provider, answered.model);
}

void warn_model_fallback(
    std::string_view chat_id, ModelRef unreachable, std::string_view reason, ModelRef answered)
{
    warn(model_fallback_text(chat_id, unreachable, reason, answered));
}

} // namespace qlm::util
