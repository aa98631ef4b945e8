// Settings › Picture, video, music: for each kind the model that makes it and the computer that
// makes it (this device, another computer of the account, or a cloud service), and getting more
// models for any computer. Every text a computer or the library sends is put in as text.
// This file reads the computers and puts the page together; each part it draws has a media_*.js of
// its own.

import { KINDS, fetchedOf } from "../lib/media_words.js";
import { friendly } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api } from "../core/requests.js";
import { S } from "../core/state.js";
import { infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { installIn } from "./downloads.js";
import { field } from "./computer.js";
import { badge, button, lead } from "./team.js";
import { P, at, saveConfig } from "./media_common.js";
import { inUseBlock } from "./media_in_use.js";
import { getMore } from "./media_get_more.js";

const NODES_MS = 2000;
const OTHER_MS = 6000;

function within(promise, ms, why) {
  return Promise.race([promise, new Promise((_, no) => setTimeout(() => no(new Error(why)), ms))]);
}

async function readComputer(target, ms) {
  const name = target?.name ?? "";
  const call = (path) => (ms ? within(api(at(target?.node_id, path), { quiet: true }), ms, `${name} did not answer within 6 seconds. It may be off, asleep or offline.`) : api(at(target?.node_id, path), { quiet: true }));
  const [catalog, settings] = await Promise.all([call("/api/media/catalog"), call("/api/media/config")]);
  return { catalog: catalog ?? {}, settings: settings ?? {} };
}

export async function renderMediaPage(pane, ctx) {
  // The account's computers, without phones and this device, waited for a short while.
  let nodes = [];
  {
    const own = S.node?.node?.id;
    const asked = api("/api/account/nodes", { quiet: true }).then((a) => (Array.isArray(a?.nodes) ? a.nodes : []).filter((n) => n?.node_id && n.node_id !== own && n.kind !== "phone"), () => []);
    const early = await Promise.race([asked, new Promise((r) => setTimeout(() => r(null), NODES_MS))]);
    if (early) nodes = early;
    else asked.then((late) => late.length && ctx.current() && ctx.redraw());
  }
  if (P.target && !nodes.some((n) => n.node_id === P.target)) P.target = "";
  if (ctx.phone && !P.target && nodes.length) P.target = (nodes.find((n) => n.online) ?? nodes[0]).node_id;
  const target = nodes.find((n) => n.node_id === P.target) ?? null;

  let here;
  try {
    here = await readComputer(null);
  } catch (e) {
    pane.replaceChildren(h("p", { class: "set-error", role: "alert" }, e?.message ? friendly(e) : "The picture catalogue could not be read."));
    return;
  }
  // Every other computer, the target among them, read once, each within its time.
  const others = await Promise.all(nodes.map((n) => readComputer(n, OTHER_MS).then((r) => ({ node: n, ...r }), (e) => ({ node: n, failed: true, why: friendly(e) }))));
  const fromTarget = target && others.find((o) => o.node === target);
  const there = !fromTarget ? here : fromTarget.failed ? { catalog: {}, settings: {}, unreachable: fromTarget.why } : fromTarget;

  const mine = here.settings.config ?? {};
  const have = [];
  if (!ctx.phone) for (const m of here.catalog.models ?? []) if (fetchedOf(m)) have.push({ model: m, where: null, config: mine });
  for (const o of others) if (!o.failed) for (const m of o.catalog.models ?? []) if (fetchedOf(m)) have.push({ model: m, where: o.node, config: o.settings.config ?? {} });
  const missing = others.filter((o) => o.failed).map((o) => o.node.name);

  const redraw = () => ctx.current() && ctx.redraw();
  const blocks = KINDS.map((kind) => inUseBlock(kind, here, mine, have, ctx, redraw));
  const parts = [
    lead('Choose one model for each kind. It can be on this device or on any of your computers: pictures are made where the model is, and come back here. To let an agent make them in chat, tick "Make images, video and music" in the agent\'s editor, then ask it, for example: "Make a picture of a red canoe on a calm lake at sunrise." To change a picture, attach it to the chat and say what to change.'),
    ...blocks,
    missing.length ? h("p", { class: "set-warn media-missing" }, `Not reachable now, so its models are not listed: ${missing.join(", ")}.`) : null,
    getMore(target, there, nodes, here, ctx, redraw),
    advanced(mine, here.settings.workflows_dir ?? "", redraw),
  ];
  pane.replaceChildren(...parts.filter(Boolean));
}

// From a failed tool card: once the page is drawn, the chosen model's warning line is brought into
// view and its card's Download or Resume is pressed.
export function downloadChosenNow() {
  setTimeout(function look(tries = 0) {
    const line = document.querySelector("#dlg-settings .chosen-line.set-warn[data-id]");
    const press = line && [...document.querySelectorAll(`#dlg-settings .media-model[data-id="${CSS.escape(line.dataset.id)}"] button`)].find((b) => b.textContent === "Download" || b.textContent === "Resume");
    if (!press) return tries < 100 && setTimeout(() => look(tries + 1), 100);
    line.scrollIntoView({ block: "center" });
    press.click();
  }, 900);
}

// From a failed tool card: the engine installed here, in a window of its own.
export function installEngineNow() {
  infoWindow("Installing the picture, video and music engine", "", (box) => {
    const progress = h("div", { class: "install-box" });
    box.append(progress);
    installIn(progress, "/api/runtime/install", { component: "engine", parts: ["media"] }, "Installing the engine").then((ok) => {
      if (ok) progress.replaceChildren(h("p", {}, badge("READY", "ok"), " Installed. Ask the agent again."));
    });
  });
}

function advanced(mine, folder, redraw) {
  const f = {
    comfy_url: h("input", { type: "url", value: mine.comfy_url ?? "" }),
    image_checkpoint: h("input", { type: "text", value: mine.image_checkpoint ?? "" }),
    images_url: h("input", { type: "url", value: mine.images_url ?? "" }),
    images_model: h("input", { type: "text", value: mine.images_model ?? "" }),
    key: h("input", { type: "password", autocomplete: "off", placeholder: mine.images_secret ? "Saved. Type a new one to replace it." : "" }),
    timeout: h("input", { type: "number", min: "1", value: String(mine.timeout_secs ?? 1200) }),
  };
  const save = async () => {
    try {
      const timeout = Number(f.timeout.value) > 0 ? Math.round(Number(f.timeout.value)) : 1200;
      await saveConfig(null, { ...mine, comfy_url: f.comfy_url.value.trim(), image_checkpoint: f.image_checkpoint.value.trim(), images_url: f.images_url.value.trim(), images_model: f.images_model.value.trim(), timeout_secs: timeout }, f.key.value || null);
      for (const input of Object.values(f)) input.defaultValue = input.value;
      f.key.value = "";
      toast("Saved.");
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return h("details", { class: "set-fold media-advanced" }, h("summary", {}, "Advanced: use your own ComfyUI or an image service instead"),
    h("div", { class: "set-form" },
      field("ComfyUI address", f.comfy_url), field("Default image checkpoint file", f.image_checkpoint),
      field("Image service address (OpenAI-compatible)", f.images_url), field("Model", f.images_model),
      field("Image service key", f.key, "Leave it blank to keep the saved one."), field("Time limit per job, in seconds", f.timeout)),
    h("div", { class: "set-actions" }, button("Save", save, "primary sm")),
    h("p", { class: "muted" }, `When a ComfyUI address is set, it is used instead of the app's engine. Workflows live in ${folder}.`));
}
