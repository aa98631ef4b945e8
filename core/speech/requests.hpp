#pragma once

#include "core/base/result.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"
#include "core/runtime/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

// What hearing and speaking share of their requests to the services.
namespace qlm::speech::detail {

inline constexpr char AZURE_REGION[] = "Type your Microsoft Speech region (such as eastus) in Settings › Voice.";

// A failure the person mends in the settings.
Error fail(std::string message);

// A service's refusal: "{service} answered {status}: {body}", the status with its reason phrase.
Error answered(std::string_view service, http::Response const& response);
// Sends the request; an answer outside 200 to 299 is the service's refusal.
Result<http::Response> send_to(std::string_view service, http::Request const& request);
// The accepted answer's body as JSON; a body that is not JSON fails with the reader's error.
Result<json::Value> json_answer(std::string_view service, http::Request const& request);
// The member when it is a text.
std::optional<std::string> text_field(json::Value const& value, std::string_view key);
// The member when it is a text, else the empty text.
std::string text_member(json::Value const& value, std::string_view key);
inline constexpr char AZURE_KEY[] = "The Microsoft key is not stored. Paste it in Settings › Voice.";

struct MicrosoftAccess {
    std::string key;
    std::string base; // the region as the host's first label
};
// The key, then the region (set, not empty, and only ASCII letters and digits, so that it cannot
// lead the key to another host), each failing with its message.
Result<MicrosoftAccess> microsoft_access(runtime::Base base, std::optional<std::string> const& secret,
    std::optional<std::string> const& region, config::Secrets const& secrets, std::string_view key_message,
    std::string_view region_message);
// The field when present and not empty.
std::optional<std::string> filled(std::optional<std::string> const& field);
// The address without its trailing "/"s.
std::string without_trailing_slashes(std::string_view address);
// The OpenAI-protocol address of `path` ("/audio/speech"): after the base when it ends "/v1",
// else after "{base}/v1".
std::string openai_address(std::string_view base, std::string_view path);

} // namespace qlm::speech::detail
