// Settings › Picture, video, music: for each kind the model that makes it and the computer that
// makes it (this device, another computer of the account, or a cloud service), and getting more
// models for any computer. Every text a computer or the library sends is put in as text.

import { KIND, KINDS, chosenLine, fetchedOf, mediaActions, mfitOf, pipelineWords } from "../lib/media_words.js";
import { viaPath } from "../lib/frames.js";
import { dlPct, dlText } from "../lib/model_words.js";
import { friendly, gbs, num, sentence } from "../lib/wording.js";
import { h, pressable } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { S } from "../core/state.js";
import { ask, closeDialog, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { filePicker, installIn, roomFor } from "./downloads.js";
import { field } from "./computer.js";
import { loadButton } from "./tools.js";
import { badge, button, lead, section } from "./team.js";

const NODES_MS = 2000;
const OTHER_MS = 6000;
const LIBRARY = "https://huggingface.co/";
const P = { target: "" };

const at = (target, path) => viaPath(path, target || null);
const Kind = (kind) => KIND[kind].title;

function within(promise, ms, why) {
  return Promise.race([promise, new Promise((_, no) => setTimeout(() => no(new Error(why)), ms))]);
}

async function readComputer(target, ms) {
  const name = target?.name ?? "";
  const call = (path) => (ms ? within(api(at(target?.node_id, path), { quiet: true }), ms, `${name} did not answer within 6 seconds. It may be off, asleep or offline.`) : api(at(target?.node_id, path), { quiet: true }));
  const [catalog, settings] = await Promise.all([call("/api/media/catalog"), call("/api/media/config")]);
  return { catalog: catalog ?? {}, settings: settings ?? {} };
}

const choiceKey = (kind) => `${kind}_model`;

async function saveConfig(target, config, imagesKey = null) {
  await post(at(target, "/api/media/config"), { config, images_key: imagesKey }, { loud: true });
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

function inUseBlock(kind, here, mine, have, ctx, redraw) {
  const cloud = here.catalog.cloud?.[kind];
  const cloudChosen = mine[choiceKey(kind)] === "cloud" && !mine.on?.[kind];
  const usedHere = (entry) => !cloudChosen && entry.model.kind === kind && entry.config[choiceKey(kind)] === entry.model.id
    && (mine.on?.[kind] ? entry.where?.node_id === mine.on[kind] : !entry.where);
  const inUse = have.find(usedHere);
  const chosen = !mine.on?.[kind] && (here.catalog.models ?? []).find((m) => m.kind === kind && m.id === mine[choiceKey(kind)]);
  const line = chosenLine(kind, { cloud: cloudChosen && cloud ? cloud : null, inUse: inUse && { model: inUse.model, computer: inUse.where?.name ?? "this device" }, chosen });
  const cards = have.filter((e) => e.model.kind === kind).map((e) => {
    const on = e.where?.name;
    const use = async () => {
      try {
        if (e.where) {
          await saveConfig(e.where.node_id, { ...e.config, [choiceKey(kind)]: e.model.id, share: true });
          await saveConfig(null, { ...mine, on: { ...(mine.on ?? {}), [kind]: e.where.node_id } });
        } else {
          const on2 = { ...(mine.on ?? {}) };
          delete on2[kind];
          await saveConfig(null, { ...mine, [choiceKey(kind)]: e.model.id, on: on2 });
        }
        toast(`${e.model.label} is now used for ${Kind(kind)}${on ? `, made on ${on}` : ""}.`);
      } catch (err) {
        toast(err, true);
      }
      redraw();
    };
    return h("div", { class: "set-card media-have", dataset: { id: e.model.id, on: e.where?.node_id ?? "" } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, e.model.label ?? e.model.id),
        on ? badge(`ON ${on.toUpperCase()}`, "neutral", `The model's files are on ${on}; it makes ${Kind(kind)} there.`) : null,
        e === inUse ? badge("IN USE", "ok") : null),
      h("p", { class: "faint" }, `${gbs(e.model.size_gb ?? 0)} · ${on ? `made on ${on}, the result comes back here` : "made on this device"}`),
      e === inUse ? null : h("div", { class: "set-actions" }, button(`Use for ${Kind(kind)}`, use)));
  });
  return section(Kind(kind),
    h("p", { class: line.warn ? "set-warn chosen-line" : "chosen-line", dataset: line.warn ? { id: chosen.id } : {} }, line.text),
    mine[choiceKey(kind)] ? h("div", { class: "set-actions" }, button("Try it", () => tryMedia(kind))) : null,
    h("div", { class: "set-cards" }, ...cards, cloudCard(kind, cloud, cloudChosen, mine, redraw)));
}

// One sample made here, shown from a data URL.
function tryMedia(kind) {
  const one = KIND[kind].one;
  const prompt = h("textarea", { rows: 3, placeholder: kind === "music" ? "Calm acoustic guitar, slow, warm" : "A red canoe on a calm lake at sunrise" });
  const picture = kind === "image" ? h("input", { type: "file", accept: "image/*" }) : null;
  const out = h("div", { class: "try-out", role: "status" });
  const make = async (_, b) => {
    const text = prompt.value.trim();
    if (!text) return out.replaceChildren(h("p", { class: "set-error" }, "Say what to make first."));
    const started = Date.now();
    const working = h("p", { class: "muted" }, h("span", { class: "thinking-dots" }, "…"), " Working… 0 s");
    const timer = setInterval(() => (working.lastChild.textContent = ` Working… ${Math.round((Date.now() - started) / 1000)} s`), 1000);
    out.replaceChildren(working);
    b.disabled = true;
    try {
      const body = { kind, prompt: text, tags: text };
      const file = picture?.files?.[0];
      if (file) {
        const url = await new Promise((ok, no) => {
          const r = new FileReader();
          r.onload = () => ok(String(r.result));
          r.onerror = () => no(r.error);
          r.readAsDataURL(file);
        });
        body.picture_b64 = url.slice(url.indexOf(",") + 1);
        body.picture_name = file.name;
      }
      const answer = await post("/api/media/try", body, { quiet: true });
      const src = `data:${answer.mime};base64,${answer.b64}`;
      const shown = String(answer.mime).startsWith("video/") ? h("video", { src, controls: true }) : String(answer.mime).startsWith("audio/") ? h("audio", { src, controls: true }) : h("img", { src, alt: text });
      out.replaceChildren(shown, h("p", { class: "muted" }, `Made in ${Math.round((Date.now() - started) / 1000)} seconds.`), h("a", { class: "btn secondary sm", href: src, download: answer.name || `${kind}` }, "Save it"));
    } catch (e) {
      out.replaceChildren(h("p", {}, h("b", {}, "It was not made.")), h("p", { class: "set-error" }, friendly(e)));
    } finally {
      clearInterval(timer);
      b.disabled = false;
    }
  };
  infoWindow(`Try making a ${one}`, "", (box) => {
    box.append(h("div", { class: "set-form try-form" },
      field(kind === "image" ? "What to make, or what to change in your picture" : "What to make", prompt),
      picture ? field("A picture to start from (you can leave this out)", picture) : null,
      h("p", { class: "muted" }, "The first one takes longest, while the model loads." + (kind === "video" ? " A clip can take many minutes." : "")), out));
    return prompt;
  }, [{ label: "Make it", primary: true, onClick: make }]);
}

function cloudCard(kind, cloud, chosen, mine, redraw) {
  const set = !!cloud?.service;
  const one = { image: "picture", video: "clip", music: "track" }[kind];
  const blurb = set
    ? `${cloud.label} · ${cloud.model || "its usual model"}. Nothing is downloaded; each ${one} is made on the service's computers and costs what the service charges.`
    : kind === "image"
      ? "Set up a picture service with your key: an OpenAI-style picture service or the fal queue service. Nothing is downloaded."
      : `Set up the fal queue service with your key, and each ${one} is made on its computers. Nothing is downloaded.`;
  const use = async () => {
    try {
      await post("/api/media/cloud", { kind, service: cloud.service, url: cloud.url ?? "", model: cloud.model ?? "", key: "", choose: true }, { loud: true });
      toast(`${Kind(kind)} are now made by the cloud service.`);
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the cloud service for ${Kind(kind)}? Its key is forgotten.`, ok: "Remove", danger: true }))) return;
    try {
      await api("/api/media/cloud", { method: "DELETE", body: JSON.stringify({ kind }), loud: true });
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return h("div", { class: "set-card media-cloud", dataset: { kind } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, "A cloud service"), badge("CLOUD", "cloud"), set ? badge(chosen ? "IN USE" : "SET UP", chosen ? "ok" : "neutral") : null),
    h("p", { class: "muted" }, blurb),
    h("p", { class: "faint" }, set ? "Your key is saved on this device." : "Needs a key from the service."),
    h("div", { class: "set-actions" },
      set && !chosen ? button("Use", use, "primary sm") : null,
      button(set ? "Change" : "Set up", () => cloudWindow(kind, cloud, redraw)),
      set ? button("Remove", remove) : null));
}

const SERVICES = {
  openai: ["OpenAI (Images API)", "gpt-image-1"],
  fal: ["fal.ai", "fal-ai/flux/dev"],
  compatible: ["Another service that speaks the OpenAI picture style", ""],
};

function cloudWindow(kind, cloud, redraw) {
  const offered = kind === "image" ? ["openai", "fal", "compatible"] : ["fal"];
  const service = h("select", { "aria-label": "Service" }, ...offered.map((s) => h("option", { value: s, selected: cloud?.service === s }, SERVICES[s][0])));
  const url = h("input", { type: "url", value: cloud?.url ?? "", placeholder: "https://images.example.com" });
  const model = h("input", { type: "text", value: cloud?.model ?? "" });
  // A saved key never comes back into the page: the field only says it is there.
  const key = h("input", { type: "password", autocomplete: "off", placeholder: cloud?.service ? "Saved. Type a new one to replace it." : "" });
  const urlField = field("Address", url, 'The service\'s base address; "/v1/images/generations" is added to it.');
  const out = h("p", { class: "muted cloud-out", role: "status" });
  const sync = () => {
    urlField.hidden = service.value !== "compatible";
    model.placeholder = `Leave it blank for the usual one${SERVICES[service.value][1] ? ` (${SERVICES[service.value][1]})` : ""}`;
  };
  service.onchange = sync;
  sync();
  const body = () => ({ kind, service: service.value, url: url.value.trim(), model: model.value.trim(), key: key.value, choose: false });
  const test = async (_, b) => {
    out.textContent = kind === "image" ? "Asking the service for a small test picture…" : "Checking the key…";
    b.disabled = true;
    try {
      const answer = await post("/api/media/cloud/test", body(), { quiet: true });
      out.textContent = answer?.note || "It works.";
    } catch (e) {
      out.textContent = friendly(e);
    }
    b.disabled = false;
  };
  const save = (choose) => async () => {
    try {
      await post("/api/media/cloud", { ...body(), choose }, { loud: true });
      toast(choose ? `${Kind(kind)} are now made by the cloud service.` : "The service is saved.");
      dlg.querySelector('[data-role="close"]').click();
    } catch (e) {
      out.textContent = friendly(e);
    }
    redraw();
  };
  const dlg = infoWindow(`${Kind(kind)} from a cloud service`, "", (box) => {
    box.append(h("div", { class: "set-form cloud-form" }, field("Service", service), urlField, field("Model", model), field("Key", key), out));
    return service;
  }, [{ label: "Test", onClick: test }, { label: "Save", onClick: save(false) }, { label: "Save and use", primary: true, onClick: save(true) }]);
}

function getMore(target, there, nodes, here, ctx, redraw) {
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

const local = (m) => String(m.repo ?? "").startsWith("local/");
const keptOf = (m) => gbs((m.kept_bytes ?? 0) / 1e9);

function modelCard(m, config, cat, where, act) {
  const chosen = config[choiceKey(m.kind)] === m.id;
  const fit = mfitOf(m.fit);
  const a = mediaActions(m, chosen, cat.hw);
  const run = { Download: act.pick, Resume: act.pick, "Download and use": act.pick, Use: act.pick, Discard: act.discard };
  const actions = (inWindow) => {
    const shown = a.buttons.map((b, i) => button(b, () => run[b](m), i === 0 && b !== "Discard" ? "primary sm" : "secondary sm"));
    if (inWindow && fetchedOf(m) && !local(m)) shown.push(button(`Remove its files (${keptOf(m)})`, () => act.discard(m)));
    return shown;
  };
  const facts = `${gbs(m.size_gb ?? 0)} download · ${m.license || "licence not stated"}${m.commercial === false ? " · private use" : ""}${m.legacy ? " · no longer offered" : ""}`;
  const el = h("div", { class: "set-card model-card media-model", dataset: { id: m.id, repo: m.repo ?? "" } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, m.label ?? m.id),
      m.gated ? badge("TERMS FIRST", "neutral", "Its maker requires accepting its terms on Hugging Face first, and the app needs your Hugging Face key.") : null,
      ...a.badges.map((b) => badge(b, b === "IN USE" ? "ok" : "choice")), badge(fit.badge, fit.look, fit.words)),
    m.kind === "image" ? h("div", { class: "cap-icons" }, h("span", { class: "cap" }, "makes pictures from words"), h("span", { class: "cap" }, m.pictures === "edits" ? "also edits pictures" : "also redraws a picture")) : null,
    h("p", { class: "muted" }, m.blurb ?? ""),
    h("p", { class: "faint" }, facts),
    a.note ? h("p", { class: "set-note" }, a.note) : null,
    a.buttons.length ? h("div", { class: "set-actions" }, ...actions(false)) : null);
  return pressable(el, (e) => {
    if (e.target.closest("button, a, input")) return;
    modelWindow(m, where, fit, a, actions, act);
  });
}

// A catalogue model's window: what it makes, what it takes, its licence and its actions.
function modelWindow(m, where, fit, a, actions, act) {
  const fact = (label, ...value) => h("div", { class: "set-fact" }, h("dt", {}, label), h("dd", {}, ...value));
  const makes = m.kind === "image"
    ? [KIND.image.title, ". Describe a picture and it makes it. ", m.pictures === "edits"
      ? "It can also edit: give it up to four pictures and say what to change; it keeps what you do not mention."
      : "It can also redraw a picture you give it the way you describe. How far it strays is set by the strength (0.2 stays close, 0.9 changes a lot)."]
    : [KIND[m.kind]?.title ?? ""];
  const kept = m.kept_bytes > 0 ? ` ${keptOf(m)} of it is already on ${where}${fetchedOf(m) ? "." : "; the rest resumes from there."}` : "";
  const page = h("a", { href: m.page || LIBRARY + (m.repo ?? ""), target: "_blank", rel: "noopener" }, "Read it on the model's page");
  const nothingKept = !(m.kept_bytes > 0);
  const buttons = actions(true);
  const copy = nothingKept && !local(m) ? loadButton({ req: { what: "media-model", repo: m.repo }, pick: "folder", label: m.label }) : null;
  if (copy) buttons.push(copy);
  if (m.custom && !local(m)) buttons.push(button("Remove from the list", () => (closeDialog(dlg), act.unlist(m))));
  for (const b of buttons) if (b !== copy) b.addEventListener("click", () => closeDialog(dlg));
  const body = h("div", { class: "media-window" }, h("p", {}, m.blurb ?? ""),
    h("dl", { class: "set-facts" },
      fact("Makes", ...makes),
      fact("Download", `${gbs(m.size_gb ?? 0)}.${kept}`),
      fact("Memory it needs", `${gbs(m.total_gb ?? 0)} for all its parts, the biggest part ${gbs(m.part_gb ?? 0)}.`),
      fact(`On ${where}`, badge(fit.badge, fit.look), " ", fit.words),
      fact("Licence", `${m.license || "not stated"}. `, m.commercial === false ? "It is free for private use; its maker restricts paid work." : "It may be used for paid work too.", " ", page),
      m.gated ? fact("Before downloading", `Open ${m.page || LIBRARY + m.repo}, sign in to Hugging Face and accept the terms, then save your Hugging Face key on this page.`) : null,
      fact("Publisher's name", h("span", { class: "mono" }, m.repo ?? ""))),
    a.note ? h("p", { class: "set-note" }, a.note) : null,
    buttons.length ? h("div", { class: "set-actions media-window-actions" }, ...buttons) : null,
    copy ? h("p", { class: "faint" }, '"Use a copy I have" takes the model\'s folder from a disk or another computer instead of downloading it again.') : null);
  const dlg = infoWindow(m.label ?? m.id, "", (box) => box.append(body));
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

function librarySearch(tid, cat, redraw) {
  const kind = h("select", { "aria-label": "Kind" }, ...KINDS.map((k) => h("option", { value: k }, Kind(k))));
  const input = h("input", { type: "search", placeholder: "For example: flux, qwen image, wan, stable audio", "aria-label": "Search the Hugging Face library" });
  const out = h("div", { class: "lib-results" });
  const listed = new Set((cat.models ?? []).map((m) => m.repo));
  const run = async () => {
    const q = input.value.trim();
    if (!q) return;
    out.replaceChildren(h("p", { class: "muted" }, "Searching…"));
    let results;
    try {
      results = await api(at(tid, `/api/media/search?kind=${encodeURIComponent(kind.value)}&q=${encodeURIComponent(q)}`), { quiet: true });
    } catch (e) {
      return out.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    }
    if (!results?.length) return out.replaceChildren(h("p", { class: "muted" }, "Nothing was found. Try another word."));
    out.replaceChildren(h("div", { class: "set-cards" }, ...results.map((r) => {
      const owner = String(r.repo ?? "").split("/")[0];
      const add = async (_e) => {
        const b = _e.target;
        b.textContent = "Reading its sizes…";
        b.disabled = true;
        try {
          const answer = await post(at(tid, "/api/media/custom"), { repo: r.repo, kind: kind.value }, { loud: true });
          toast(`Added. It is a ${gbs(answer?.size_gb ?? 0)} download; choose it on its card.`);
          redraw();
        } catch (e) {
          toast(e, true);
          b.textContent = "Add to the list";
          b.disabled = false;
        }
      };
      return h("div", { class: "set-card lib-card", dataset: { repo: r.repo ?? "" } },
        h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, String(r.repo ?? "").split("/").pop()), r.gated ? badge("TERMS FIRST", "neutral", "Its maker asks you to accept its terms first.") : null),
        h("p", { class: "muted" }, `From ${owner}. ${pipelineWords(r.pipeline)}`),
        h("p", { class: "faint" }, `${(r.downloads ?? 0) < 1000 ? "under 1k" : `${num(Math.round(r.downloads / 1000))}k`} downloads · licence: ${r.license || "not stated"} · `, h("a", { href: LIBRARY + r.repo, target: "_blank", rel: "noopener" }, "its page")),
        h("div", { class: "set-actions" }, listed.has(r.repo) ? badge("IN THE LIST", "ok") : button("Add to the list", add)));
    })));
  };
  input.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), run()));
  return section(null, h("h3", { "data-tip": "Every public picture, video and music model in the form the engine reads (diffusers). Each shows its licence; read it on the model's page." }, "Find more in the Hugging Face library"),
    h("div", { class: "set-inline" }, kind, input, button("Search", run, "primary sm")), out);
}

// A model folder or checkpoint file of this computer, listed where it is.
function addLocal(redraw) {
  const open = () => {
    const dlg = infoWindow("Add a model from this computer", "", (box) => {
      const picker = h("div", { class: "local-pick" });
      box.append(h("p", { class: "muted" }, 'Open the folder that holds the model (it has a model_index.json inside) and press "Use this folder", or pick a Stable Diffusion checkpoint file (.safetensors).'), picker);
      const pickAgain = () => filePicker(picker, "", "either", chosen);
      async function chosen(path) {
        let seen;
        try {
          seen = await post("/api/media/local/inspect", { path }, { quiet: true });
        } catch (e) {
          return picker.replaceChildren(h("p", { class: "set-error" }, friendly(e)), button("Pick something else", pickAgain));
        }
        const label = h("input", { type: "text", value: seen.label ?? "" });
        const kind = h("select", { disabled: !!seen.is_file }, ...KINDS.map((k) => h("option", { value: k, selected: k === (seen.kind || "image") }, Kind(k))));
        const add = async () => {
          try {
            await post("/api/media/local", { path, kind: kind.value, label: label.value.trim() }, { loud: true });
            toast("It is on the list. Choose it on its card.");
            dlg.querySelector('[data-role="close"]').click();
            redraw();
          } catch (e) {
            toast(e, true);
          }
        };
        picker.replaceChildren(
          h("p", { class: "local-seen" }, `${seen.is_file ? "A checkpoint file" : "A model folder"}, ${gbs(seen.size_gb ?? 0)}; it looks like a ${KIND[seen.kind]?.one ?? "picture"} model${seen.class ? ` (${seen.class})` : ""}.`),
          h("div", { class: "set-form" }, field("Name", label), field("Kind", kind)),
          h("div", { class: "set-actions" }, button("Add to the list", add, "primary sm"), button("Pick something else", pickAgain)),
          h("p", { class: "muted" }, "The file stays where it is."));
        label.focus();
      }
      pickAgain();
    });
  };
  return section(null, h("div", { class: "set-actions" }, button("Add a model from this computer", open)));
}

function hfKey(tid, cat, redraw) {
  const input = h("input", { type: "password", autocomplete: "off", "aria-label": "Hugging Face key", placeholder: cat.hf_key ? "Saved. Type a new one to replace it." : "hf_…" });
  const save = async () => {
    if (!input.value.trim()) return toast("Type the key first.", true);
    try {
      await post(at(tid, "/api/secrets"), { name: "huggingface_token", value: input.value.trim() }, { loud: true });
      await post(at(tid, "/api/runners/media-engine/stop"), {}, { quiet: true }).catch(() => {});
      input.value = "";
      toast("The Hugging Face key is saved.");
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return section(null, h("h3", { "data-tip": "Only for models marked TERMS FIRST: a read-only key made in the library's settings, stored here and sent only to the library." }, "Hugging Face key", cat.hf_key ? " " : null, cat.hf_key ? badge("SAVED", "ok") : null),
    h("div", { class: "set-inline" }, input, button("Save the key", save)));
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
