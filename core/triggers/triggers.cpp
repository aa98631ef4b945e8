/*
 * Writes trigger settings as JSON into the caller's string. One object writer serves both the
 * single trigger and the list, so the two outputs cannot drift apart in their members.
 */
#include "core/triggers/triggers.hpp"

#include "core/base/record.hpp"

namespace qlm::triggers {
namespace {

void write_trigger(json::CompactWriter& writer, config::TriggerConfig const& trigger)
{
    // The codec is chosen by each value's own type, so a field of a new type needs a
    // records::Codec for it before it can be written here.
    auto member = [&writer]<typename T>(std::string_view key, T const& value) {
        writer.key(key);
        records::Codec<T>::write(writer, value);
    };
    writer.begin_object();
    // Members come out in the order of these calls.
    member("id", trigger.id);
    // The settings table writes an absent label as null; the API leaves it out.
    if (trigger.label)
        member("label", *trigger.label);
    member("kind", trigger.kind);
    member("agent", trigger.agent);
    member("project", trigger.project);
    member("model", trigger.model);
    member("enabled", trigger.enabled);
    member("schedule", trigger.schedule);
    member("path", trigger.path);
    member("token", trigger.token);
    member("account", trigger.account);
    member("prompt", trigger.prompt);
    member("description", trigger.description);
    member("via_rendezvous", trigger.via_rendezvous);
    writer.end_object();
}

} // namespace

void trigger_kind_to_json(std::string& out, config::TriggerKind kind)
{
    records::append_json(out, kind);
}

void trigger_config_to_json(std::string& out, config::TriggerConfig const& trigger)
{
    json::CompactWriter writer(out);
    write_trigger(writer, trigger);
}

void trigger_configs_to_json(std::string& out, std::vector<config::TriggerConfig> const& triggers)
{
    json::CompactWriter writer(out);
    writer.begin_array();
    for (auto const& trigger : triggers) {
        // Announces the next array element to the writer before its object begins; with no
        // triggers the loop is skipped and the array stays empty.
        writer.element();
        write_trigger(writer, trigger);
    }
    writer.end_array();
}

} // namespace qlm::triggers
