/*
 * Provides what phone calls and texts rest on: requests to the carrier's API, replaceable clocks,
 * the one-time brief for a chat, the phone log and a lock per call. An action on a call goes
 * through call_action, which loads the secrets, resolves the API key and posts through
 * carrier_request. Timing is process-wide behind its own mutex, while the log and the call locks
 * live in the engine's PhoneState, each under a separate mutex.
 */
#include "core/phone/phone.hpp"
#include "core/phone/local_time.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/util/text_pieces.hpp"

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace qlm::phone {

namespace {

// The carrier's public call-control API.
constexpr char DEFAULT_BASE[] = "https://api.telnyx.com/v2";
constexpr std::size_t LOG_LINES = 200;

struct TimingState {
    std::mutex mutex;
    Timing timing;
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when threads race for it.
TimingState& timing_state()
{
    static TimingState state;
    return state;
}

std::string base_address()
{
    char const* value = std::getenv("ZK_TELNYX_BASE");
    if (value != nullptr && text::is_valid_utf8(value))
        return value;
    return DEFAULT_BASE;
}

} // namespace

void set_timing(Timing timing)
{
    auto& state = timing_state();
    std::lock_guard lock(state.mutex);
    state.timing = std::move(timing);
}

// Returns a copy in which unset clocks are filled with the real ones, so callers can invoke all
// three without testing them. The stored timing keeps its gaps, and no caller runs a clock while
// holding the mutex.
Timing timing()
{
    auto& state = timing_state();
    std::lock_guard lock(state.mutex);
    Timing copy = state.timing;
    if (!copy.monotonic)
        copy.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (!copy.now)
        copy.now = [] { return std::chrono::system_clock::now(); };
    if (!copy.sleep)
        copy.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
    return copy;
}

// Formats a moment in the machine's local time zone. The text must fit in 63 characters plus the
// terminator; for a longer one strftime returns 0 and the result is empty.
std::string local_time_text(std::chrono::system_clock::time_point moment, char const* format)
{
    std::time_t const seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local {};
    localtime_r(&seconds, &local);
    char out[64];
    // The formats are the few literals of this module's callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    auto const written = std::strftime(out, sizeof out, format, &local);
#pragma GCC diagnostic pop
    return std::string(out, written);
}

http::Options http_client()
{
    return http::Options {.total_timeout = timing().carrier_limit};
}

// Posts JSON to the carrier with the key as bearer token. A 2xx status is a success even if the
// body is not JSON, in which case the value returned is null. Other statuses become an error with
// the first entry's "detail", or with no detail when the body has none.
Result<json::Value> carrier_request(std::string_view key, std::string_view path, json::Value const& body)
{
    http::Request request;
    request.method = "POST";
    request.url = base_address() + std::string(path);
    request.headers.add("Authorization", fmt::format("Bearer {}", key));
    request.headers.add("Content-Type", "application/json");
    request.body = json::to_string(body);
    request.options = http_client();
    auto answer = QLM_TRY(http::send(request));
    json::Value value;
    if (auto parsed = json::parse(answer.body))
        value = std::move(*parsed);
    if (answer.status >= 200 && answer.status < 300)
        return value;
    std::string detail;
    if (auto const* errors = value.find("errors"); errors != nullptr && errors->is_array()
        && !errors->array().empty()) {
        if (auto const* text = errors->array()[0].find("detail"); text != nullptr && text->is_string())
            detail = std::string(text->string());
    }
    return fail(fmt::format("carrier answered {}: {}", http::status_line(answer.status), detail));
}

// Resolves the configured key, which is either the key itself or a reference: "secret:carrier"
// looks up the entry "carrier", since the prefix is 7 characters long. A reference to a node
// credential gets the same error as a missing one.
Result<std::string> api_key(config::PhoneConfig const& phone, config::Secrets const& secrets)
{
    if (!phone.api_secret)
        return fail("phone: no carrier API key stored");
    std::string_view const secret = *phone.api_secret;
    if (secret.size() >= 7 && secret.starts_with("secret:")) {
        auto const name = secret.substr(7);
        // The node's own credentials are never sent to the carrier, whatever the settings name.
        if (!secrets.contains(std::string(name)) || config::is_node_credential(name))
            return fail(fmt::format("phone: secret {} is missing", name));
        return secrets.at(std::string(name));
    }
    return std::string(secret);
}

Result<> call_action(engine::Engine const& engine, std::string_view call_id, std::string_view action,
    json::Value const& body)
{
    // Copies the phone settings out, so the config is not held during the network request that
    // follows.
    auto phone = engine.config.read()->phone;
    auto secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    auto key = QLM_TRY(api_key(phone, secrets));
    // The call id comes from outside, so it is encoded as a single path segment; a slash in it
    // cannot change which endpoint is reached.
    auto path = fmt::format("/calls/{}/actions/{}", util::percent_encode_segment(call_id), action);
    QLM_TRY(carrier_request(key, path, body));
    return {};
}

std::string encode_client_state(json::Value const& value)
{
    return encoding::base64_encode(json::to_string(value));
}

// The reverse of encode_client_state. Missing text, bad base64 and bad JSON all give null instead
// of an error.
json::Value decode_client_state(std::optional<std::string_view> text)
{
    if (!text)
        return nullptr;
    auto bytes = encoding::base64_decode(*text);
    if (!bytes)
        return nullptr;
    auto value = json::parse(std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
    if (!value)
        return nullptr;
    return std::move(*value);
}

// A record already known locally wins over the state echoed in the event's payload; with neither,
// the result is null.
json::Value call_client_state(std::optional<json::Value> known, json::Value const& payload)
{
    if (known)
        return std::move(*known);
    if (auto const* state = payload.find("client_state"); state != nullptr && state->is_string())
        return decode_client_state(state->string());
    return nullptr;
}

// Puts the chat's stored brief, if there is one, in front of the text for the agent. An emptied
// brief counts as none, so the second turn gets the text alone.
std::string take_brief(store::Store const& store, std::string_view chat_id, std::string_view text)
{
    auto const key = fmt::format("phone.brief.{}", chat_id);
    auto stored = store::kv_get(store, key);
    if (!stored || !*stored)
        return std::string(text);
    // Emptied so that the brief is given once; left, it is given again at the next turn.
    (void)store::kv_set(store, key, "");
    if ((*stored)->empty())
        return std::string(text);
    return fmt::format("{}\n\n{}", **stored, text);
}

void log(engine::PhoneState& state, std::string text)
{
    log::info(LOG_TARGET, "phone: {}", text);
    auto line = fmt::format("{} {}", local_time_text(timing().now(), "%H:%M:%S"), text);
    std::lock_guard lock(state.log_mutex);
    state.log.push_back(std::move(line));
    // Drops the oldest line once there are more than 200, so memory use stays bounded.
    if (state.log.size() > LOG_LINES)
        state.log.erase(state.log.begin());
}

std::vector<std::string> log_lines(engine::PhoneState& state)
{
    std::lock_guard lock(state.log_mutex);
    return state.log;
}

// Finds or creates the lock of one call. It is handed out as a shared_ptr because call_hangup
// erases the map entry, perhaps while a turn still holds the lock; the holder's copy keeps it
// alive.
std::shared_ptr<RwLock> call_lock(engine::PhoneState& state, std::string_view call_id)
{
    std::lock_guard lock(state.call_locks_mutex);
    auto found = state.call_locks.find(call_id);
    if (found == state.call_locks.end())
        found = state.call_locks.emplace(std::string(call_id), std::make_shared<RwLock>()).first;
    return found->second;
}

} // namespace qlm::phone
