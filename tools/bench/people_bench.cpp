// shared-chats-open: people::shared_chats over 100 chats, each with three key versions and four
// wraps for this account, its listing answered from the account client's warm cache, against the
// same four unwraps and one title opening per chat with bare libsodium calls. Target: at most 1.3.

#include "core/account/account.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/json/json.hpp"
#include "core/people/people.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tools/bench/bench.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int RUNS = 9;
constexpr int CHATS = 100;

// As read by `open_bare`: bytes 0 to 31 are the sender's X25519 public key, 32 to 55 the nonce,
// and from 56 on the sealed chat key with its 16-byte tag.
struct Wrap {
    std::vector<std::uint8_t> bytes;
};

// Decoded from base64 beforehand, so the baseline pays for no decoding. The order of `wraps`
// matters: the first must hold the key that sealed `title`, which is a 24-byte nonce followed by
// the sealed text.
struct Chat {
    std::vector<Wrap> wraps;
    std::vector<std::uint8_t> title;
};

people::Key random_key()
{
    people::Key key {};
    crypto::random_bytes(key);
    return key;
}

// The bare calls: X25519, the wrap key digest, XChaCha20-Poly1305 opening.
std::size_t open_bare(std::vector<Chat> const& chats, people::Key const& private_key)
{
    std::size_t opened = 0;
    // This account's public key goes into every wrap key digest but is the same for all of them,
    // so it is computed once, outside the loops.
    people::Key own {};
    crypto_scalarmult_curve25519_base(own.data(), private_key.data());
    for (auto const& chat : chats) {
        people::Key first {};
        bool have_first = false;
        for (auto const& wrap : chat.wraps) {
            people::Key shared {}, wrap_key {}, chat_key {};
            // Nonzero means that the shared secret came out as all zeros. Failures here end the
            // program, since a skipped wrap would make the baseline look faster than it is.
            if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), wrap.bytes.data()) != 0)
                std::exit(1);
            // The digest takes the label, the shared secret, the sender's public key and this
            // account's public key, in that order. It must give the same key that
            // `people::wrap_chat_key` sealed with; any other order makes the opening below fail.
            crypto_hash_sha256_state state;
            crypto_hash_sha256_init(&state);
            crypto_hash_sha256_update(&state,
                reinterpret_cast<unsigned char const*>(people::WRAP_LABEL.data()), people::WRAP_LABEL.size());
            crypto_hash_sha256_update(&state, shared.data(), shared.size());
            crypto_hash_sha256_update(&state, wrap.bytes.data(), 32);
            crypto_hash_sha256_update(&state, own.data(), own.size());
            crypto_hash_sha256_final(&state, wrap_key.data());
            unsigned long long length = 0;
            // The null pointer and 0 after the length mean that no additional data is
            // authenticated. The nonce is read from offset 32 and the sealed key from 56.
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(chat_key.data(), &length, nullptr,
                    wrap.bytes.data() + 56, wrap.bytes.size() - 56, nullptr, 0, wrap.bytes.data() + 32,
                    wrap_key.data())
                != 0)
                std::exit(1);
            // Only the version 1 key opens the title. The other three are opened for the work
            // alone, to match what the account's list has to open.
            if (!have_first) {
                first = chat_key;
                have_first = true;
            }
        }
        // Sized for the sealed title, so 40 bytes (nonce and tag) more than the plain text needs;
        // `length` receives the real size.
        std::vector<std::uint8_t> title(chat.title.size());
        unsigned long long length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(title.data(), &length, nullptr, chat.title.data() + 24,
                chat.title.size() - 24, nullptr, 0, chat.title.data(), first.data())
            != 0)
            std::exit(1);
        // Adds up plain title bytes, not chats. The caller only checks that the sum is not zero.
        opened += length;
    }
    return opened;
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("shared-chats-open", argc, argv))
        return 0;
    fakes::FakeAccountService service;
    qlm::bench::Scratch const root_folder("qlm-bench-people");
    auto const& root = root_folder.path();
    config::DataPaths const paths {root / "accounts" / "a", root};
    stdfs::create_directories(paths.account_dir);
    std::ofstream(paths.account_dir / "config.toml") << fmt::format(
        "[node]\nid = \"bench\"\nname = \"Bench\"\n[account]\nservice_url = \"{}\"\n", service.base_url());
    auto engine = QLM_MUST(engine::create(paths));
    auto const private_key = random_key();
    // The service must accept the very token stored in the secrets below, or the listing would be
    // refused.
    service.accept_token("tok-bench");
    QLM_MUST(config::update_secrets(paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets[account::ACCOUNT_TOKEN_SECRET] = "tok-bench";
        secrets[people::PRIVATE_KEY_SECRET] = encoding::base64_encode(private_key);
        return {};
    }));
    // Derived from the private key just stored, so each wrap made below can be opened with it.
    auto const own_public = people::public_key_text(private_key);

    // Versions 1, 2 and 3, version 3 wrapped twice (the later wrap replaces the earlier).
    std::vector<Chat> bare;
    json::Array chats;
    for (int i = 0; i < CHATS; ++i) {
        Chat chat;
        json::Array wraps;
        people::Key lowest {};
        // Every wrap gets a fresh random key, so the two for version 3 hold different keys. Four
        // wraps therefore leave three versions per chat, the number checked in the timed run.
        for (int version : {1, 2, 3, 3}) {
            auto const key = random_key();
            if (version == 1)
                lowest = key;
            auto const wrapped = QLM_MUST(people::wrap_chat_key(key, own_public));
            chat.wraps.push_back({QLM_MUST(encoding::base64_decode(wrapped))});
            wraps.push_back(json::Object {{"key_version", version}, {"wrapped", wrapped}});
        }
        // The title is sealed with the version 1 key although the chat's current version is 3, so
        // it can be opened only by a reader that keeps the old versions.
        auto const title
            = people::seal_with_chat_key(lowest, json::Object {{"title", fmt::format("Chat {}", i)}});
        chat.title = QLM_MUST(encoding::base64_decode(title));
        bare.push_back(std::move(chat));
        // `title` and `wraps` are separate base64 copies of what went into `bare`, so both sides
        // open the same bytes.
        chats.push_back(json::Object {{"id", fmt::format("chat-{}", i)}, {"key_version", 3}, {"last_seq", 10},
            {"members", json::Array {json::Object {{"account", "acc-1"}, {"name", "Ann"}}}},
            {"owner", "acc-1"}, {"title_sealed", title}, {"wraps", std::move(wraps)}});
    }
    service.set_answer(
        "shared_list", 200, json::to_string(json::Object {{"chats", std::move(chats)}, {"me", "acc-1"}}));
    // Cleared so that the call below has to ask the service once and fill the cache. That single
    // request is the one counted at the end.
    account::clear_answer_cache();
    // Warm: the listing is in the answer cache and secrets.toml is kept read.
    if (QLM_MUST(people::shared_chats(*engine)).chats.size() != CHATS)
        return 1;
    // The size check makes sure that the keys were really opened: the last chat must show versions
    // 1, 2 and 3, with the double wrap merged.
    double const ours = bench::best_seconds(RUNS, [&] {
        auto listed = QLM_MUST(people::shared_chats(*engine));
        if (listed.chats.back().keys.size() != 3)
            std::exit(1);
    });
    double const baseline = bench::best_seconds(RUNS, [&] {
        if (open_bare(bare, private_key) == 0)
            std::exit(1);
    });
    // One request comes from the warming call and none from the nine timed ones. Any more means
    // that a timed run included a trip to the service, and the ratio would not be about opening
    // keys.
    if (service.requests("shared_list").size() != 1) {
        std::fprintf(stderr, "the listing was not answered from the cache\n");
        return 1;
    }
    engine.reset();
    bench::report("shared-chats-open", ours, baseline, "s");
    return 0;
}
