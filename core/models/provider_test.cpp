/*
 * Turns the outcome of a model listing into an answer for a person, and looks up an Ollama
 * server's address in the settings. Neither function contacts a service: the first is given a
 * finished outcome, the second reads the configuration.
 */
#include "core/models/provider_test.hpp"

#include "core/base/text.hpp"
#include "core/engine/engine.hpp"

#include <fmt/format.h>

namespace qlm::models {

namespace {

// The first rule that holds; the status rules look at the first three characters only.
std::string_view failure_sentence(std::string_view message)
{
    auto const lower = text::to_lower(message);
    // A message such as "401 Unauthorized" gives "401"; one shorter than three characters gives an
    // empty status, which matches no status rule.
    auto const status = message.size() >= 3 ? message.substr(0, 3) : std::string_view();
    // Has to come before the plain 401 and 403 rule, which would otherwise blame the key itself.
    if (lower.contains("workspace") && (status == "400" || status == "401" || status == "403"))
        return "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for "
               "one workspace (Default is fine).";
    if (status == "401" || status == "403")
        return "The key was refused. Check the API key.";
    if (status == "404")
        return "Nothing answers at that address. Check the address under Advanced.";
    if (status == "429")
        return "The service says too many requests or no credit left on this key.";
    // Reached only when no status rule matched, so "404 cannot connect" gets the address sentence.
    // The search is in lower case, and "connect" also finds "Connection refused".
    if (lower.contains("dns") || lower.contains("connect") || lower.contains("timed out"))
        return "The service could not be reached. Check the internet connection.";
    return "The service refused the test.";
}

} // namespace

json::Value provider_test_answer(Result<std::vector<chat::ModelEntry>> const& outcome)
{
    if (!outcome) {
        auto const& message = outcome.error().message();
        return json::Object {{"ok", false}, {"error", failure_sentence(message)}, {"detail", message}};
    }
    // A listing that succeeded but is empty counts as a failed test, since the key gives nothing
    // to use.
    if (outcome->empty())
        return json::Object {
            {"ok", false}, {"error", "The service answered but offered no models to this key."}};
    json::Array names;
    for (auto const& entry : *outcome)
        names.push_back(entry.label ? *entry.label : entry.model);
    return json::Object {{"ok", true}, {"models", std::move(names)}};
}

Result<std::string> ollama_provider(engine::Engine const& engine, std::string_view id)
{
    // Held until the return, because the iterator and the view of the address below point into it.
    auto const config = engine.config.read();
    auto provider = config->providers.find(std::string(id));
    if (provider == config->providers.end())
        return fail(fmt::format("no provider '{}'", id));
    if (provider->second.kind != config::ProviderKind::ollama)
        return fail(fmt::format("provider '{}' is not an Ollama server", id));
    std::string_view base = provider->second.base_url;
    // "host//" becomes "host", so that a path beginning with "/" can be appended without doubling
    // it.
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base);
}

} // namespace qlm::models
