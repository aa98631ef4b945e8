/*
 * Sends named ops as JSON POSTs to the account service and turns each reply into a JSON value or
 * an error. Read-only ops sent with a token through call() or call_shared() go through an
 * in-memory cache, and other ops sent there with a token empty that cache unless they are listed
 * as keeping it. A refusal that says the device was signed out removes the stored token on the
 * way. The answer cache, the read texts and the clocks are process-wide, each behind its own
 * mutex. A read must note the cache generation before it sends, because store_answer() drops an
 * answer from an earlier generation.
 */
#include "core/account/client.hpp"

#include "core/account/account.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qlm::account {

namespace {

// Sent with a token, these may be answered from the cache without reaching the service, so an op
// that changes something must not be listed here.
constexpr std::array<std::string_view, 13> READ_ONLY_OPS {"me", "nodes", "content", "devices", "hook_url",
    "mail_list", "totp_status", "backup_info", "invite_list", "people_list", "shared_list", "notify_status",
    "people_keys_get"};
// These are neither cached nor a reason to empty the cache. An op in neither list, such as "login"
// sent with a token through call(), empties it.
constexpr std::array<std::string_view, 6> CACHE_KEEPING_OPS {
    "events", "tunnel_poll", "tunnel_respond", "node_register", "approval_status", "hook_drain"};

std::optional<std::string> token_in(std::filesystem::path const& account_dir)
{
    auto token = config::find_secret(account_dir, ACCOUNT_TOKEN_SECRET);
    if (!token)
        return std::nullopt;
    return std::move(*token);
}

// No token means the entry is erased, so signing in and signing out share this one path.
Result<> store_token_in(std::filesystem::path const& account_dir, std::optional<std::string> token)
{
    QLM_TRY(config::update_secrets(account_dir, [&](config::Secrets& secrets) -> Result<> {
        if (token)
            secrets[ACCOUNT_TOKEN_SECRET] = *token;
        else
            secrets.erase(ACCOUNT_TOKEN_SECRET);
        return {};
    }));
    return {};
}

// Removes the token and notes that this computer was signed out elsewhere; nothing without a token.
void sign_out_if_revoked_in(std::filesystem::path const& account_dir)
{
    // A request refused after the token has already gone, through a local sign-out or another
    // refused request, stops here and does not mark the device as signed out elsewhere.
    if (!token_in(account_dir))
        return;
    // The token is gone from this device either way: a token file that stays is refused by the service.
    (void)store_token_in(account_dir, std::nullopt);
    set_signed_out_elsewhere(true);
    log::info(LOG_TARGET, "this device was signed out from another device");
}

// An absent key counts as false.
bool is_json_true(json::Value const& object, std::string_view key)
{
    auto const* value = object.find(key);
    return value && value->as_bool() == true;
}

// One op's request with the token given (none: without a token), sent.
Result<http::Response> fetch_with(http::Options const& client, OpTarget const& target, std::string_view op,
    json::Value const& body, std::string const* token)
{
    // The path is appended directly, so the base URL must end in a slash, as service_base_url()
    // ensures. The op goes into the query as it stands and must need no escaping.
    http::Request post {
        .method = "POST",
        .url = target.base_url + "api.php?op=" + std::string(op),
        .headers = {{"content-type", "application/json"}},
        .body = json::to_string(body),
        .options = client,
    };
    if (token)
        post.headers.add("authorization", "Bearer " + *token);
    auto answer = http::send(post);
    // Only a request that got no answer fails here, and the cause goes to the debug log alone. An
    // answer with an error status is passed on for judged() to read.
    if (!answer) {
        log::debug(LOG_TARGET, "account service {}: {}", op, answer.error().message());
        return fail(SERVICE_UNREACHABLE, ErrorKind::Network);
    }
    return std::move(*answer);
}

bool is_success(http::Response const& answer)
{
    return answer.status >= 200 && answer.status < 300;
}

// The answer to one op judged: see request().
Result<json::Value> judged(OpTarget const& target, std::string_view op, http::Response const& answer, bool with_token)
{
    auto parsed = json::parse(answer.body);
    // An unreadable body becomes an object with an "error" text, so under a failing status it
    // takes the same path as an error the service named. Under a 2xx status that object is
    // returned as the value.
    json::Value value
        = parsed ? std::move(*parsed) : json::Value(json::Object {{"error", UNEXPECTED_ANSWER}});
    if (is_success(answer))
        return value;
    if (value.is_object()) {
        if (is_json_true(value, "approval_pending"))
            set_approval_pending(true);
        auto const* error = value.find("error");
        bool const revoked = is_json_true(value, "signed_out")
            || (error && error->as_string() == std::string_view("Sign in first"));
        // All conditions must hold: a 401 with "signed_out" true for "nodes" sent with a token
        // signs this device out, while the same body under 403 only yields an error. A refused
        // login or signup leaves the stored token alone.
        if (with_token && answer.status == 401 && revoked && op != "login" && op != "signup")
            sign_out_if_revoked_in(target.account_dir);
        // An "error" that is not a string falls through to the general service error.
        if (error && error->is_string())
            return fail(std::string(error->string()), ErrorKind::Http);
    }
    return fail(SERVICE_ERROR, ErrorKind::Http);
}

// A null token means the request goes out without one, and judged() is told so, which keeps a
// tokenless 401 from signing the device out.
Result<json::Value> request_with(http::Options const& client, OpTarget const& target, std::string_view op,
    json::Value const& body, std::string const* token)
{
    auto const answer = QLM_TRY(fetch_with(client, target, op, body, token));
    return judged(target, op, answer, token != nullptr);
}

Result<json::Value> request_at(http::Options const& client, OpTarget const& target, std::string_view op,
    json::Value const& body, bool with_token)
{
    if (!with_token)
        return request_with(client, target, op, body, nullptr);
    auto const token = token_in(target.account_dir);
    // Nothing is sent when a token is required but none is stored.
    if (!token)
        return fail(SIGN_IN_FIRST);
    return request_with(client, target, op, body, &*token);
}

// Kept answers are shared, never copied: a poll reads the whole chat list every time.
using SharedAnswer = std::shared_ptr<json::Value const>;

struct CachedAnswer {
    std::chrono::steady_clock::time_point stored;
    SharedAnswer answer;
};

struct AnswerCache {
    std::mutex mutex;
    std::map<std::string, CachedAnswer, std::less<>> entries;
    // Counts the emptyings: an answer asked for before one is not kept after it, or a read that
    // raced a change would hand out what the service said before the change.
    std::uint64_t generation = 0;
};

AnswerCache& answer_cache()
{
    // Never destroyed: the status poll's detached calls may still use it while the process exits.
    static auto& cache = *new AnswerCache;
    return cache;
}

// Call this before sending a read and hand the result to store_answer().
std::uint64_t cache_generation()
{
    auto& cache = answer_cache();
    std::lock_guard lock(cache.mutex);
    return cache.generation;
}

// The last successful answer text of each cached op with what it was read as: a chat list asked
// for again mostly comes back unchanged, and reading it is most of the call. Unlike the answer
// cache it is used only once the service has answered again, so clearing that cache leaves it.
struct ReadText {
    std::string text;
    SharedAnswer answer;
};

struct ReadTexts {
    std::mutex mutex;
    std::map<std::string, ReadText, std::less<>> entries;
};

constexpr std::size_t MOST_READ_TEXTS = 32;

ReadTexts& read_texts()
{
    // Never destroyed, as the answer cache.
    static auto& texts = *new ReadTexts;
    return texts;
}

// The answer read from the text, or the one read before from the same text under the same key.
Result<SharedAnswer> read_kept(OpTarget const& target, std::string_view op, http::Response answer, std::string const& key)
{
    // judged() cannot succeed for a status outside 2xx, so its error is there to take. The call
    // also does the sign-out and approval handling.
    if (!is_success(answer))
        return fail(judged(target, op, answer, true).error());
    auto& texts = read_texts();
    {
        // The lock covers only the lookup, so parsing does not hold up other readers. Two threads
        // may both parse the same new text, and the later one's result is kept.
        std::lock_guard lock(texts.mutex);
        if (auto found = texts.entries.find(key); found != texts.entries.end() && found->second.text == answer.body)
            return found->second.answer;
    }
    auto shared = std::make_shared<json::Value const>(QLM_TRY(judged(target, op, answer, true)));
    ReadText replaced;
    {
        std::lock_guard lock(texts.mutex);
        // With 32 texts kept, a new key empties the map and starts again at one entry, while a
        // known key just replaces its own text.
        if (texts.entries.size() >= MOST_READ_TEXTS && !texts.entries.contains(key))
            texts.entries.clear();
        auto& entry = texts.entries[key];
        // What it replaces is let go after the lock.
        replaced = std::exchange(entry, ReadText {std::move(answer.body), shared});
    }
    return shared;
}

// The generation must have been read before the request went out. An answer asked for in
// generation 4 is dropped if a change has since moved the cache to 5.
void store_answer(std::string key, SharedAnswer answer, std::uint64_t asked_in)
{
    auto& cache = answer_cache();
    // Read before taking the cache lock, so the clock mutex is not taken while the cache mutex is
    // held.
    auto const now = monotonic_now();
    // Declared before the lock so that it is destroyed after the lock is released.
    CachedAnswer replaced;
    std::lock_guard lock(cache.mutex);
    if (cache.generation != asked_in)
        return;
    auto entry = cache.entries.try_emplace(std::move(key)).first;
    // The answer it replaces is let go after the lock.
    replaced = std::exchange(entry->second, CachedAnswer {now, std::move(answer)});
}

// Everything is taken by value and moved into the thread, which outlives the caller. If the
// request fails, the old answer keeps its old time.
void refresh_answer(OpTarget target, std::string op, json::Value body, std::string key)
{
    auto spawned = spawn_detached(ANSWER_REFRESH_THREAD,
        [target = std::move(target), op = std::move(op), body = std::move(body),
            key = std::move(key)]() mutable {
            auto const asked_in = cache_generation();
            auto answer = request_at(service_client(), target, op, body, true);
            if (answer)
                store_answer(
                    std::move(key), std::make_shared<json::Value const>(std::move(*answer)), asked_in);
        });
    // Without the thread the cached answer stays, and the next read asks again.
    (void)spawned;
}

Result<json::Value> uncached_call(OpTarget const& target, std::string_view op, json::Value const& body, bool with_token)
{
    if (!with_token)
        return request_at(service_client(), target, op, body, false);
    auto answer = request_at(service_client(), target, op, body, true);
    // The cache is emptied even when the request failed, since the service may have made the
    // change before the answer was lost. Doing it after the answer also discards reads begun while
    // the change was under way.
    if (!keeps_answer_cache(op))
        clear_answer_cache();
    return answer;
}

// A read-only op sent with the token, through the cache.
Result<SharedAnswer> cached_call(OpTarget target, std::string_view op, json::Value const& body)
{
    auto const token = token_in(target.account_dir);
    if (!token)
        return fail(SIGN_IN_FIRST);
    // The token is part of the key, so after signing in with another token the earlier answers no
    // longer match. Op "me" with body {} and token t gives the three parts me, {} and t, split by
    // the control character.
    std::string key(op);
    key += '\x01';
    key += json::to_string(body);
    key += '\x01';
    key += *token;
    // Copied out under the lock, the shared pointer keeps the answer alive even if the cache is
    // emptied meanwhile.
    std::optional<CachedAnswer> found;
    {
        auto& cache = answer_cache();
        std::lock_guard lock(cache.mutex);
        if (auto entry = cache.entries.find(key); entry != cache.entries.end())
            found = entry->second;
    }
    if (found) {
        // A replaced clock may read earlier than the stored time, which counts as age zero. Ages
        // are cut to whole seconds, so 2.9 seconds counts as 2.
        auto const now = monotonic_now();
        auto const age = now < found->stored
            ? std::chrono::seconds(0)
            : std::chrono::duration_cast<std::chrono::seconds>(now - found->stored);
        if (age < ANSWER_FRESH_FOR)
            return std::move(found->answer);
        // A somewhat older answer is returned at once while a background thread fetches a newer
        // one for later reads. Beyond this age the caller waits for the service.
        if (age < ANSWER_KEPT_FOR) {
            refresh_answer(std::move(target), std::string(op), body, std::move(key));
            return std::move(found->answer);
        }
    }
    auto const asked_in = cache_generation();
    auto fetched = QLM_TRY(fetch_with(service_client(), target, op, body, &*token));
    auto shared = QLM_TRY(read_kept(target, op, std::move(fetched), key));
    store_answer(std::move(key), shared, asked_in);
    return shared;
}

struct ClockState {
    std::mutex mutex;
    Clocks clocks;
};

// Kept for the life of the process, since detached threads read the clock too.
ClockState& clock_state()
{
    static auto& state = *new ClockState;
    return state;
}

} // namespace

http::Options const& service_client()
{
    static http::Options const options {.total_timeout = SERVICE_LIMIT};
    return options;
}

http::Options const& long_poll_client()
{
    static http::Options const options {.total_timeout = LONG_POLL_LIMIT};
    return options;
}

bool is_read_only_op(std::string_view op)
{
    return std::ranges::find(READ_ONLY_OPS, op) != READ_ONLY_OPS.end();
}

bool keeps_answer_cache(std::string_view op)
{
    return std::ranges::find(CACHE_KEEPING_OPS, op) != CACHE_KEEPING_OPS.end();
}

// A function left empty in the clocks means the real clock or sleep is used.
void set_clocks(Clocks clocks)
{
    auto& state = clock_state();
    std::lock_guard lock(state.mutex);
    state.clocks = std::move(clocks);
}

// The replacement clock runs with the lock held, so it must not call back into the clock functions
// here or it would deadlock. The same goes for unix_now().
std::chrono::steady_clock::time_point monotonic_now()
{
    auto& state = clock_state();
    std::lock_guard lock(state.mutex);
    return state.clocks.monotonic ? state.clocks.monotonic() : std::chrono::steady_clock::now();
}

std::int64_t unix_now()
{
    auto& state = clock_state();
    std::lock_guard lock(state.mutex);
    if (state.clocks.unix_seconds)
        return state.clocks.unix_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleep_for(std::chrono::milliseconds duration)
{
    // The function is copied out first, so a long sleep does not block threads that read the
    // clock.
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        auto& state = clock_state();
        std::lock_guard lock(state.mutex);
        sleep = state.clocks.sleep;
    }
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

std::string service_base_url(engine::Engine const& engine)
{
    std::string url = engine.config.read()->account.service_url;
    // Any number of trailing slashes ends up as exactly one: "a/b//" and "a/b" both give "a/b/",
    // and an empty setting gives "/".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/";
}

std::optional<std::string> account_token(engine::Engine const& engine)
{
    return token_in(engine.paths.account_dir);
}

// The answer cache is not emptied here; its keys contain the token, so answers kept for the old
// one are not found with a new one.
Result<> store_account_token(engine::Engine const& engine, std::optional<std::string> token)
{
    return store_token_in(engine.paths.account_dir, std::move(token));
}

// Bypasses the answer cache both ways: nothing is read from it, stored in it or cleared. A refusal
// can still sign the device out.
Result<json::Value> request(http::Options const& client, engine::Engine const& engine, std::string_view op,
    json::Value const& body, bool with_token)
{
    return request_at(client, target_of(engine), op, body, with_token);
}

Result<json::Value> request(http::Options const& client, OpTarget const& target, std::string_view op,
    json::Value const& body, bool with_token)
{
    return request_at(client, target, op, body, with_token);
}

// Takes what a request needs out of the engine, so a background refresh can run without holding on
// to it.
OpTarget target_of(engine::Engine const& engine)
{
    return OpTarget {service_base_url(engine), engine.paths.account_dir};
}

Result<json::Value> call(
    engine::Engine const& engine, std::string_view op, json::Value const& body, bool with_token)
{
    return call(target_of(engine), op, body, with_token);
}

Result<json::Value> call(OpTarget target, std::string_view op, json::Value const& body, bool with_token)
{
    if (!with_token || !is_read_only_op(op))
        return uncached_call(target, op, body, with_token);
    auto const shared = QLM_TRY(cached_call(std::move(target), op, body));
    // The cached value is shared and const, so the caller gets a copy of its own; call_shared()
    // avoids that cost for large answers.
    return json::Value(*shared);
}

Result<std::shared_ptr<json::Value const>> call_shared(
    engine::Engine const& engine, std::string_view op, json::Value const& body, bool with_token)
{
    auto target = target_of(engine);
    if (!with_token || !is_read_only_op(op)) {
        auto answer = QLM_TRY(uncached_call(target, op, body, with_token));
        return std::make_shared<json::Value const>(std::move(answer));
    }
    return cached_call(std::move(target), op, body);
}

// Goes to the service each time and hands back the body unparsed, so a 2xx text is not checked to
// be JSON.
Result<std::string> call_text(engine::Engine const& engine, std::string_view op, json::Value const& body)
{
    auto const target = target_of(engine);
    auto const token = token_in(target.account_dir);
    auto answer = token ? fetch_with(service_client(), target, op, body, &*token) : fail(SIGN_IN_FIRST);
    // As call() does, also when the op was not sent.
    if (!keeps_answer_cache(op))
        clear_answer_cache();
    if (!answer)
        return fail(answer.error());
    // A failing answer is still judged, which gives the same errors and sign-out handling as the
    // parsed calls.
    if (!is_success(*answer))
        return fail(judged(target, op, *answer, true).error());
    return std::move(answer->body);
}

void clear_answer_cache()
{
    auto& cache = answer_cache();
    // The old entries are swapped out and destroyed after the lock is released. The generation
    // rises even when the cache was empty, because a read may be in flight.
    std::map<std::string, CachedAnswer, std::less<>> cleared;
    {
        std::lock_guard lock(cache.mutex);
        cleared.swap(cache.entries);
        ++cache.generation;
    }
}

} // namespace qlm::account
