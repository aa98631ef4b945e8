// Many programs of another computer on the node's /mcp at once: QLM_MCP_CLIENTS clients of the
// official MCP SDK connect together with the access key QLM_MCP_KEY to QLM_MCP_URL, list the tools
// once all of them are connected, and call list_agents. Run by resting_connections_test.cpp from
// the other computer's network namespace; prints each client's agent list as one JSON array.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const { QLM_MCP_URL: url, QLM_MCP_KEY: key, QLM_MCP_CLIENTS: count } = process.env;
assert.ok(url && key && Number(count) > 0, "QLM_MCP_URL, QLM_MCP_KEY and QLM_MCP_CLIENTS are set");

const clients = Array.from({ length: Number(count) }, (_, n) => new Client({ name: `program-${n}`, version: "1.0.0" }));
const transport = () => new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${key}` } } });

await Promise.all(clients.map((client) => client.connect(transport())));
const said = await Promise.all(
  clients.map(async (client) => {
    const { tools } = await client.listTools();
    assert.ok(tools.some((tool) => tool.name === "list_agents"), JSON.stringify(tools));
    const result = await client.callTool({ name: "list_agents", arguments: {} });
    assert.notEqual(result.isError, true, JSON.stringify(result));
    return result.content[0].text;
  }),
);
await Promise.all(clients.map((client) => client.close()));
console.log(JSON.stringify(said));
