#pragma once

#include "core/base/result.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/secret_refs.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Chats shared with other people: the person key and safety codes, contacts, chat keys and their
// wraps, the shared chats at the account service, this device's state of them and the agents'
// answers there.
namespace qlm::people {

using Key = std::array<std::uint8_t, 32>;

// The labels mixed into the two digests; every copy of the program must use these bytes.
inline constexpr std::string_view SAFETY_CODE_LABEL = "qlm-safety-code-v1";
inline constexpr std::string_view WRAP_LABEL = "qlm-chat-key-wrap";

inline constexpr auto& PRIVATE_KEY_SECRET = config::PEOPLE_PRIVATE_KEY_SECRET;

inline constexpr char NEEDS_PASSWORD[]
    = "Sign in on this device first (it needs your password once to open your keys).";

// Standard base64 with canonical padding, exactly 32 bytes.
Result<Key> decode_key(std::string_view text);
// X25519 of the clamped private key and the base point.
Key public_key(Key const& private_key);
std::string public_key_text(Key const& private_key);
// public_key(), kept for the last private key asked for.
Key own_public_key(Key const& private_key);

// The account's person key: from secrets.toml, else opened from the account service's sealed
// copy, else made, published and stored.
Result<Key> person_keys(engine::Engine const& engine);

// Eight groups of four digits over the two keys in this order (39 characters).
Result<std::string> safety_code(std::string_view first_public, std::string_view second_public);
// Four digits of one big-endian 32-bit group of the digest.
std::string code_group(std::span<std::uint8_t const, 4> group);

// A public key of small order, whose shared secret anyone knows, gets no wrap.
inline constexpr char UNUSABLE_KEY[] = "a key is not usable";

// The 32-byte wrap key over the X25519 shared secret and both public keys.
Key wrap_digest(Key const& shared, Key const& ephemeral_public, Key const& recipient_public);
// 104 bytes in base64: a fresh ephemeral public key, then the chat key sealed with the wrap key.
Result<std::string> wrap_chat_key(Key const& chat_key, std::string_view recipient_public_text);
Result<Key> unwrap_chat_key(std::string_view wrapped, Key const& private_key);
// The same with the public key of `private_key` made once by the caller, for many wraps.
Result<Key> unwrap_chat_key(std::string_view wrapped, Key const& private_key, Key const& own_public);
// The value's compact JSON sealed with the chat key, in base64 (40 bytes more than the JSON).
std::string seal_with_chat_key(Key const& chat_key, json::Value const& value);
Result<json::Value> open_with_chat_key(Key const& chat_key, std::string_view sealed);
// The sealed JSON's bytes, opened but not read.
Result<std::vector<std::uint8_t>> open_chat_bytes(Key const& chat_key, std::string_view sealed);

bool is_verified(engine::Engine const& engine, std::string_view account_id, std::string_view public_text);

// Contacts: each entry of the `people` list gets `verified`; a null entry becomes an object.
void people_json(engine::Engine const& engine, json::Value& answer);
// The name of the entry with that account, "Someone" when it has none or there is no such entry.
std::string person_name(std::span<json::Value const> entries, std::string_view account_id);
struct ContactKey {
    std::string own_public;
    std::string contact_public;
    json::Value entry;
};
// This account's and an accepted contact's public key texts, for the safety codes.
Result<ContactKey> person_public_key(engine::Engine const& engine, std::string_view account_id);
Error needs_app_error(json::Value const& entry);
Error needs_app_to_add_error(json::Value const& entry);
Error unverified_error(json::Value const& entry);
// A text member, empty when missing or of another kind; a copy of a member, null when missing;
// the items of a list member.
std::string text_of(json::Value const& object, std::string_view key);
json::Value member_or_null(json::Value const& object, std::string_view key);
std::span<json::Value const> items_of(json::Value const& object, std::string_view key);

inline constexpr char NOT_IN_CHAT[] = "You are not in that chat.";
inline constexpr char REKEYED[] = "This chat's key changed a moment ago. Send it again.";

// One shared chat as this device sees it, with the chat keys of every version it could open.
struct SharedChat {
    std::string id;
    std::string owner;
    std::string title;
    std::vector<json::Value> members;
    std::vector<json::Value> former;
    std::int64_t key_version = 1;
    std::map<std::int64_t, Key> keys;
    std::int64_t last_seq = 0;
};
struct SharedChats {
    std::string me;
    std::vector<SharedChat> chats;
};

Result<SharedChats> shared_chats(engine::Engine const& engine);
std::optional<SharedChat> find_shared_chat(std::vector<SharedChat> chats, std::string_view id);
// The listed chat of that id ("You are not in that chat." when none); `me` gets this account's id.
Result<SharedChat> chat_named(engine::Engine const& engine, std::string_view id, std::string* me);
// The number the service gave the message.
Result<std::int64_t> post_shared(
    engine::Engine const& engine, SharedChat const& chat, json::Value const& body, std::string_view kind);
Result<json::Value> add_to_shared(engine::Engine const& engine, std::string_view chat_id,
    std::vector<std::string> const& accounts, bool history);
Result<json::Value> share_session(engine::Engine const& engine, std::string_view local_chat_id,
    std::vector<std::string> const& accounts, bool history);
// A new chat key wrapped for every member with a public key but `account`, then "shared_remove".
Result<json::Value> remove_from_shared(
    engine::Engine const& engine, std::string_view chat_id, std::string_view account);
// The entries of GET /api/shared.
json::Value shared_chat_entry(SharedChat const& chat, std::string_view me);
json::Value member_entry(json::Value const& member, std::string_view me);

// This device's state of its shared chats, in the store's key-value table. Readers never fail:
// a missing or damaged entry reads as empty or off.
std::vector<json::Value> shared_drafts(engine::Engine const& engine, std::string_view chat_id);
Result<> set_shared_drafts(
    engine::Engine const& engine, std::string_view chat_id, std::vector<json::Value> drafts);
std::vector<std::int64_t> hidden_messages(engine::Engine const& engine, std::string_view chat_id);
// Adds the number to the chat's hidden list once; hides of one chat wait for each other.
Result<json::Value> hide_message(engine::Engine const& engine, std::string_view chat_id, std::int64_t seq);
// One lock for each key, for the whole process: a chat's read-change-write steps of one kind.
std::shared_ptr<std::mutex> chat_lock(std::string_view key);
bool full_send(engine::Engine const& engine, std::string_view chat_id);
Result<json::Value> set_full_send(engine::Engine const& engine, std::string_view chat_id, bool on);

// The readable messages after `after`: {"messages": [...], "deleted": [numbers]}.
Result<json::Value> shared_messages(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after);
// The same as compact JSON text, written as it is built.
Result<std::string> shared_messages_text(
    engine::Engine const& engine, std::string_view chat_id, std::int64_t after);

// The answer status of each shared chat, for the whole process: the agent answering now, the
// tool calls of its turn that wait for the person, the failure of the last answer.
struct AnswerStatus {
    std::optional<std::string> working;
    std::vector<json::Value> approvals;
    std::optional<std::string> error;
};
AnswerStatus answer_status(std::string_view chat_id);
// {"working", "approvals", "error"}.
json::Value answer_status_json(std::string_view chat_id);
// Marks the chat answering unless an answer runs there already; then the name of that agent.
std::optional<std::string> mark_answering_if_idle(std::string_view chat_id, std::string_view agent_name);
void finish_answering(std::string_view chat_id, std::optional<Error> const& failure);
void add_pending_approval(std::string_view chat_id, std::string_view approval_id, std::string_view tool_id,
    std::string_view name, json::Value input);
// Drops every pending approval whose "tool_id" is that text.
void remove_pending_approval(std::string_view chat_id, std::string_view tool_id);

// Held replies: appended by an answer and taken out by a release, each under the chat's lock.
Result<> hold_reply(engine::Engine const& engine, std::string_view chat_id, json::Value reply);
// Sends (with the text when it is not blank) or discards a held reply.
Result<json::Value> release_held_reply(engine::Engine const& engine, std::string_view chat_id,
    std::string_view reply_id, bool send, std::optional<std::string_view> text);

// Agents' answers in shared chats, from a mirror chat on this device.
struct AnswerAgent {
    std::string slug;
    config::AgentSpec spec;
};
// Posts the person's text and starts the named agent's answer, which runs detached.
Result<json::Value> send_to_shared(engine::SharedEngine const& engine, std::string_view chat_id,
    std::string_view text, std::optional<std::string_view> agent_slug);
Result<> answer_shared_chat(engine::SharedEngine const& engine, std::string_view chat_id,
    std::string_view text, AnswerAgent const& agent);
// The detached task of one answer: the answer, then its end in the answer status (with its
// failure), then one raise of the change counter. It holds its Engine to the end.
void answer_task(engine::SharedEngine const& engine, std::string_view chat_id, std::string_view text,
    AnswerAgent const& agent);
// What the agent is shown: a "<message" or "</message" in any case gets its "<" as "&lt;".
std::string neutralised(std::string_view text);
// The lines of the new messages, "(nothing new)" without any; `max` grows to the highest number.
std::string message_digest(
    json::Value const& messages, std::string_view slug, std::string const& owner, std::int64_t& max);
std::string answer_prompt(std::string_view title, std::string_view owner, std::string_view others,
    std::string_view digest, std::string_view question);
std::optional<std::string> existing_session_id(
    engine::Engine const& engine, std::optional<std::string> chat_id);
std::optional<std::string> pair_text(std::optional<records::StoreSession> const& session);
std::vector<std::string> other_members(std::span<json::Value const> members, std::string_view owner);
Error no_usable_model_error(std::string_view agent_name);

// The messages a shared chat copies: the person's and the agents' texts, in their order; tool
// traffic, system prompts and blank texts stay behind.
std::vector<records::StoreMessage> shareable_messages(std::vector<records::StoreMessage> messages);

} // namespace qlm::people
