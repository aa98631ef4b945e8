// One MCP program of another computer on a kept-alive connection: a client of the official MCP
// SDK connects with the access key QLM_MCP_KEY to QLM_MCP_URL, says "connected", waits for a line
// on its input, then calls list_agents once after each rest of QLM_MCP_RESTS (milliseconds,
// comma-separated). Prints one JSON object: each call's milliseconds, and what failed calls said.
import { createInterface } from "node:readline";
import { setTimeout as rest } from "node:timers/promises";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const { QLM_MCP_URL: url, QLM_MCP_KEY: key, QLM_MCP_RESTS: rests } = process.env;
if (!url || !key || !rests) throw new Error("QLM_MCP_URL, QLM_MCP_KEY and QLM_MCP_RESTS are set");

const client = new Client({ name: "kept-alive", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${key}` } } }));
await client.listTools();
console.log("connected");
const input = createInterface({ input: process.stdin });
await new Promise((resolve) => input.once("line", resolve));
input.close();

const ms = [];
const failures = [];
for (const wait of rests.split(",").map(Number)) {
  await rest(wait);
  const start = performance.now();
  try {
    const result = await client.callTool({ name: "list_agents", arguments: {} });
    if (result.isError) throw new Error(JSON.stringify(result));
    ms.push(Math.round(performance.now() - start));
  } catch (failure) {
    failures.push(String(failure?.cause ?? failure));
  }
}
await client.close();
console.log(JSON.stringify({ ms, failures }));
