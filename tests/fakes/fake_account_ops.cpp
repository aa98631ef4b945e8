// The account's own ops of the fake account service: sign-up codes, passwords, two-step codes,
// approval of new sign-ins, events, devices, invitations and the ops that end tokens.
#include "tests/fakes/fake_account_service.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <random>

namespace qlm::fakes {

namespace {

using account_replies::json_reply;
using account_replies::text_of;

// The position of a character is its five-bit value: 'A' is 0, 'Z' is 25, '2' is 26 and '7' is 31.
// totp_begin draws secrets from the same table that base32_decode reads.
constexpr char BASE32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::int64_t TOTP_STEP = 30;
constexpr std::size_t INVITES_ALLOWED = 3;
// Thirty days in seconds, added to unix_now() for an invitation's "expires".
constexpr std::int64_t INVITE_LIFE = 30 * 86400;

FakeReply refused(int status, std::string_view text)
{
    return json_reply(status, json::Object {{"error", text}});
}

std::int64_t unix_now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Gives 0 to limit - 1, so limit must be at least 1. The generator is shared by all callers and
// has a mutex of its own, so no lock of the service is needed here.
int random_below(int limit)
{
    static std::mutex mutex;
    static std::mt19937 generator(std::random_device {}());
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<int>(0, limit - 1)(generator);
}

// The code is built as text so that leading zeros survive: "004217" keeps its six characters.
std::string digits(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>('0' + random_below(10));
    return out;
}

// Collects five bits per character and emits a byte whenever eight are there. "MZ" is 12 and 25,
// so the buffer holds 12 * 32 + 25 = 409 in ten bits; 409 >> 2 gives the byte 102, and two bits
// stay over. Bits left at the end are dropped.
std::vector<std::uint8_t> base32_decode(std::string_view text)
{
    std::vector<std::uint8_t> out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto const* at = std::char_traits<char>::find(BASE32, 32, c);
        // Padding, spaces and lower-case letters are not in the table and are skipped without an
        // error.
        if (!at)
            continue;
        buffer = (buffer << 5) | static_cast<unsigned>(at - BASE32);
        bits += 5;
        if (bits >= 8) {
            // Bits already emitted are never cleared from the buffer; the cast to eight bits cuts
            // them off.
            out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return out;
}

// RFC 6238 with HMAC-SHA-1, six digits.
std::string totp_at(std::string_view secret, std::int64_t counter)
{
    auto const key = base32_decode(secret);
    std::array<std::uint8_t, 8> message {};
    // The counter is written big-endian, as the standard asks, so the lowest byte goes last: 258
    // ends in the bytes 1, 2.
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac {};
    unsigned length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
        &length);
    // The low four bits of the last byte choose where the four-byte value starts. The offset is at
    // most 15, so the last byte read is number 18 of SHA-1's 0 to 19.
    auto const offset = mac[length - 1] & 0x0f;
    // The top bit is masked off, which leaves a 31-bit number that reads the same signed or
    // unsigned.
    auto const value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1u] << 16) | (mac[offset + 2u] << 8)
        | mac[offset + 3u];
    // Padding keeps six characters: 1000042 leaves 42 and becomes "000042".
    return fmt::format("{:06}", value % 1'000'000);
}

// Accepts the code of the current step and of its two neighbours, so a clock slightly off or a
// step change during typing does not fail. At second 95 the step is 3, and the codes of steps 2, 3
// and 4 pass.
bool totp_matches(std::string_view secret, std::string_view code)
{
    auto const step = unix_now() / TOTP_STEP;
    for (std::int64_t at = step - 1; at <= step + 1; ++at) {
        if (totp_at(secret, at) == code)
            return true;
    }
    return false;
}

} // namespace

// With no value set, the password checks in sign_in and handle_account_op let every password
// through.
void FakeAccountService::set_password(std::optional<std::string> password)
{
    std::lock_guard lock(m_mutex);
    m_password = std::move(password);
}

// Decides about later sign-ins only; approvals already pending keep their status.
void FakeAccountService::set_approval(bool on)
{
    std::lock_guard lock(m_mutex);
    m_approval_on = on;
}

void FakeAccountService::set_release(std::optional<std::string> release)
{
    std::lock_guard lock(m_mutex);
    m_release = std::move(release);
}

// Empty before the first "signup_code" and again after a successful sign-up, which uses the code
// up.
std::string FakeAccountService::mailed_code() const
{
    std::lock_guard lock(m_mutex);
    return m_mailed_code;
}

std::string FakeAccountService::approval_code() const
{
    std::lock_guard lock(m_mutex);
    return m_approval_code;
}

std::string FakeAccountService::reset_code() const
{
    std::lock_guard lock(m_mutex);
    return m_reset_code;
}

// Depends on the secret, not on m_totp_on, so the code is there between "totp_begin" and
// "totp_confirm", when it is needed to switch two-step on. Empty while there is no secret.
std::string FakeAccountService::totp_code() const
{
    std::lock_guard lock(m_mutex);
    return m_totp_secret.empty() ? std::string() : totp_at(m_totp_secret, unix_now() / TOTP_STEP);
}

std::string FakeAccountService::state_json() const
{
    std::lock_guard lock(m_mutex);
    json::Array approvals;
    for (auto const& approval : m_approvals) {
        approvals.push_back(json::Object {{"device", approval.device}, {"id", approval.id},
            {"node_id", approval.node_id}, {"number", approval.number}, {"status", approval.status}});
    }
    json::Array recovery;
    for (auto const& code : m_recovery)
        recovery.push_back(code);
    return json::to_string(
        json::Object {{"approval_code", m_approval_code}, {"approvals", std::move(approvals)},
            {"mailed", m_mailed_code}, {"password_set", m_password.has_value()},
            {"recovery", std::move(recovery)}, {"reset_code", m_reset_code},
            {"totp", m_totp_secret.empty() ? std::string() : totp_at(m_totp_secret, unix_now() / TOTP_STEP)},
            {"totp_on", m_totp_on}, {"last_event", m_events.empty() ? 0 : m_events.back().id}});
}

// Takes no lock, so the caller must hold m_mutex. Values set on the node itself (last_seen,
// online, state) win over those derived from its token. Each id in m_node_order must also be in
// m_nodes, or at() throws.
json::Value FakeAccountService::devices_of(std::string const& own_node) const
{
    auto const now = std::chrono::steady_clock::now();
    json::Array devices;
    for (auto const& id : m_node_order) {
        auto const& node = m_nodes.at(id);
        bool const signed_in = m_valid_tokens.contains(node.token);
        auto const seen = m_token_seen.find(node.token);
        std::int64_t last_seen = node.last_seen.value_or(0);
        // m_token_seen uses the steady clock, which has no calendar time, so the age is subtracted
        // from the present unix time: seen 40 seconds ago at 1000 gives 960. A device never seen
        // shows 0.
        if (!node.last_seen && seen != m_token_seen.end())
            last_seen = unix_now() - std::chrono::duration_cast<std::chrono::seconds>(now - seen->second).count();
        bool const online = node.online.value_or(
            signed_in && seen != m_token_seen.end() && now - seen->second < ONLINE_FOR);
        bool const waiting = std::ranges::any_of(
            m_approvals, [&](Approval const& a) { return a.token == node.token && a.status == "pending"; });
        std::string state = node.state;
        // The first condition that holds decides: an ended token hides a pending approval, and a
        // pending approval hides a missing key.
        if (state.empty())
            state = !signed_in ? "signed_out" : waiting ? "waiting" : node.wrapped_key.empty() ? "needs_password" : "connected";
        devices.push_back(json::Object {{"kind", node.kind == "desktop" ? std::string("computer") : node.kind},
            {"last_seen", last_seen}, {"name", node.name}, {"node_id", id}, {"online", online},
            {"signed_in", signed_in}, {"state", state}, {"this", id == own_node}, {"version", node.version}});
    }
    return json::Object {{"approve_new", m_approval_on}, {"devices", std::move(devices)}};
}

// A known id is updated in place and keeps its position in the list. No token is made, so with an
// empty state a new device shows as "signed_out".
void FakeAccountService::add_device(std::string const& node_id, std::string name, std::string state,
    std::optional<std::int64_t> last_seen)
{
    std::lock_guard lock(m_mutex);
    if (!m_nodes.contains(node_id))
        m_node_order.push_back(node_id);
    auto& node = m_nodes[node_id];
    node.name = std::move(name);
    node.state = std::move(state);
    node.last_seen = last_seen;
}

// The caller must hold m_mutex. The token's last part counts the tokens made: after two, the next
// ends in 3. An earlier token of the same node stays valid, though the node's own field now points
// to the new one. A known node keeps its name, and an empty node_id gives a token that belongs to
// no device.
std::string FakeAccountService::give_token(std::string const& node_id, std::string const& device)
{
    auto made = fmt::format("tok-{}-{}", m_account_id, m_tokens.size() + 1);
    m_tokens.push_back(made);
    m_valid_tokens[made] = true;
    m_token_node[made] = node_id;
    if (!node_id.empty() && !m_nodes.contains(node_id)) {
        m_node_order.push_back(node_id);
        m_nodes[node_id].name = device;
    }
    if (!node_id.empty())
        m_nodes[node_id].token = made;
    return made;
}

// The caller must hold m_mutex. Ids run 1, 2, 3 with the list's length, which is what lets the
// "events" op use "since" as a bookmark.
void FakeAccountService::add_event(std::string kind, json::Value data, std::optional<std::int64_t> created)
{
    auto const id = static_cast<std::int64_t>(m_events.size()) + 1;
    m_events.push_back(Event {id, std::move(kind), std::move(data), created});
}

// The locking way in for callers outside; the ops already hold the lock and use add_event
// directly.
void FakeAccountService::add_account_event(std::string kind, json::Value data, std::optional<std::int64_t> created)
{
    std::lock_guard lock(m_mutex);
    add_event(std::move(kind), std::move(data), created);
}

// Ends every token the node was ever given, not just its newest. The entries in m_token_node stay,
// so the loop does not change the map it walks, and the node remains listed as signed out.
void FakeAccountService::end_tokens_of(std::string const& node_id)
{
    for (auto const& [token, node] : m_token_node) {
        if (node == node_id)
            m_valid_tokens.erase(token);
    }
}

// Each op first passes its own checks, then all share the tail that makes the token and either
// opens an approval or reports the new device. Runs with m_mutex held, as it calls give_token and
// add_event.
FakeReply FakeAccountService::sign_in(std::string const& op, json::Value const& body)
{
    auto const node_id = text_of(body, "node_id");
    auto const device = text_of(body, "device");
    if (op == "signup") {
        // The test for an empty code comes first; without it, an empty "email_code" would match
        // before any code was mailed.
        if (m_mailed_code.empty() || text_of(body, "email_code") != m_mailed_code)
            return refused(400, "That code is not right. Check the email and type the newest code.");
        m_account_name = text_of(body, "name");
        m_account_email = text_of(body, "email");
        m_password = text_of(body, "password");
        auto const* share = body.find("share_chats");
        m_share_chats = share && share->as_bool() == true;
        m_mailed_code.clear();
    } else if (op == "login") {
        if (m_password && text_of(body, "password") != *m_password)
            return refused(401, "Wrong email or password.");
        // Asks for a second step without a "pending" reference and without a token, for an account
        // where two-step is not on.
        if (m_second_step && !m_totp_on)
            return json_reply(200, json::Object {{"second_step", true}});
        // The password alone gives no token here. The reference ties the following "login_code" to
        // this login.
        if (m_totp_on) {
            auto reference = fmt::format("2fa-{}", ++m_codes_made);
            m_second_steps[reference] = node_id;
            return json_reply(200, json::Object {{"pending", reference}, {"second_step", true}});
        }
    } else if (m_totp_on) {
        auto const reference = text_of(body, "pending");
        if (!m_second_steps.contains(reference))
            return refused(400, "That sign-in has expired. Start again.");
        auto const code = text_of(body, "code");
        // Recovery codes are tried before the app's code, and one that matches is removed, so it
        // works once.
        auto recovery = std::ranges::find(m_recovery, code);
        if (recovery != m_recovery.end()) {
            m_recovery.erase(recovery);
        } else if (!totp_matches(m_totp_secret, code)) {
            return refused(400, "That code is not right.");
        }
        // The reference is dropped only after a right code, so a mistyped code can be tried again
        // with the same one.
        m_second_steps.erase(reference);
    }

    // A computer already signed in to the account approves a new one while approval is on.
    std::vector<std::string> known;
    for (auto const& [token, node] : m_token_node) {
        bool const waiting = std::ranges::any_of(
            m_approvals, [&](Approval const& a) { return a.token == token && a.status == "pending"; });
        // A node may have several tokens, so it is added only once. The new device's own node and
        // tokens still waiting for approval do not count as known.
        if (node != node_id && m_valid_tokens.contains(token) && !waiting
            && std::ranges::find(known, node) == known.end())
            known.push_back(node);
    }
    // The token is given even when approval is still needed: the new device uses it to ask
    // "approval_status", which finds the approval by token.
    auto const token = give_token(node_id, device);
    json::Object answer {{"token", token},
        {"account",
            json::Object {{"email", m_account_email}, {"id", m_account_id}, {"name", m_account_name},
                {"share_chats", m_share_chats}}}};
    if (m_approval_on && !known.empty()) {
        // The number lies between 10 and 99, and the first known computer becomes the target until
        // "approval_target" picks another.
        Approval approval {fmt::format("apr-{}", ++m_codes_made), token, node_id, device,
            10 + random_below(90), "pending", known.front()};
        // Only the id goes back here; the new device learns the number from "approval_status".
        answer.insert_or_assign("pending", json::Object {{"id", approval.id}});
        m_approvals.push_back(std::move(approval));
    } else {
        // Without an approval the device is announced at once. Otherwise the event waits until the
        // approval is granted.
        add_event("new_device", json::Object {{"approved_by", ""}, {"name", device}, {"node_id", node_id}},
            unix_now());
        if (m_pending) {
            // Text that does not parse as JSON ends up as a null "pending".
            auto pending = json::parse(*m_pending);
            answer.insert_or_assign("pending", pending ? *pending : json::Value());
        }
    }
    return json_reply(200, answer);
}

// These ops take no token, as the caller has none yet or has lost the password. No value means the
// op belongs elsewhere.
std::optional<FakeReply> FakeAccountService::handle_open_op(std::string const& op, json::Value const& body)
{
    if (op == "login" || op == "signup" || op == "login_code")
        return sign_in(op, body);
    if (op == "signup_code") {
        m_mailed_code = digits(6);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "status")
        return json_reply(200, json::Object {{"signup", m_signup_mode}});
    if (op == "reset_request") {
        m_reset_code = digits(6);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "reset") {
        if (m_reset_code.empty() || text_of(body, "code") != m_reset_code)
            return refused(400, "That code is not right.");
        m_password = text_of(body, "password");
        // The code is used up, so a second reset needs a new "reset_request".
        m_reset_code.clear();
        return json_reply(200, json::Object {{"ok", true}});
    }
    return std::nullopt;
}

// The caller passes its held lock along because the tunnel ops must release it while they wait. No
// value at the end means an unknown op.
std::optional<FakeReply> FakeAccountService::handle_account_op(std::string const& op,
    std::string const& token, json::Value const& body, std::unique_lock<std::mutex>& lock)
{
    auto const own_node = m_token_node.contains(token) ? m_token_node.at(token) : std::string();
    // The field's name is a parameter because "update" sends the old password as
    // "current_password", next to the new one in "password".
    auto const password_right
        = [&](std::string_view key) { return !m_password || text_of(body, key) == *m_password; };
    // Null when this sign-in never needed approval. The pointer leads into m_approvals and must
    // not be kept once an approval is added.
    auto const approval_of_token = [&]() -> Approval* {
        auto found = std::ranges::find(m_approvals, token, &Approval::token);
        return found == m_approvals.end() ? nullptr : &*found;
    };
    // Status and event change together, so the mailed code and another computer's yes are
    // announced alike.
    auto const approve = [&](Approval& approval, std::string const& by) {
        approval.status = "approved";
        add_event("new_device",
            json::Object {{"approved_by", by}, {"name", approval.device}, {"node_id", approval.node_id}},
            unix_now());
    };

    if (op == "logout_all" || op == "delete") {
        if (op == "delete" && !password_right("password"))
            return refused(403, "That is not the account password.");
        // This ends the caller's own token as well, and "delete" leaves the account's other data
        // in place.
        m_valid_tokens.clear();
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "device_signout") {
        auto const node = text_of(body, "node_id");
        end_tokens_of(node);
        add_event("signed_out", json::Object {{"node_id", node}}, unix_now());
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "verify_password") {
        if (!password_right("password"))
            return refused(403, "That is not the account password.");
        return json_reply(200, json::Object {{"ok", true}});
    }
    // Fields that are missing or of the wrong type leave the stored value as it was.
    if (op == "update") {
        if (auto const* name = body.find("name"); name && name->is_string())
            m_account_name = std::string(name->string());
        if (auto const* share = body.find("share_chats"); share && share->is_bool())
            m_share_chats = share->as_bool().value_or(false);
        if (auto const* password = body.find("password"); password && password->is_string()) {
            if (!password_right("current_password"))
                return refused(403, "The current password is not right.");
            m_password = std::string(password->string());
        }
        return json_reply(200,
            json::Object {
                {"account", json::Object {{"name", m_account_name}, {"share_chats", m_share_chats}}},
                {"ok", true}});
    }
    if (op == "me") {
        // The included allowance: one ready model, counted in tokens, and the messages of the day.
        json::Array models {json::Object {{"label", "Starter small"}, {"limit", 40000}, {"tokens", 12000}}};
        return json_reply(200,
            json::Object {
                {"account",
                    json::Object {{"approve", m_approval_on}, {"email", m_account_email}, {"id", m_account_id},
                        {"name", m_account_name}, {"owner", true}, {"share_chats", m_share_chats}}},
                {"invites", json::Object {{"allowed", true}}},
                {"today", json::Object {{"limit", 200}, {"models", std::move(models)}, {"requests", 12}}}});
    }
    if (op == "devices")
        return json_reply(200, devices_of(own_node));
    if (op == "export") {
        // The list is held in a variable because find returns a pointer into it.
        auto devices = devices_of(own_node);
        return json_reply(200,
            json::Object {{"account", json::Object {{"email", m_account_email}, {"id", m_account_id},
                              {"name", m_account_name}, {"share_chats", m_share_chats}}},
                {"devices", *devices.find("devices")}});
    }
    if (op == "node_forget") {
        auto const id = text_of(body, "node_id");
        // Both containers must lose the id together, since devices_of looks up every id of
        // m_node_order in m_nodes.
        m_nodes.erase(id);
        std::erase(m_node_order, id);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "invite_create") {
        if (m_invites.size() >= INVITES_ALLOWED)
            return refused(400, "No invitations are left.");
        auto code = fmt::format("QLM-{}-{}", digits(5), digits(5));
        m_invites.push_back(json::Object {{"code", code}, {"disabled", false},
            {"expires", unix_now() + INVITE_LIFE}, {"note", text_of(body, "note")}, {"used", false}});
        return json_reply(200, json::Object {{"codes", json::Array {m_invites.back()}}, {"ok", true}});
    }
    if (op == "invite_list") {
        json::Array codes;
        for (auto const& invite : m_invites)
            codes.push_back(invite);
        return json_reply(200,
            json::Object {{"codes", std::move(codes)},
                {"invites",
                    json::Object {{"remaining", static_cast<std::uint64_t>(INVITES_ALLOWED - m_invites.size())}}}});
    }
    if (op == "totp_begin") {
        if (!password_right("password"))
            return refused(403, "That is not the account password.");
        // Each call replaces the secret. 32 characters of five bits make 160 bits, or 20 bytes of
        // key. Two-step is switched on only by "totp_confirm".
        m_totp_secret.clear();
        for (int i = 0; i < 32; ++i)
            m_totp_secret += BASE32[random_below(32)];
        auto uri = fmt::format(
            "otpauth://totp/Quillmere:{}?secret={}&issuer=Quillmere", m_account_email, m_totp_secret);
        return json_reply(200, json::Object {{"secret", m_totp_secret}, {"uri", uri}});
    }
    if (op == "totp_confirm") {
        // A right code shows that the user's app holds the secret before sign-ins start to depend
        // on it.
        if (m_totp_secret.empty() || !totp_matches(m_totp_secret, text_of(body, "code")))
            return refused(400, "That code is not right.");
        m_totp_on = true;
        m_totp_since = unix_now();
        // A new confirmation voids the old recovery codes; the eight new ones, shaped like
        // "1234-5678", are sent in this answer.
        m_recovery.clear();
        json::Array recovery;
        for (int i = 0; i < 8; ++i) {
            m_recovery.push_back(fmt::format("{}-{}", digits(4), digits(4)));
            recovery.push_back(m_recovery.back());
        }
        return json_reply(200, json::Object {{"ok", true}, {"recovery", std::move(recovery)}});
    }
    if (op == "totp_disable") {
        auto const code = text_of(body, "code");
        // The password is needed together with either an app code or a recovery code. The recovery
        // code need not be removed singly, as the whole list is cleared below.
        if (!password_right("password")
            || (!totp_matches(m_totp_secret, code)
                && std::ranges::find(m_recovery, code) == m_recovery.end()))
            return refused(400, "The password or the code is not right.");
        m_totp_on = false;
        m_totp_secret.clear();
        m_recovery.clear();
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "totp_status") {
        json::Object status {
            {"enabled", m_totp_on}, {"recovery_left", static_cast<std::uint64_t>(m_recovery.size())}};
        if (m_totp_on)
            status.insert_or_assign("since", m_totp_since);
        return json_reply(200, std::move(status));
    }
    if (op == "approve_setting") {
        auto const* on = body.find("on");
        // Anything but a literal true, a missing field included, switches approval off.
        m_approval_on = on && on->as_bool() == true;
        return json_reply(200, json::Object {{"ok", true}, {"on", m_approval_on}});
    }
    if (op == "approval_status") {
        auto* approval = approval_of_token();
        // A token without an approval never had to wait, so it counts as approved.
        if (!approval)
            return json_reply(200, json::Object {{"status", "approved"}});
        json::Array devices;
        // Lists the other devices that could approve: still signed in and not forgotten. The map
        // is keyed by token, so a node with two tokens would otherwise appear twice.
        for (auto const& [known_token, node] : m_token_node) {
            if (node == approval->node_id || !m_valid_tokens.contains(known_token) || !m_nodes.contains(node))
                continue;
            if (std::ranges::any_of(
                    devices, [&](json::Value const& d) { return text_of(d, "node_id") == node; }))
                continue;
            devices.push_back(
                json::Object {{"name", m_nodes.at(node).name}, {"node_id", node}, {"online", true}});
        }
        return json_reply(200,
            json::Object {{"devices", std::move(devices)}, {"number", approval->number},
                {"status", approval->status}, {"target", approval->target}});
    }
    if (op == "approval_target") {
        // The choice is stored to be shown by "approval_status"; "approval_decide" does not
        // consult it.
        if (auto* approval = approval_of_token())
            approval->target = text_of(body, "node_id");
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "approval_email") {
        m_approval_code = digits(6);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "approval_code") {
        auto* approval = approval_of_token();
        // Only an approved sign-in is turned away here, so a denied one can still finish. The
        // empty approver passed to approve marks that no computer said yes.
        if (!approval || approval->status == "approved" || m_approval_code.empty()
            || text_of(body, "code") != m_approval_code)
            return refused(400, "That code is not right.");
        approve(*approval, "");
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "approval_decide") {
        auto const id = text_of(body, "id");
        auto found = std::ranges::find(m_approvals, id, &Approval::id);
        // A decision is final for this op: a second answer to the same sign-in is refused.
        if (found == m_approvals.end() || found->status != "pending")
            return refused(400, "That sign-in is no longer waiting.");
        auto const* yes = body.find("approve");
        if (yes && yes->as_bool() == true) {
            auto const* number = body.find("number");
            // A missing or non-numeric value does not match either. After a wrong number the
            // approval stays pending and can be tried again; a refusal needs no number.
            if (!number || number->as_i64() != found->number)
                return refused(400, "That number does not match the one on the new device.");
            approve(*found, own_node);
        } else {
            // The new device may still finish with the mailed code.
            found->status = "denied";
        }
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "events") {
        auto const* since_value = body.find("since");
        auto const since = since_value ? since_value->as_i64().value_or(0) : 0;
        json::Array events;
        // "last" never falls below the caller's bookmark. With events 1 to 4, "since" 2 returns 3
        // and 4 and "last" 4, while "since" 9 returns none and "last" 9.
        std::int64_t last = std::max<std::int64_t>(since, 0);
        for (auto const& event : m_events) {
            last = std::max(last, event.id);
            if (event.id > since) {
                json::Object shown {{"data", event.data}, {"id", event.id}, {"kind", event.kind}};
                // An event stored without a time goes out with no "created" field.
                if (event.created)
                    shown.insert_or_assign("created", *event.created);
                events.push_back(std::move(shown));
            }
        }
        json::Array approvals;
        for (auto const& approval : m_approvals) {
            // A sign-in that signed out again (Cancel in its wait) no longer asks.
            if (approval.status == "pending" && approval.node_id != own_node
                && m_valid_tokens.contains(approval.token))
                approvals.push_back(
                    json::Object {{"id", approval.id}, {"kind", "computer"}, {"name", approval.device}});
        }
        return json_reply(200,
            json::Object {{"approvals", std::move(approvals)}, {"events", std::move(events)}, {"last", last},
                {"release", m_release ? json::Value(*m_release) : json::Value()}});
    }
    // A tunnel op may give up the lock while it waits, so other requests can change the service's
    // state before the reply comes back.
    if (auto reply = handle_tunnel_op(op, body, lock))
        return reply;
    // These are acknowledged and nothing of them is stored.
    if (op == "feedback" || op == "report" || op == "support")
        return json_reply(200, json::Object {{"ok", true}});
    return std::nullopt;
}

} // namespace qlm::fakes
