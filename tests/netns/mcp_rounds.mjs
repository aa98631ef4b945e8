// Rounds of MCP programs of another computer at once: in each of QLM_MCP_ROUNDS rounds,
// QLM_MCP_CLIENTS clients of the official MCP SDK connect with the access key QLM_MCP_KEY to
// QLM_MCP_URL, list the tools, call list_agents and close. Prints one JSON object: the clients
// served in each round, and what the first failures said.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const { QLM_MCP_URL: url, QLM_MCP_KEY: key, QLM_MCP_CLIENTS: count, QLM_MCP_ROUNDS: rounds } = process.env;
if (!url || !key || !(Number(count) > 0) || !(Number(rounds) > 0)) throw new Error("QLM_MCP_URL, QLM_MCP_KEY, QLM_MCP_CLIENTS and QLM_MCP_ROUNDS are set");

const transport = () => new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${key}` } } });
const served = [];
const failures = [];
for (let round = 0; round < Number(rounds); ++round) {
  const settled = await Promise.allSettled(
    Array.from({ length: Number(count) }, async (_, n) => {
      const client = new Client({ name: `program-${n}`, version: "1.0.0" });
      await client.connect(transport());
      const { tools } = await client.listTools();
      if (!tools.some((tool) => tool.name === "list_agents")) throw new Error(JSON.stringify(tools));
      const result = await client.callTool({ name: "list_agents", arguments: {} });
      if (result.isError) throw new Error(JSON.stringify(result));
      await client.close();
    }),
  );
  served.push(settled.filter((one) => one.status === "fulfilled").length);
  for (const one of settled) if (one.status === "rejected" && failures.length < 5) failures.push(String(one.reason?.cause ?? one.reason));
}
console.log(JSON.stringify({ served, failures }));
