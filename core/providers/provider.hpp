#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/config/provider_settings.hpp"
#include "core/http/presets.hpp"
#include "core/records/turn_event.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one interface behind which every model service sits. Calls block the calling thread; the
// reply of a chat is pulled event by event while the service is still answering.
//
// Errors of the providers carry a kind besides their text, so that callers can tell an
// unreachable model from a refused request: Network (no connection, a broken transfer), Timeout,
// Http (the service answered with an error status), Permission (no key to send), Parse (an
// answer that is not JSON).
namespace qlm::providers {

inline constexpr char LOG_TARGET[] = "zk_core::providers";

// The records of a model call, under the names the providers' interface has always used.
using chat::ChatMessage;
using chat::ChatRequest;
using chat::ContentPart;
using chat::DocumentPart;
using chat::ImagePart;
using chat::model_entries;
using chat::model_entry;
using chat::ModelEntry;
using chat::TextPart;
using chat::ToolCallPart;
using chat::ToolDef;
using chat::ToolResultPart;

// The base address without any trailing "/".
std::string without_trailing_slashes(std::string_view base_url);

// The events of one reply, in the order the service sends them. Owned by the caller; dropping it
// abandons the request. Used by one thread at a time, movable between threads.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // The next event, or none once the answer has ended (then it must not be pulled again).
    virtual std::optional<records::TurnEvent> next() = 0;
};
using ReplyStreamPtr = std::unique_ptr<ReplyStream>;

// The error event of a reply whose stream ended before the service marked it complete.
inline constexpr char ENDED_EARLY[] = "The model service ended the reply early.";
// One tool call's arguments grow no larger than this; past it the reply ends with this error event.
inline constexpr std::size_t MAX_TOOL_ARGUMENT_BYTES = 8 * 1024 * 1024;
records::ErrorEvent tool_call_too_large(std::string_view name);
// Tool arguments that are not JSON reach the caller as {"_raw": the text as received}.
inline constexpr char RAW_ARGUMENTS_KEY[] = "_raw";
json::Value raw_arguments(std::string text);
// Whether a call's input is the form above: arguments that were not JSON.
bool arguments_not_json(json::Value const& input);
// An event's JSON; a lone UTF-16 surrogate escape in it reads as U+FFFD instead of failing it.
Result<json::Value> parse_event(std::string_view data);

// Every operation may run on any thread, concurrently with any other on the same object.
class ModelProvider {
public:
    virtual ~ModelProvider() = default;

    virtual std::string_view id() const = 0;
    virtual config::Locality locality() const = 0;
    virtual bool is_external() const = 0;
    virtual bool supports_images(std::string_view model) const = 0;
    // None: not known.
    virtual std::optional<bool> vision(std::string_view model) const = 0;
    virtual bool supports_tools(std::string_view model) const = 0;
    virtual Result<std::vector<ModelEntry>> list_models() const = 0;
    // A connection test; by default the model list itself.
    virtual Result<std::vector<ModelEntry>> test() const { return list_models(); }
    // Returns once the service has accepted the request (the reply stream) or refused it. The request
    // is only read: a turn keeps it for the rounds that follow.
    virtual Result<ReplyStreamPtr> chat(ChatRequest const& request) const = 0;
};
using SharedProvider = std::shared_ptr<ModelProvider const>;

} // namespace qlm::providers
