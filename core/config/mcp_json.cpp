/*
 * Gives the JSON form and key numbers of McpServerConfig, both taken from its QLM_RECORD table.
 */
#include "core/config/mcp_settings.hpp"

#include "core/codec/codec.hpp"

namespace qlm::config {

json::Value mcp_server_config_to_value(McpServerConfig const& server)
{
    return codec::to_value(server);
}

int mcp_server_config_field(std::string_view key)
{
    return codec::field_index<McpServerConfig>(key);
}

} // namespace qlm::config
