// Settings › Picture, video, music with the engine at work: a chat's picture tool fails because the
// chosen model is not downloaded, "Download it now" presses that model's Download, the download is
// followed, stops, is resumed and finishes, and Try it makes a picture with the engine. The engine
// listens on its fixed port, so the suite runs itself again in a network namespace of its own
// (tests/support/own_netns) and there its engine is a stand-in that the test steers.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, mkdir, rm, truncate, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { SUITE_MS } from "./support/browser.mjs";
import { failedToolChat, goTo, node, open, paneText, shoot, useSettingsHarness, waitFor } from "./support/settings_page.mjs";

const HERE = fileURLToPath(import.meta.url);
const OWN_NETNS = fileURLToPath(new URL("../support/own_netns", import.meta.url));
const ENGINE_PORT = 7792;
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

// The engine as the node reaches it: health, whether a model is there, a download whose state the
// test sets through /control, and pictures written where the node asks. Every request is kept.
const STAND_IN = `
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
const png = Buffer.from(${JSON.stringify(PNG.toString("base64"))}, "base64");
let download = { status: "idle" };
const asked = [];
createServer(async (req, res) => {
  let text = "";
  for await (const c of req) text += c;
  const body = text ? JSON.parse(text) : null;
  const send = (status, value) => (res.writeHead(status, { "content-type": "application/json" }), res.end(JSON.stringify(value)));
  if (req.url === "/control/asked") return send(200, asked);
  if (req.url === "/control/download") return (download = body, send(200, {}));
  asked.push({ method: req.method, path: req.url, token: req.headers["x-qlm-engine-token"] ?? "", body });
  if (req.url === "/health") return send(200, { ok: true, device: "cpu", loaded: [], download: null });
  if (req.url.startsWith("/have?")) return send(200, { have: true });
  if (req.url === "/download/status") return send(200, download);
  if (req.url === "/download") {
    if (download.status === "downloading") return send(409, { error: "another model is still downloading; wait for it to finish" });
    download = { status: "downloading", model: body.model, completed: 0, total: 0 };
    return send(200, { ok: true });
  }
  if (req.method === "POST" && body?.out) return (writeFileSync(body.out, png), send(200, { ok: true }));
  send(404, {});
}).listen(${ENGINE_PORT}, "127.0.0.1");
`;

// The engine installed as far as the node looks: its Python (which starts the stand-in), its parts
// and its recipe.
async function installStandIn(data) {
  const engine = join(data, "runtime", "engine");
  await mkdir(join(engine, "bin"), { recursive: true });
  await writeFile(join(engine, "stand_in.mjs"), STAND_IN);
  await writeFile(join(engine, "bin", "python"), `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(join(engine, "stand_in.mjs"))}\n`);
  await chmod(join(engine, "bin", "python"), 0o755);
  await writeFile(join(engine, "PARTS"), "base\nmedia\n");
  await writeFile(join(engine, "RECIPE"), "2\n");
}

const engine = async (path, body) => {
  const r = await fetch(`http://127.0.0.1:${ENGINE_PORT}${path}`, body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  return r.json();
};

if (process.env.QLM_IN_OWN_NETNS !== "1") {
  // Outside: the same file again, inside a namespace where port 7792 is its own.
  describe("Picture, video, music with the engine", { timeout: SUITE_MS }, () => {
    test("runs in a network namespace of its own", async () => {
      // Without the runner's own context, so the file runs its tests instead of reporting to this one.
      const { NODE_TEST_CONTEXT, ...env } = process.env;
      const child = spawn(OWN_NETNS, [process.execPath, "--test-reporter=spec", HERE], { stdio: ["ignore", "pipe", "pipe"], env });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (out += d));
      const code = await new Promise((r) => child.on("exit", r));
      assert.equal(code, 0, out);
      assert.match(out, /ℹ pass 1\b/, out);
    });
  });
} else {
  useSettingsHarness();
  describe("Picture, video, music with the engine", { timeout: SUITE_MS }, () => {
    test("Download it now from a failed tool card, the download followed, stopped, resumed and finished, then Try it", async () => {
      // Every download address points at a server here that refuses: nothing is fetched for real.
      const refuser = createServer((req, res) => (res.writeHead(503), res.end("down")));
      await new Promise((r) => refuser.listen(0, "127.0.0.1", r));
      const refused = `http://127.0.0.1:${refuser.address().port}`;
      const env = Object.fromEntries(["LLAMA", "PYPI", "TORCH", "NODE", "HUB", "OPENAI", "FAL"].map((b) => [`QLM_BASE_${b}`, refused]));
      const desk = await node({ env, moreConfig: () => ["[media]", "defaults_fixed = true", 'image_model = "sd15"', ""] });
      try {
        await installStandIn(desk.data);
        const sd15 = (await (await fetch(new URL("/api/media/catalog", desk.url))).json()).models.find((m) => m.id === "sd15");
        const page = await open(desk.url);
        await failedToolChat(page, desk.url, { slug: "mira", tool: "builtin__media__image", toolInput: { prompt: "a red canoe" }, text: "Make a picture of a red canoe" });
        assert.match(await page.textContent(".tool-card.failed .tc-reason"), / is chosen for pictures but is not downloaded yet\.$/);
        await shoot(page, "chat-media-download-now");

        // "Download it now" opens the page and presses the chosen model's Download.
        await page.click(".tool-card.failed + .tc-fixes button:text-is('Download it now')");
        await page.waitForSelector("#dlg-settings .media-fetching");
        assert.equal(await page.textContent("#dlg-settings .media-fetching p"), `Fetching ${sd15.label}…`);
        const downloads = async () => (await engine("/control/asked")).filter((r) => r.path === "/download");
        assert.deepEqual((await downloads()).map((r) => r.body.model), [sd15.repo]);
        assert.ok((await engine("/control/asked")).every((r) => r.token.length > 0), "the engine token is in every request");
        assert.equal((await (await fetch(new URL("/api/media/config", desk.url))).json()).config.image_model, "sd15");

        // Followed as it runs.
        await engine("/control/download", { status: "downloading", model: sd15.repo, completed: 1_350_000_000, total: 2_700_000_000 });
        await page.waitForFunction(() => document.querySelector("#dlg-settings .media-fetching .dl-bar i")?.style.width === "50%");
        assert.match(await page.textContent("#dlg-settings .media-fetching .dl-text"), /^1\.4 GB of 2\.7 GB/);
        await shoot(page, "settings-media-fetching", { scrollTo: "#dlg-settings .media-fetching" });

        // It stops; Resume asks the engine again and it finishes.
        await engine("/control/download", { status: "failed", model: sd15.repo, error: "the connection was reset" });
        await page.waitForSelector("#dlg-settings .media-stopped");
        assert.equal(await page.textContent("#dlg-settings .media-stopped"), `${sd15.label} stopped downloading.The connection was reset. Press Resume on its card to carry on from what arrived.`);
        const blobs = join(desk.data, "models", "media", "hub", "hub", `models--${sd15.repo.replace("/", "--")}`, "blobs");
        await mkdir(blobs, { recursive: true });
        await writeFile(join(blobs, "weights.incomplete"), "");
        await truncate(join(blobs, "weights.incomplete"), 1_350_000_000);
        await goTo(page, "Local models");
        await goTo(page, "Picture, video, music");
        const card = `#dlg-settings .media-model[data-id="sd15"]`;
        await page.click(`${card} button:text-is("Resume")`);
        await waitFor(async () => (await downloads()).length === 2, "the second download");
        await page.waitForSelector("#dlg-settings .media-fetching");
        await writeFile(join(blobs, "weights"), "");
        await truncate(join(blobs, "weights"), 2_700_000_000);
        await rm(join(blobs, "weights.incomplete"));
        await engine("/control/download", { status: "done", model: sd15.repo });
        await page.waitForSelector(`.toast:has-text("${sd15.label} is ready.")`);
        await page.waitForFunction((t) => document.querySelector("#dlg-settings .set-pane")?.textContent.includes(t), `Chosen for Pictures: ${sd15.label}, ready on this device.`);
        assert.doesNotMatch(await paneText(page), /undefined|NaN/);

        // Try it: the engine makes the picture.
        await page.click('#dlg-settings .set-section:has(h3:text-is("Pictures")) button:text-is("Try it")');
        await page.fill("#dlg-info textarea", "A red canoe on a calm lake");
        await page.click('#dlg-info button:text-is("Make it")');
        await page.waitForSelector("#dlg-info .try-out img");
        assert.equal(await page.getAttribute("#dlg-info .try-out img", "src"), `data:image/png;base64,${PNG.toString("base64")}`);
        const made = (await engine("/control/asked")).filter((r) => r.path === "/image").at(-1);
        assert.equal(made.body.prompt, "A red canoe on a calm lake");
        assert.equal(made.body.model, sd15.repo);
        await shoot(page, "settings-media-try-engine");
        assert.deepEqual(page.errors, []);
      } finally {
        await desk.stop();
        await new Promise((r) => refuser.close(r));
      }
    });
  });
}
