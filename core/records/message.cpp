/*
 * Converts message records to and from JSON through the codec, and roles to and from their texts
 * through the table that QLM_ENUM declares. Only readers return a Result; writers add to the
 * caller's string or return a value.
 */
#include "core/records/message.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

std::string_view role_text(Role role)
{
    return codec::enum_table_of<Role>.name_of(role);
}

Role role_from_text(std::string_view text)
{
    auto const& table = codec::enum_table_of<Role>;
    // names and values run in parallel, so the index of the matching text is also that of its
    // role.
    for (std::size_t i = 0; i < table.names.size(); ++i)
        if (table.names[i] == text)
            return table.values[i];
    // Not an error: "Assistant" matches no name and ends here, so a caller cannot tell an unknown
    // role from a real "user".
    return Role::user;
}

Result<MessageRow> message_row_from_json(std::string_view text)
{
    return codec::from_json<MessageRow>(text);
}

Result<MessageRow> message_row_from_json_bytes(std::string_view bytes)
{
    return codec::from_json_bytes<MessageRow>(bytes);
}

Result<std::vector<MessageRow>> message_rows_from_json(std::string_view text)
{
    return codec::from_json<std::vector<MessageRow>>(text);
}

void message_row_to_json(std::string& out, MessageRow const& row)
{
    codec::append_json(out, row);
}

json::Value message_to_value(StoreMessage const& message)
{
    return codec::to_value(message);
}

void message_to_json(std::string& out, StoreMessage const& message)
{
    codec::append_json(out, message);
}

json::Value tool_event_to_value(ToolEvent const& event)
{
    return codec::to_value(event);
}

Result<ToolEvent> tool_event_from_value(json::Value const& value)
{
    return codec::from_value<ToolEvent>(value);
}

json::Value model_ref_to_value(ModelRef const& ref)
{
    return codec::to_value(ref);
}

void model_ref_to_json(std::string& out, ModelRef const& ref)
{
    codec::append_json(out, ref);
}

} // namespace qlm::records
