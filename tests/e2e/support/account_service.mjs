// The fake account service (tests/fakes, built with the tests) as a child process on 127.0.0.1:
// the browser suites sign in through it, and read from it what a person would find in their mail.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
export const SERVICE_PROGRAM = process.env.QLM_FAKE_ACCOUNT_SERVICE || join(ROOT, "build/debug/tests/fakes/fake_account_service");

// Gives {url, control(what, body), state(), requests(op), stop}; `url` is the base that
// config.toml's `service_url` takes.
// With `hosted`, it serves the web folder as the hosted copy under {url}app/.
export async function startAccountService({ account = { id: "acc-robin", name: "Robin", email: "robin@example.org" }, hosted = false } = {}) {
  const env = { ...process.env, QLM_HOSTED_WEB: hosted ? join(ROOT, "web") : "" };
  const child = spawn(SERVICE_PROGRAM, [], { stdio: ["pipe", "pipe", "inherit"], env });
  const url = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (d) => {
      seen += d;
      const line = seen.split("\n")[0];
      if (seen.includes("\n")) resolve(line.trim());
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the fake account service ended (${code})`)));
  });
  const control = async (what, body) => {
    const r = await fetch(url + "control/" + what, body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`control/${what}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  await control("account", account);
  return {
    url,
    control,
    state: () => control("state"),
    requests: async (op) => (await control("requests")).filter((r) => !op || r.op === op),
    stop: async () => {
      if (child.exitCode !== null) return;
      child.stdin.end();
      await new Promise((r) => {
        const t = setTimeout(() => (child.kill("SIGKILL"), r()), 5000);
        child.once("exit", () => (clearTimeout(t), r()));
      });
    },
  };
}
