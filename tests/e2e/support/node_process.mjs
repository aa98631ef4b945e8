// Starts the built `quillmere --headless` on a temporary data folder and a free port, with a fake
// OpenAI-compatible provider, one folder shared with the agents (`shared`, holding lakes.md) and
// the fake account service (support/account_service.mjs): unless `signedIn` is false, the node
// signs in through it as a person does, after the given `agents` are made. Every folder the node
// may switch to knows the fake's address, so nothing leaves the machine.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startAccountService } from "./account_service.mjs";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
export const PROGRAM = process.env.QLM_PROGRAM || join(ROOT, "build/debug/desktop/quillmere");
// The same node trusting the test key pair for interface packs (tests/CMakeLists.txt).
export const TEST_KEY_PROGRAM = process.env.QLM_TEST_KEY_PROGRAM || join(ROOT, "build/debug/desktop/quillmere-test-key");

// A child server given port 0 says which port it got in its output: `port` comes once `pattern`
// (its first group the port) is in what it wrote, `said()` is all it wrote so far.
export function reportedPort(child, pattern, name) {
  let out = "";
  const port = new Promise((resolve, reject) => {
    const heard = (d) => {
      out += d;
      const found = out.match(pattern);
      if (found) resolve(Number(found[1]));
    };
    child.stdout?.on("data", heard);
    child.stderr?.on("data", heard);
    child.on("exit", (code, signal) => reject(new Error(`${name} ended (${code ?? signal}) before it listened: ${out}`)));
  });
  return { port, said: () => out };
}

async function answers(url) {
  try {
    await fetch(url, { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

// Gives {url, stop, log} once the node answers, or {notServing: reason} when it ends first or
// does not answer within the wait. `moreConfig({shared})` gives more config.toml lines and
// `moreSecrets` more secrets.toml lines; `signedIn` false leaves the node signed out.
// `agents` are [{slug, spec, prompt}] made through the API before the sign-in, so the sign-in makes
// no starter agent beside them. The result has `account` (the fake service) and, once signed in,
// `signIn` (the route's answer); `password` is the account's.
export const PASSWORD = "robin's long password";
// `serviceModels` replaces the models the account service offers before the sign-in; `program`
// runs another build of the node and `env` adds to its environment; `defaultModel` null leaves
// the node without a default model.
export async function startNode({ program = PROGRAM, env = {}, providerUrl, defaultModel = "fake/fake-chat-1", waitMs = 60000, moreConfig = () => [], moreSecrets = [], signedIn = true, agents = [], service, serviceModels, nodeId = "e2e-node", nodeName = "Test desk" } = {}) {
  // The shared folder lies beside the data folder: no tool reaches inside the data folder.
  const top = await mkdtemp(join(tmpdir(), "qlm-e2e-"));
  const data = join(top, "data");
  const account = join(data, "accounts", "guest");
  await mkdir(account, { recursive: true });
  const shared = join(top, "shared");
  await mkdir(shared);
  await writeFile(join(shared, "lakes.md"), "# Lakes\n- Windermere\n- Coniston\n");
  await writeFile(join(data, "accounts", "current"), "guest");
  const accountService = service ?? (await startAccountService());
  const ownService = !service;
  if (serviceModels) await accountService.control("models", { ids: serviceModels });
  // The folders a sign-out or another account moves to are this same computer: the same node
  // section, as the node itself would have written it.
  const node = ["[node]", `id = "${nodeId}"`, `name = "${nodeName}"`, ""];
  for (const guest of ["guest-2", "guest-3", "acc-robin"]) {
    await mkdir(join(data, "accounts", guest), { recursive: true });
    await writeFile(join(data, "accounts", guest, "config.toml"), [...node, "[sync]", "enabled = false", "", "[account]", `service_url = "${accountService.url}"`, ""].join("\n"));
  }
  await writeFile(
    join(account, "config.toml"),
    [
      ...(providerUrl && defaultModel ? [`default_model = ${JSON.stringify(defaultModel)}`, ""] : []),
      ...node,
      "[sync]", "enabled = false", "",
      "[account]", `service_url = "${accountService.url}"`, "",
      // The node picks its own port and logs it: a port the test picked and let go could be taken
      // by another program before the node binds it, and the node would then serve elsewhere.
      "[server]", 'bind = "127.0.0.1"', "port = 0", "",
      "[tools]", `roots = [${JSON.stringify(shared)}]`, "",
      ...(providerUrl
        ? ["[providers.fake]", 'kind = "openai_compat"', `base_url = "${providerUrl}"`, 'locality = "cloud"', 'secret = "fake_key"', 'label = "Fake Cloud"', ""]
        : []),
      ...moreConfig({ shared }),
    ].join("\n"),
  );
  await writeFile(join(account, "secrets.toml"), ['fake_key = "sk-test"', ...moreSecrets, ""].join("\n"), { mode: 0o600 });
  const child = spawn(program, ["--headless"], { env: { QLM_RUNTIME_CHECK_FIRST_MS: "86400000", ...process.env, QLM_MDNS: "off", ...env, ZK_DATA_DIR: data, QLM_LOG: "info" }, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));
  child.on("error", (e) => (exited = { error: e.message }));
  const nodeLog = join(data, "logs", "quillmere.log");
  const logged = async () => {
    try {
      return await readFile(nodeLog, "utf8");
    } catch {
      return "";
    }
  };
  const stop = async () => {
    if (!exited) {
      child.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => (child.kill("SIGKILL"), r()), 5000);
        child.once("exit", () => (clearTimeout(t), r()));
      });
    }
    if (ownService) await accountService.stop();
    await rm(top, { recursive: true, force: true });
  };
  const deadline = Date.now() + waitMs;
  let url = null;
  while (Date.now() < deadline) {
    url ??= (await logged()).match(/ listening on (http:\/\/127\.0\.0\.1:\d+)  /)?.[1]?.concat("/") ?? null;
    if (url && (await answers(url))) {
      const started = { url, stop, log: () => log, data, shared, account: accountService };
      for (const agent of agents) {
        const r = await fetch(new URL("/api/agents", url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(agent) });
        if (r.status !== 200) throw new Error(`making agent ${agent.slug}: ${r.status} ${await r.text()}`);
      }
      if (signedIn) {
        const r = await fetch(new URL("/api/account/login", url), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ email: "robin@example.org", password: PASSWORD }) });
        const body = await r.text();
        if (r.status !== 200) throw new Error(`signing in through the fake account service: ${r.status} ${body}`);
        started.signIn = JSON.parse(body);
      }
      return started;
    }
    if (exited) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  const ended = exited;
  const said = `${log}${await logged()}`.trim().split("\n").slice(-20).join("\n");
  await stop();
  return {
    notServing: ended
      ? `quillmere --headless ended (${JSON.stringify(ended)}) without serving HTTP: the node start is not built yet\n${said}`
      : `quillmere --headless did not answer${url ? ` on ${url}` : ""} within ${waitMs} ms\n${said}`,
  };
}

// Whether the node offers a route: anything but 404 and 405 counts.
export async function hasRoute(url, path) {
  try {
    const r = await fetch(new URL(path, url));
    const type = r.headers.get("content-type") || "";
    return r.status !== 404 && r.status !== 405 && !type.includes("text/html");
  } catch {
    return false;
  }
}
