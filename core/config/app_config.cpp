/*
 * Loads and saves an account's config.toml. A load reads and decodes the file, or builds and
 * stores starting settings when there is none, then applies the media correction, and last makes
 * the node id agree with the one the computer's accounts share. Each change is stored by writing
 * the whole record again, so a caller must pass the complete settings, not just the part that
 * changed.
 */
#include "core/config/app_config.hpp"

#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/config/accounts.hpp"
#include "core/config/log_target.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/toml/toml.hpp"

#include <cstdlib>

namespace qlm::config {

namespace {

constexpr char OLLAMA_ID[] = "ollama";
constexpr char OLLAMA_BASE_URL[] = "http://127.0.0.1:11434";

std::optional<std::string> hostname_variable()
{
    char const* value = std::getenv("HOSTNAME");
    // Text that is not UTF-8 counts as unset, so the name then comes from the host-name file.
    if (value == nullptr || !text::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

Result<AppConfig> read_settings(std::filesystem::path const& path)
{
    auto text = fs::read_file(path);
    if (!text)
        return fail(std::move(text).error());
    return toml::decode_document<AppConfig>(*text);
}

// Every account folder of a computer carries the id in the data root's node-id file; the first
// load on the computer writes it. A node-id file that exists but cannot be read is left alone, so
// the computer's id is never lost to a passing read error.
void reconcile_node_id(AppConfig& config, DataPaths const& paths)
{
    auto file_id = read_node_id(paths);
    if (!file_id) {
        // No usable id came back, so a plain read tells why: a missing file, or one that reads but
        // yields no id, is written from the settings; any other error stops here.
        auto present = fs::read_file(paths.data_root / NODE_ID_FILE_NAME);
        if (!present && !present.error().is(ErrorKind::NotFound)) {
            log::warn(LOG_TARGET, "keeping the node id of config.toml: {}", present.error());
            return;
        }
        if (auto written = write_node_id(paths, config.node.id); !written)
            log::warn(LOG_TARGET, "writing the node id: {}", written.error());
        return;
    }
    if (*file_id == config.node.id)
        return;
    // The shared file wins: with A in config.toml and B in node-id, this run uses B even if the
    // save below fails, and the next load tries again.
    config.node.id = *file_id;
    if (auto saved = save_app_config(config, paths); !saved)
        log::warn(LOG_TARGET, "saving config.toml with the node id: {}", saved.error());
}

} // namespace

std::filesystem::path config_path(DataPaths const& paths)
{
    return paths.account_dir / CONFIG_FILE_NAME;
}

std::string default_node_name(
    std::optional<std::string> const& variable, std::filesystem::path const& hostname_file)
{
    std::string name;
    // A variable that is set but empty still keeps the file from being read, and gives "This
    // computer".
    if (variable) {
        name = *variable;
    } else if (auto file = fs::read_file(hostname_file)) {
        name = std::string(text::trim(*file));
    }
    if (name.empty() || name == "localhost")
        return THIS_COMPUTER;
    return name;
}

AppConfig new_account_settings(std::string node_id, std::string node_name)
{
    AppConfig config;
    config.node = NodeConfig {std::move(node_id), std::move(node_name)};
    config.server = ServerConfig {};
    ProviderConfig ollama;
    ollama.kind = ProviderKind::ollama;
    ollama.base_url = OLLAMA_BASE_URL;
    ollama.locality = Locality::local;
    config.providers.emplace(OLLAMA_ID, std::move(ollama));
    return config;
}

Result<AppConfig> load_app_config(DataPaths const& paths)
{
    auto path = config_path(paths);
    auto config = read_settings(path);
    if (!config && config.error().is(ErrorKind::NotFound)) {
        config = new_account_settings(ids::new_uuid_v4(), default_node_name(hostname_variable()));
        // Unlike the later saves, a failure here fails the load.
        QLM_TRY(save_app_config(*config, paths));
    } else if (!config) {
        return fail(std::move(config).error());
    } else if (fix_media_defaults(config->media)) {
        // The corrected record is used even when it cannot be stored; the next load tries again.
        if (auto saved = save_app_config(*config, paths); !saved)
            log::warn(LOG_TARGET, "saving config.toml after the media correction: {}", saved.error());
    }
    // Runs last, so a new account's fresh id gives way to one the computer already has.
    reconcile_node_id(*config, paths);
    return config;
}

Result<> save_app_config(AppConfig const& config, DataPaths const& paths)
{
    // Encoding comes first, so a value TOML cannot hold returns before the file is touched.
    auto text = QLM_TRY(app_config_to_toml(config));
    return fs::replace_file(config_path(paths), text, fs::WriteOptions {.owner_only = true});
}

} // namespace qlm::config
