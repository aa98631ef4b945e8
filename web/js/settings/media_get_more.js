// Settings › Picture, video, music: getting more models for the computer that "Download to" names:
// its engine, the catalogue by kind, a download or install followed while it runs, and sharing the
// engine with the account's other devices.

import { KINDS, fetchedOf } from "../lib/media_words.js";
import { dlPct, dlText } from "../lib/model_words.js";
import { gbs, sentence } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { installIn, roomFor } from "./downloads.js";
import { loadButton } from "./tools.js";
import { badge, button, section } from "./team.js";
import { LIBRARY, P, at, Kind, choiceKey, saveConfig } from "./media_common.js";
import { modelCard } from "./media_model_card.js";
import { addLocal, hfKey, librarySearch } from "./media_library.js";

export function getMore(target, there, nodes, here, ctx, redraw) {
  if (ctx.phone && !nodes.length)
    return section("Get more models", h("p", { class: "muted" }, "A phone cannot run these models itself. Add a computer to your account, then download models to it from here; or use a cloud service above."));
  const name = target?.name ?? "this device";
  const to = h("select", { "aria-label": "Download to" },
    ctx.phone ? null : h("option", { value: "", selected: !target }, "this device"),
    ...nodes.map((n) => h("option", { value: n.node_id, selected: n.node_id === target?.node_id }, n.name + (n.online ? "" : " (off right now)"))));
  to.onchange = () => {
    P.target = to.value;
    redraw();
  };
  const head = h("div", { class: "set-inline" }, h("label", { class: "set-inline" }, "Download to ", to));
  if (there.unreachable) return section("Get more models", head, h("p", { class: "set-warn target-unreachable" }, `${name} does not answer right now, so its list cannot be shown. ${there.unreachable}`));
  const cat = there.catalog;
  const config = there.settings.config ?? {};
  const tid = target?.node_id ?? null;
  const engineBox = h("div", { class: "install-box" });
  const install = async (upgrade) => {
    const ok = await installIn(engineBox, at(tid, "/api/runtime/install"), { component: "engine", parts: ["media"], ...(upgrade ? { upgrade: true } : {}) }, upgrade ? "Updating the engine" : "Installing the engine");
    if (ok && upgrade) toast("The engine is updated.");
    if (ok) redraw();
    return ok;
  };
  let engine;
  if (cat.engine_installed && !cat.engine_current)
    engine = [badge("UPDATE NEEDED", "warn"), h("p", { class: "muted" }, cat.engine_build_ok === false ? "The installed engine is built for a different graphics card than this computer has; the update installs the right build." : "This is needed once; the newer models need it."), h("div", { class: "set-actions" }, button("Update the engine", () => install(true), "primary sm"))];
  else if (cat.engine_installed) engine = [badge("READY", "ok")];
  else engine = [badge("NOT INSTALLED", "neutral"), h("p", { class: "muted" }, "This is needed once and is a large download."), h("div", { class: "set-actions" }, button("Install the engine", () => install(false), "primary sm"),
    tid ? null : loadButton({ req: { what: "engine", parts: ["media"] }, pick: "folder", label: "the picture, video and music engine" }))];

  const pick = async (m) => {
    if (m.fit === "tight" && !fetchedOf(m)) return toast(`${m.label} needs more memory than ${name} has. Download it to another computer instead: choose it under "Download to".`, true);
    if (m.gated && !cat.hf_key && !fetchedOf(m)) {
      const go = await ask({ title: "Its maker asks for your agreement first", text: `Open ${m.page || LIBRARY + m.repo}, sign in to Hugging Face and accept the terms. Then save your Hugging Face key on this page. Without both, the download is refused.`, ok: "Download anyway", cancel: "Not now" });
      if (!go) return;
    }
    try {
      const on = { ...(config.on ?? {}) };
      delete on[m.kind];
      await saveConfig(tid, { ...config, [choiceKey(m.kind)]: m.id, on });
      if (!cat.engine_installed || !cat.engine_current) if (!(await install(!!cat.engine_installed))) return;
      if (tid) {
        const own = here.settings.config ?? {};
        await saveConfig(null, { ...own, on: { ...(own.on ?? {}), [m.kind]: tid } });
      }
      if (fetchedOf(m)) {
        toast(`${m.label} is now used for ${Kind(m.kind)}${tid ? `, made on ${name}` : ""}.`);
        return redraw();
      }
      const missingBytes = Math.max(0, (m.size_gb ?? 0) * 1e9 - (m.kept_bytes ?? 0));
      if (!(await roomFor(missingBytes, cat.free_disk_bytes))) return redraw();
      await post(at(tid, "/api/media/engine/download"), { kind: m.kind, model: m.repo }, { loud: true });
      follow(m);
    } catch (e) {
      toast(e, true);
      redraw();
    }
  };
  const follow = (m) => followMedia(progress, tid, m, redraw);
  const discard = async (m) => {
    const whole = fetchedOf(m);
    const text = (whole ? `Remove ${m.label}'s files (${gbs((m.kept_bytes ?? 0) / 1e9)}) from this computer?` : `Delete the ${gbs((m.kept_bytes ?? 0) / 1e9)} of ${m.label} that arrived so far?`) + " It can be downloaded again any time.";
    if (!(await ask({ title: whole ? "Remove" : "Discard", text, ok: whole ? "Remove" : "Discard", danger: true }))) return;
    try {
      const answer = await post(at(tid, "/api/media/remove"), { repo: m.repo }, { loud: true });
      toast(`${gbs((answer?.freed ?? 0) / 1e9)} is free again.`);
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  const unlist = async (m) => {
    try {
      await api(at(tid, "/api/media/custom"), { method: "DELETE", body: JSON.stringify({ repo: m.repo }), loud: true });
      toast(`${m.label} is off the list. Its files stay until you remove them.`);
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  const progress = h("div", { class: "media-progress" });
  const kinds = KINDS.map((kind) => {
    const models = (cat.models ?? []).filter((m) => m.kind === kind);
    return section(Kind(kind), models.length ? h("div", { class: "set-cards" }, ...models.map((m) => modelCard(m, config, cat, name, { pick, discard, unlist }))) : h("p", { class: "muted" }, "None in the list."));
  });
  const box = section(`Get more models`, head,
    h("div", { class: "set-card engine-card" }, h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, `Engine on ${name}`), engine[0]), ...engine.slice(1), engineBox),
    progress, ...kinds, librarySearch(tid, cat, redraw), tid || ctx.phone ? null : addLocal(redraw), hfKey(tid, cat, redraw), share(tid, name, config, redraw));
  // A download already running for a catalogue model is followed.
  api(at(tid, "/api/media/engine/status"), { quiet: true }).then((s) => {
    const d = s?.download;
    const m = d?.status === "downloading" && (cat.models ?? []).find((x) => x.repo === d.model);
    if (m && ctx.current()) follow(m);
  }, () => {});
  // A running install of the target's engine is shown in the engine box and followed.
  api(at(tid, "/api/downloads"), { quiet: true }).then((jobs) => {
    const job = Array.isArray(jobs) && jobs.find((j) => String(j?.key).startsWith("install:") && j.state === "running");
    if (job && ctx.current()) followInstall(engineBox, tid, job, redraw);
    // Its buttons wait while the install runs.
    if (job) for (const row of engineBox.parentElement?.querySelectorAll(":scope > .set-actions") ?? []) row.hidden = true;
  }, () => {});
  return box;
}

function followMedia(box, tid, m, redraw) {
  const bar = h("i", { style: "width:0%" });
  const text = h("span", { class: "dl-text muted" }, "");
  box.replaceChildren(h("div", { class: "set-card media-fetching", role: "status" }, h("p", {}, `Fetching ${m.label}…`), h("div", { class: "dl-bar" }, bar), text));
  const tick = async () => {
    if (!box.isConnected) return;
    let s;
    try {
      s = (await api(at(tid, "/api/media/engine/status"), { quiet: true }))?.download;
    } catch {
      return setTimeout(tick, 3000);
    }
    if (s?.status === "downloading") {
      bar.style.width = (dlPct(s) ?? 0) + "%";
      text.textContent = dlText(s);
      return setTimeout(tick, 1000);
    }
    if (s?.status === "failed") {
      box.replaceChildren(h("div", { class: "set-card media-stopped", role: "alert" }, h("p", {}, h("b", {}, `${m.label} stopped downloading.`)), h("p", {}, sentence(s.error || "it stopped") + " Press Resume on its card to carry on from what arrived.")));
      return;
    }
    toast(`${m.label} is ready.`);
    redraw();
  };
  tick();
}

// An install of the engine that runs already, from its job in the downloads table.
function followInstall(box, tid, job, redraw) {
  const bar = h("i", { style: `width:${dlPct(job) ?? 0}%` });
  // Nothing counted yet says nothing.
  const amount = (j) => (j.completed || j.total ? dlText(j) : "");
  const text = h("span", { class: "dl-status muted" }, amount(job));
  box.replaceChildren(h("div", { class: "dl-label" }, `${job.label || "Installing the engine"}…`), h("div", { class: "dl-bar" }, bar), text);
  const tick = async () => {
    if (!box.isConnected) return;
    let jobs;
    try {
      jobs = await api(at(tid, "/api/downloads"), { quiet: true });
    } catch {
      return setTimeout(tick, 3000);
    }
    const now = Array.isArray(jobs) ? jobs.find((j) => j.key === job.key) : null;
    if (now?.state === "running") {
      bar.style.width = (dlPct(now) ?? 0) + "%";
      text.textContent = amount(now);
      return setTimeout(tick, 1000);
    }
    if (now?.state === "failed") return box.replaceChildren(h("p", {}, h("b", {}, `${job.label || "Installing the engine"} did not finish.`)), h("p", {}, sentence(now.error || "it stopped")));
    redraw();
  };
  setTimeout(tick, 1000);
}

function share(tid, name, config, redraw) {
  const box = h("input", { type: "checkbox", checked: config.share !== false });
  box.onchange = async () => {
    try {
      await saveConfig(tid, { ...config, share: box.checked });
      toast(box.checked ? "Your other devices can use this computer's engine." : "Your other devices can no longer use this computer's engine.");
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return section("Other devices", h("label", { class: "check" }, box, ` Let my other devices make pictures, video and music with ${name}'s engine`));
}
