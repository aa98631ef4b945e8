#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/records/message.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::engine {
class Engine;
}

// Chats shared with other people: the person key and safety codes, contacts, chat keys and their
// wraps, the shared chats at the account service, this device's state of them and the agents'
// answers there.
namespace qlm::people {

using Key = std::array<std::uint8_t, 32>;

// The labels mixed into the two digests; every copy of the program must use these bytes.
inline constexpr std::string_view SAFETY_CODE_LABEL = "qlm-safety-code-v1";
inline constexpr std::string_view WRAP_LABEL = "qlm-chat-key-wrap";

inline constexpr char PRIVATE_KEY_SECRET[] = "people_private_key";
inline constexpr char VERIFIED_PREFIX[] = "people_verified.";

inline constexpr char NEEDS_PASSWORD[]
    = "Sign in on this device first (it needs your password once to open your keys).";

// Standard base64 with canonical padding, exactly 32 bytes.
Result<Key> decode_key(std::string_view text);
// X25519 of the clamped private key and the base point.
Key public_key(Key const& private_key);
std::string public_key_text(Key const& private_key);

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
// The value's compact JSON sealed with the chat key, in base64 (40 bytes more than the JSON).
std::string seal_with_chat_key(Key const& chat_key, json::Value const& value);
Result<json::Value> open_with_chat_key(Key const& chat_key, std::string_view sealed);

bool is_verified(engine::Engine const& engine, std::string_view account_id, std::string_view public_text);

// The messages a shared chat copies: the person's and the agents' texts, in their order; tool
// traffic, system prompts and blank texts stay behind.
std::vector<records::StoreMessage> shareable_messages(std::vector<records::StoreMessage> messages);

} // namespace qlm::people
