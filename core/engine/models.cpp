/*
 * Turns model choices from text into references and picks the ones this computer can use. Stored
 * defaults are loaded and narrowed to one device's list, then each choice is parsed and checked
 * against the provider registry; default_model takes the first that passes or falls back. Changes
 * to the file go through update_defaults, which cleans the lists before they are written.
 */
#include "core/engine/models.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/local/provider.hpp"

namespace qlm::engine {

std::optional<ModelRef> parse_model_ref(std::string_view text)
{
    auto slash = text.find('/');
    // Only the first slash splits, so "a/b/c" gives provider "a" and model "b/c"; either half may
    // be empty, as in "/x".
    if (slash == std::string_view::npos)
        return std::nullopt;
    return ModelRef {
        .provider = std::string(text.substr(0, slash)), .model = std::string(text.substr(slash + 1))};
}

std::string node_provider_id(std::string_view node_id)
{
    std::string id = "pc-";
    std::size_t kept = 0;
    for (char const c : node_id) {
        // The limit counts characters kept, not read: "AB-12_cd" gives "pc-ab12cd". Node ids that
        // agree in their first ten kept characters therefore get the same provider id.
        if (kept == 10)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            id += c;
            ++kept;
        } else if (c >= 'A' && c <= 'Z') {
            id += static_cast<char>(c - 'A' + 'a');
            ++kept;
        }
    }
    return id;
}

std::optional<ModelRef> parse_device_model_ref(std::string_view text, std::string_view own_node_id)
{
    auto choice = text::trim(text);
    if (choice.empty())
        return std::nullopt;
    if (!choice.starts_with('@'))
        return parse_model_ref(choice);
    auto rest = choice.substr(1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto device = rest.substr(0, slash);
    auto remainder = rest.substr(slash + 1);
    // The full node id is compared, not its shortened form. "@n1/openai/m" read on n1 gives
    // provider "openai" and model "m"; on another computer it gives provider "pc-n1" and model
    // "openai/m".
    if (device == own_node_id)
        return parse_model_ref(remainder);
    return ModelRef {.provider = node_provider_id(device), .model = std::string(remainder)};
}

std::vector<std::string> clean_choice_list(std::vector<std::string> const& list)
{
    std::vector<std::string> cleaned;
    for (std::size_t i = 0; i < list.size() && i < 3; ++i)
        cleaned.emplace_back(text::trim(list[i]));
    // Blanks before a filled entry stay, so a choice keeps its place: {"", "a", ""} becomes {"",
    // "a"}.
    while (!cleaned.empty() && cleaned.back().empty())
        cleaned.pop_back();
    return cleaned;
}

namespace {

std::optional<Defaults> defaults_of(std::string_view text)
{
    auto defaults = codec::from_json_bytes<Defaults>(text);
    if (!defaults)
        return std::nullopt;
    return std::move(*defaults);
}

std::string cleaned_json(Defaults const& defaults)
{
    Defaults cleaned {.all = clean_choice_list(defaults.all), .devices = {}};
    for (auto const& [node_id, list] : defaults.devices) {
        if (auto choices = clean_choice_list(list); !choices.empty())
            cleaned.devices.emplace(node_id, std::move(choices));
    }
    return codec::to_pretty_json(cleaned);
}

} // namespace

std::optional<Defaults> load_defaults(std::filesystem::path const& account_dir)
{
    auto text = fs::read_file(account_dir / DEFAULTS_FILE_NAME);
    if (!text)
        return std::nullopt;
    return defaults_of(*text);
}

Result<> update_defaults(std::filesystem::path const& account_dir, DefaultsChange const& change)
{
    return fs::update_file(account_dir / DEFAULTS_FILE_NAME,
        [&](std::optional<std::string_view> text) -> Result<std::optional<std::string>> {
            // A file that does not parse reaches the change as none, just like a missing one, so
            // defaults returned then replace its content.
            auto changed = change(text ? defaults_of(*text) : std::nullopt);
            if (!changed)
                return std::nullopt;
            return cleaned_json(*changed);
        });
}

std::vector<std::string> defaults_for_device(Defaults const& defaults, std::string_view node_id)
{
    std::vector<std::string> list;
    if (auto own = defaults.devices.find(std::string(node_id)); own != defaults.devices.end())
        list = clean_choice_list(own->second);
    // True for an empty list as well, so a device without an entry and one with only blanks both
    // fall back to the shared list.
    if (std::ranges::all_of(list, [](std::string const& choice) { return choice.empty(); }))
        list = clean_choice_list(defaults.all);
    std::erase_if(list, [](std::string const& choice) { return choice.empty(); });
    return list;
}

std::vector<CheckedChoice> check_model_choices(std::vector<std::string> const& choices,
    std::string_view own_node_id, providers::ProviderRegistry const& registry)
{
    std::vector<CheckedChoice> checked;
    for (auto const& choice : choices) {
        CheckedChoice entry {.choice = choice, .model = std::nullopt, .note = {}};
        auto ref = parse_device_model_ref(choice, own_node_id);
        if (!ref)
            entry.note = "the choice could not be read";
        else if (registry.contains(ref->provider))
            entry.model = std::move(ref);
        else if (ref->provider.starts_with("pc-"))
            entry.note = "its computer is not reachable from this device right now";
        else
            entry.note = "its service is not set up on this device";
        checked.push_back(std::move(entry));
    }
    return checked;
}

std::vector<ModelRef> default_choices(Engine const& engine)
{
    auto defaults = load_defaults(engine.paths.account_dir);
    if (!defaults)
        return {};
    // The id is copied out and the read lock ends with this statement, before the choices are
    // checked.
    auto node_id = engine.config.read()->node.id;
    auto providers = registry(engine);
    std::vector<ModelRef> usable;
    for (auto& entry : check_model_choices(defaults_for_device(*defaults, node_id), node_id, *providers)) {
        if (entry.model)
            usable.push_back(std::move(*entry.model));
    }
    return usable;
}

ModelRef default_model(Engine const& engine)
{
    if (auto choices = default_choices(engine); !choices.empty())
        return std::move(choices.front());
    auto configured = engine.config.read()->default_model;
    // A configured model without a slash is passed over. One that parses is returned without a
    // look at the registry, so its provider may not be set up here.
    if (configured) {
        if (auto ref = parse_model_ref(*configured))
            return std::move(*ref);
    }
    return ModelRef {.provider = "anthropic", .model = "claude-sonnet-4-5"};
}

std::uint64_t context_window(Engine const& engine, std::string_view provider, std::string_view model)
{
    if (provider == "local") {
        // A local model's window comes from its resolved entry; 8192 stands in when the name does
        // not resolve.
        auto resolved = local::resolve_model(*engine.local, model);
        return resolved ? resolved->ctx : 8192;
    }
    if (provider == "openai")
        return 128000;
    if (provider == "ollama")
        return 8192;
    if (provider == "starter")
        return 32000;
    if (provider == "anthropic")
        return 200000;
    // Has to come before the last return, or another computer's model would get 32000 instead of
    // the 0 for unknown.
    if (provider.starts_with("pc-") || model.starts_with('@'))
        return 0;
    return 32000;
}

} // namespace qlm::engine
