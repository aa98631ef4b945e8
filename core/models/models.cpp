/*
 * Turns a model entry into JSON, writing the locality by its name in the enum table and leaving
 * out an unknown size or label rather than writing null.
 */
#include "core/models/models.hpp"

#include "core/codec/record_table.hpp"

namespace qlm::models {

json::Value model_entry_to_value(chat::ModelEntry const& entry)
{
    json::Object object {{"provider", entry.provider}, {"model", entry.model}, {"key", entry.key},
        {"locality", codec::enum_table_of<config::Locality>.name_of(entry.locality)}};
    if (entry.size_bytes)
        object.insert_or_assign("size_bytes", json::Value(*entry.size_bytes));
    if (entry.label)
        object.insert_or_assign("label", json::Value(*entry.label));
    return json::Value(std::move(object));
}

} // namespace qlm::models
