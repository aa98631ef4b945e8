// The client side of one conformance scenario, as the suite runs it (the scenario server's address
// is the last argument): the server is saved as a tool the way Settings › Tools saves one, and the
// call is made by the node's agent "tester" in a model turn that the test's fake model service
// scripts; then the tool is removed again. Prints the turn's events as one JSON array.
const serverUrl = process.argv.at(-1);
const node = process.env.QLM_NODE_URL;

async function api(path, body, method = "POST") {
  const r = await fetch(new URL(path, node), { method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  return r;
}

await api("/api/mcp", {
  id: "scenario",
  config: { kind: "http", label: "Scenario", description: "", url: serverUrl, auth: null, command: null, args: [], env: {}, enabled: true },
});
const chat = await (await api("/api/sessions", { agent: "tester" })).json();
const answer = await api(`/api/sessions/${encodeURIComponent(chat.id)}/send`, { text: "Use the scenario's tool.", attachments: [], agent: null });
const text = await answer.text();
const events = text
  .split("\n\n")
  .map((frame) => frame.trim())
  .filter((frame) => frame.startsWith("data: "))
  .map((frame) => JSON.parse(frame.slice(6)));
// Removed again as a person removes a tool: the node lets go of its connection (and of the
// server's own event stream it holds open), so the scenario's server can stop.
await api("/api/mcp/scenario", undefined, "DELETE");
console.log(JSON.stringify(events));
