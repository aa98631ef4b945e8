#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::engine {
class Engine;
}

// The account service client: every op is one POST of {base}api.php?op=NAME with a JSON body and
// the account token; read-only ops are answered from a process-wide cache.
namespace qlm::account {

inline constexpr char LOG_TARGET[] = "zk_core::account";

inline constexpr char SIGN_IN_FIRST[] = "Sign in first.";
inline constexpr char SERVICE_UNREACHABLE[] = "Could not reach the account service. Check this computer's "
                                              "internet connection; your devices will show again when it is "
                                              "back.";
inline constexpr char UNEXPECTED_ANSWER[] = "unexpected answer from the sign-in service";
inline constexpr char SERVICE_ERROR[] = "sign-in service error";

// The settings of the account service's two clients.
inline constexpr std::chrono::seconds SERVICE_LIMIT {30};
inline constexpr std::chrono::seconds LONG_POLL_LIMIT {40};
http::Options const& service_client();
http::Options const& long_poll_client();

// Cached answers are served as they are for 20 s, then served while a refresh runs behind until
// they are 10 min old.
inline constexpr std::chrono::seconds ANSWER_FRESH_FOR {20};
inline constexpr std::chrono::seconds ANSWER_KEPT_FOR {600};

bool is_read_only_op(std::string_view op);
// Ops that leave the answer cache alone when sent with the token.
bool keeps_answer_cache(std::string_view op);

// The clocks the account's caches, the status poll and the account loop read, and the loop's
// sleeps. Tests move them; an empty function stands for the system's clock or sleep.
struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::int64_t()> unix_seconds;
    std::function<void(std::chrono::milliseconds)> sleep;
};
void set_clocks(Clocks clocks);
std::chrono::steady_clock::time_point monotonic_now();
std::int64_t unix_now();
void sleep_for(std::chrono::milliseconds duration);

// `service_url` of the settings with one "/" at its end, read afresh for every op.
std::string service_base_url(engine::Engine const& engine);

// The stored token (the empty text counts as one), none when secrets.toml cannot be had.
std::optional<std::string> account_token(engine::Engine const& engine);
// Stores the token, or removes it for none.
Result<> store_account_token(engine::Engine const& engine, std::optional<std::string> token);

// One op, its answer judged: a 2xx answer is the value (an unreadable body becomes
// {"error": "unexpected answer from the sign-in service"}); any other status is an error with the
// answer's `error` text. A 401 that says this computer's sign-in ended signs it out.
Result<json::Value> request(http::Options const& client, engine::Engine const& engine, std::string_view op,
    json::Value const& body, bool with_token);

// request() on the service client, through the answer cache when sent with the token.
Result<json::Value> call(
    engine::Engine const& engine, std::string_view op, json::Value const& body, bool with_token = true);

// call(), with a cached answer shared rather than copied: for big answers read once.
Result<std::shared_ptr<json::Value const>> call_shared(
    engine::Engine const& engine, std::string_view op, json::Value const& body, bool with_token = true);

// An op outside the cached read-only set, sent with the token, and the text of its 2xx answer unread: for
// big answers read as they are taken apart. Text that is not JSON is what call() gives as
// {"error": ...}; any other status fails as in call().
Result<std::string> call_text(engine::Engine const& engine, std::string_view op, json::Value const& body);

// Where an op goes and whose token it carries, copied out of an Engine for a task that outlives
// the request that started it.
struct OpTarget {
    std::string base_url;
    std::filesystem::path account_dir;
};
OpTarget target_of(engine::Engine const& engine);
Result<json::Value> request(http::Options const& client, OpTarget const& target, std::string_view op,
    json::Value const& body, bool with_token);
Result<json::Value> call(
    OpTarget target, std::string_view op, json::Value const& body, bool with_token = true);

void clear_answer_cache();

} // namespace qlm::account
