#include "core/config/mcp_settings.hpp"

#include "core/codec/codec.hpp"

namespace qlm::config {

json::Value mcp_server_config_to_value(McpServerConfig const& server)
{
    return records::to_value(server);
}

int mcp_server_config_field(std::string_view key)
{
    return records::field_index<McpServerConfig>(key);
}

} // namespace qlm::config
