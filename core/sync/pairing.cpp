#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"

#include <algorithm>
#include <mutex>

namespace qlm::sync {

Error pairing_code_error(Error const&)
{
    return Error("pairing code did not parse", ErrorKind::InvalidInput);
}

std::string pair_code_text(records::PairCode const& code)
{
    std::string json;
    records::encode_pair_code(json, code);
    return encoding::base64url_encode(json);
}

Result<records::PairCode> read_pair_code(std::string_view text)
{
    auto const bytes = encoding::base64url_decode(text::trim(text));
    if (!bytes)
        return fail("that is not a pairing code", ErrorKind::InvalidInput);
    auto code = records::pair_code_from_json(
        std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
    if (!code)
        return fail(pairing_code_error(code.error()));
    auto const key = encoding::hex_decode(code->key);
    if (code->v != 1 || !key || key->size() != TEAM_KEY_SIZE)
        return fail("pairing code version or key is not valid", ErrorKind::InvalidInput);
    return std::move(*code);
}

Result<std::string> make_pair_code(engine::Engine const& engine)
{
    auto const& folder = engine.paths.account_dir;
    auto secrets = QLM_TRY(config::load_secrets(folder));
    std::string key;
    if (auto const account_key = account_team_key(secrets)) {
        // The account's computers all derive this key; a code hands it to a computer without one.
        key = encoding::hex_encode(*account_key);
    } else {
        if (!team_key(secrets)) {
            secrets = QLM_TRY(config::update_secrets(folder, [](config::Secrets& current) -> Result<> {
                if (!team_key(current))
                    current[TEAM_KEY_SECRET] = new_team_key_hex();
                return {};
            }));
        }
        // The key as team_key reads it: white space around the stored text would spoil the code.
        key = std::string(text::trim(secrets[TEAM_KEY_SECRET]));
    }
    auto const config = engine.config.read();
    records::PairCode const code {.v = 1, .key = key, .node = hello(engine, *config), .relay = config->sync.relay_url};
    return pair_code_text(code);
}

void remove_peer(std::vector<config::PeerConfig>& peers, std::string_view id)
{
    std::erase_if(peers, [&](config::PeerConfig const& peer) { return peer.id == id; });
}

Result<config::PeerConfig> join_with_code(engine::Engine& engine, std::string_view text)
{
    auto const code = QLM_TRY(read_pair_code(text));
    auto const& folder = engine.paths.account_dir;
    QLM_TRY(config::update_secrets(folder, [&](config::Secrets& secrets) -> Result<> {
        if (account_team_key(secrets))
            return fail(std::string(SIGNED_IN_CANNOT_JOIN), ErrorKind::InvalidInput);
        secrets[TEAM_KEY_SECRET] = code.key;
        return {};
    }));
    config::PeerConfig const peer {code.node.id, code.node.name, code.node.addresses};
    {
        auto config = engine.config.write();
        if (code.node.id == config->node.id)
            return fail("that code is from this node", ErrorKind::InvalidInput);
        auto& peers = config->sync.peers;
        auto const found = std::find_if(peers.begin(), peers.end(), [&](auto const& p) { return p.id == peer.id; });
        if (found != peers.end())
            found->name = peer.name;
        else
            peers.push_back(peer);
        if (!config->sync.relay_url)
            config->sync.relay_url = code.relay;
        QLM_TRY(config::save_app_config(*config, engine.paths));
    }
    std::lock_guard lock(engine.sync_state->reported_mutex);
    engine.sync_state->reported[peer.id] = peer.addresses;
    return peer;
}

} // namespace qlm::sync
