// Ollama on 127.0.0.1 as the node reads it: its models (GET /api/tags), one model's stored
// instructions (POST /api/show) and removal (DELETE /api/delete); and the `ollama` program that
// `ollama create` runs, as a script that keeps its arguments and the Modelfile it was given.
import { chmod, readFile, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";

// `models`: [{name, size, details, system, template, parameters}].
export async function startFakeOllama(models) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {};
    requests.push({ method: req.method, path: req.url, body });
    const send = (status, value) => (res.writeHead(status, { "content-type": "application/json" }), res.end(JSON.stringify(value)));
    if (req.url === "/api/tags") return send(200, { models: models.map(({ name, size, details }) => ({ name, model: name, size, details })) });
    const found = models.find((m) => m.name === (body.model ?? body.name));
    if (req.url === "/api/show" && req.method === "POST")
      return found ? send(200, { details: found.details, system: found.system, template: found.template, parameters: found.parameters, modelfile: "" }) : send(404, { error: `model '${body.model}' not found` });
    if (req.url === "/api/delete" && req.method === "DELETE") {
      if (!found) return send(404, { error: "not found" });
      models.splice(models.indexOf(found), 1);
      return send(200, {});
    }
    send(404, { error: "not here" });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, stop: () => new Promise((r) => (server.closeAllConnections(), server.close(r))) };
}

// Writes the `ollama` program into `folder`: `ollama create NAME -f FILE` keeps NAME and the file's
// text in {folder}/created.json. Gives {program, created()}.
export async function fakeOllamaProgram(folder) {
  const program = join(folder, "ollama");
  const record = join(folder, "created.json");
  await writeFile(program, `#!/bin/sh\n[ "$1" = create ] || exit 2\nnode -e 'const fs=require("fs");fs.writeFileSync(process.argv[1],JSON.stringify({name:process.argv[2],modelfile:fs.readFileSync(process.argv[3],"utf8")}))' "${record}" "$2" "$4"\necho success\n`);
  await chmod(program, 0o755);
  return { program, created: async () => JSON.parse(await readFile(record, "utf8").catch(() => "null")) };
}
