// Settings › Your models: every model in one place as cards, the cloud services with each key,
// the default models for all devices or one device, and the comparison of two models. The windows
// of a model's card are in model_windows.js.

import { PROVIDER_PRESETS, licenceWords, presetOf, serviceOf } from "../lib/model_words.js";
import { FrameReader } from "../lib/frames.js";
import { modelName, readableFile } from "../lib/model_names.js";
import { fmtBytes, friendly, plural, sentence } from "../lib/wording.js";
import { $, h } from "../core/dom.js";
import { S, set } from "../core/state.js";
import { afetch, api, expectShape, md, post } from "../core/requests.js";
import { loadElsewhere, reloadEverything, reloadSessions } from "../core/loading.js";
import { ask, closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName } from "../ui/pictures.js";
import { field, formWindow } from "./computer.js";
import { openSettings, phoneLike } from "./window.js";
import { badge, button, lead, section } from "./team.js";
import { openInstructions, openModelDetails, openOllamaDialog } from "./model_windows.js";

const CHOICE_WORDS = ["FIRST CHOICE", "SECOND CHOICE", "THIRD CHOICE"];
const providersOf = () => S.node?.providers ?? [];
const computerName = (id) => S.elsewhere?.find((e) => e.node === id)?.name || S.devices?.find?.((d) => d.node_id === id)?.name;

// The value a default-model menu stores for a model.
export function choiceValue(m, me) {
  if (!m) return "";
  if (m.key?.startsWith("@")) return m.key;
  if (m.locality === "local" && m.provider !== "starter" && !String(m.provider).startsWith("pc-")) return `@${me}/${m.key}`;
  return m.key;
}

const choicesHere = (defaults) => {
  const own = defaults?.devices?.[defaults?.me];
  return own?.some(Boolean) ? own : defaults?.all ?? [];
};

function choiceBadge(key, defaults) {
  const here = choicesHere(defaults);
  const m = S.models.find((x) => x.key === key);
  const value = m ? choiceValue(m, defaults?.me) : key;
  const at = here.findIndex((c) => c === value || c === key);
  return at >= 0 && at < 3 ? badge(CHOICE_WORDS[at], "choice") : null;
}

const modelCard = (title, badges, blurb, facts, actions, cls = "", dataset = {}) =>
  h("div", { class: "set-card model-card " + cls, dataset },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, title), ...badges.filter(Boolean)),
    blurb ? h("p", { class: "muted" }, blurb) : null,
    facts?.length ? h("div", { class: "faint" }, facts.filter(Boolean).join(" · ")) : null,
    actions?.length ? h("div", { class: "set-actions" }, ...actions.filter(Boolean)) : null);

export async function renderModelsPage(pane, ctx) {
  const [local, secrets, defaults, node] = await Promise.all([
    api("/api/local", { quiet: true }).catch(() => null),
    api("/api/secrets").catch(() => []),
    api("/api/defaults"),
    api("/api/node"),
  ]);
  set("node", expectShape(node, "/api/node"));
  const stored = new Set(Array.isArray(secrets) ? secrets : secrets?.names ?? []);
  const blocks = [
    lead("Every model you can use, in one place. Any chat can pick another model from the menu at the top; new chats use the default models set at the end of this page."),
    h("div", { class: "set-actions" },
      button("Get a model", () => openSettings("local"), "secondary sm"),
      button("Add a cloud service", () => openProviderDialog(null, null, ctx), "primary sm"),
      button("Compare two models", () => openCompare(), "secondary sm")),
  ];
  if (!ctx.phone) {
    const cards = localCards(local, defaults, ctx);
    blocks.push(section("On this computer", cards.length ? h("div", { class: "set-cards" }, ...cards) : h("p", { class: "muted" }, 'None yet. "Get a model" downloads one that fits this computer.')));
  }
  blocks.push(elsewhereSection(defaults));
  blocks.push(ollamaSection(defaults, ctx));
  blocks.push(cloudSection(stored, defaults, ctx));
  blocks.push(await defaultsBlock(defaults, ctx));
  pane.replaceChildren(...blocks.filter(Boolean));
}

function localCards(local, defaults, ctx) {
  const files = local?.installed ?? [];
  const variants = local?.variants ?? [];
  const cards = files.map((f) =>
    modelCard(readableFile(f.name ?? f.file), [choiceBadge(`local/${f.file}`, defaults), f.sees_images ? badge("sees pictures") : null, f.mixture ? badge("mixture model") : null],
      f.origin?.source === "trained" ? `Your trained version of ${f.origin.trained_from} (round ${f.origin.generation}).` : f.about || "A text model kept on this computer. Chats that use it run here, privately.",
      [fmtBytes(f.size_bytes ?? 0), licenceWords(f.license), "on this device"],
      [f.can_see_images && !f.sees_images ? button("Let it see pictures", () => seeImages(f, ctx), "secondary sm", { "data-tip": "Downloads the small extra file that lets the model see pictures (usually under 1 GB), so it can see screenshots and pictures." }) : null,
        button("Train", async () => (await import("./training.js")).trainFrom(f.file), "secondary sm", { "data-tip": "Teach this model with your own lessons (Settings › Training)." }),
        button("Built-in prompt", () => openInstructions(files, f.file, null, ctx.redraw)),
        button("Details", () => openModelDetails(files, f, ctx.redraw))], "", { file: f.file }));
  for (const v of variants)
    cards.push(modelCard(v.label || v.name, [choiceBadge(`local/variant:${v.name}`, defaults)],
      `Your version of ${readableFile(v.base_file)}, with your own built-in prompt${v.remove_builtin ? " in place of its maker's" : ""}.${v.notes ? " " + v.notes : ""}`,
      ["on this device"],
      [button("Built-in prompt", () => openInstructions(files, v.base_file, v, ctx.redraw)),
        button("Remove", async () => {
        if (!(await ask({ title: "Remove", text: "Remove this version? The model it is built on stays.", ok: "Remove", danger: true }))) return;
        try {
          await api(`/api/local/variants/${encodeURIComponent(v.name)}`, { method: "DELETE" });
        } catch (e) {
          toast(e, true);
        }
        await reloadEverything();
        ctx.redraw();
      })], "", { variant: v.name }));
  return cards;
}

async function seeImages(f, ctx) {
  try {
    const { streamTo } = await import("./downloads.js");
    await streamTo("/api/local/models/see-images", { file: f.file }, null, "Adding the picture part");
    toast("The model can see pictures now.");
    ctx.redraw();
  } catch (e) {
    toast(e, true);
  }
}

function elsewhereSection(defaults) {
  const byNode = new Map();
  for (const m of S.models) {
    const at = /^@([^/]+)\//.exec(m.key ?? "");
    if (at) {
      if (!byNode.has(at[1])) byNode.set(at[1], { models: [], reason: null });
      byNode.get(at[1]).models.push(m);
    }
  }
  for (const e of S.elsewhere ?? []) {
    if (!e.node) continue;
    if (!byNode.has(e.node)) byNode.set(e.node, { models: [], reason: null });
    byNode.get(e.node).reason = e.reason ?? e.error ?? "It did not answer.";
  }
  if (!byNode.size) return null;
  const cards = [...byNode].map(([id, { models, reason }]) =>
    modelCard(computerName(id) || "Another computer", [reason ? badge("NOT REACHABLE", "warn") : badge(`${models.length} ${models.length === 1 ? "MODEL" : "MODELS"}`)],
      reason ? sentence(reason) : "Chats that use these models run on that computer; the answers come back here.",
      models.map((m) => {
        const badgeEl = choiceBadge(m.key, defaults);
        return modelName(m) + (badgeEl ? ` (${badgeEl.textContent.toLowerCase()})` : "");
      }),
      [reason ? button("Try again", async () => loadElsewhere(true)) : null], reason ? "faded" : ""));
  return section(phoneLike() ? "On your computers" : "On your other computers", h("div", { class: "set-cards" }, ...cards));
}

function ollamaSection(defaults, ctx) {
  const ollama = providersOf().filter((p) => p.kind === "ollama" && p.enabled !== false);
  const models = S.models.filter((m) => ollama.some((p) => p.id === m.provider));
  if (!models.length) return null;
  return section("Ollama on this computer",
    h("div", { class: "set-cards" }, ...models.map((m) =>
      modelCard(modelName(m), [choiceBadge(m.key, defaults)], "Kept by Ollama, a separate program installed on this computer.", [m.size_bytes ? fmtBytes(m.size_bytes) : null, "on this device"],
        [button("Built-in prompt", () => openOllamaDialog(m, ctx.redraw)),
          button("Remove", async () => {
          if (!(await ask({ title: "Remove", text: `Remove ${m.model} from Ollama? This frees its disk space.`, ok: "Remove", danger: true }))) return;
          try {
            await post("/api/models/delete", { provider: m.provider, model: m.model });
          } catch (e) {
            toast(e, true);
          }
          await reloadEverything();
          ctx.redraw();
        })], "", { model: m.key }))));
}

const presetName = (key) => (key === "starter" ? "Included with your account" : presetOf(key)?.name ?? "Other services");

function cloudSection(stored, defaults, ctx) {
  const list = providersOf().filter((p) => p.id !== "local" && p.kind !== "ollama" && !String(p.id).startsWith("pc-") && (!p.needs_secret || stored.has(p.needs_secret)));
  if (!list.length) return section("Cloud services", h("p", { class: "muted" }, "None yet."));
  const groups = new Map();
  for (const p of list) {
    const key = serviceOf(p.id, p);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(p);
  }
  const order = [...groups.keys()].sort((a, b) => (a === "starter" ? -1 : b === "starter" ? 1 : a === "custom" ? 1 : b === "custom" ? -1 : presetName(a).localeCompare(presetName(b))));
  return section("Cloud services", h("div", { class: "set-cards" }, ...order.map((key) => {
    const rows = groups.get(key).sort((a, b) => (a.label || a.id).localeCompare(b.label || b.id)).map((p) => providerRow(p, key, defaults, ctx));
    return h("div", { class: "set-card service-card", dataset: { service: key } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, presetName(key)), badge("CLOUD", "cloud"), h("span", { class: "grow" }),
        key !== "starter" && key !== "custom" ? button("Add another key", () => openProviderDialog(null, key, ctx)) : null),
      ...rows);
  })));
}

function providerRow(p, service, defaults, ctx) {
  const models = S.models.filter((m) => m.provider === p.id);
  const on = p.enabled !== false;
  const state = h("div", { class: "muted" }, on ? (models.length ? plural(models.length, "model") : "not answering") : "switched off");
  const result = h("div", { class: "test-line", role: "status" });
  const name = p.id === "starter" ? "Free starter models" : p.label || p.id;
  const toggle = h("input", { type: "checkbox", checked: on, "aria-label": `${name} on`, "data-tip": "On or off. Its models leave the menus while off." });
  toggle.onchange = async () => {
    try {
      await post("/api/providers", { id: p.id, config: providerConfig(p, { enabled: toggle.checked }), key: null });
      await reloadEverything();
      toast(toggle.checked ? "It is switched on." : "It is switched off.");
      ctx.redraw();
    } catch (e) {
      toggle.checked = !toggle.checked;
      toast(e, true);
    }
  };
  const test = async () => {
    result.textContent = "Testing…";
    try {
      const answer = await post(`/api/providers/${encodeURIComponent(p.id)}/test`, {});
      if (answer.ok) {
        const names = answer.models ?? [];
        result.replaceChildren(badge("WORKS", "ok"), ` ${plural(names.length, "model")}: ${names.slice(0, 8).join(", ")}${names.length > 8 ? "…" : ""}`);
        reloadEverything();
      } else result.replaceChildren(badge("NOT YET", "warn"), " " + friendly(answer.error));
    } catch (e) {
      result.replaceChildren(badge("NOT YET", "warn"), " " + friendly(e));
    }
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove ${name} from the app?`, ok: "Remove", danger: true }))) return;
    try {
      await api(`/api/providers/${encodeURIComponent(p.id)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    await reloadEverything();
    ctx.redraw();
  };
  const chips = h("div", { class: "chips" }, ...models.map((m) => {
    const b = choiceBadge(m.key, defaults);
    return h("span", { class: "chip" }, modelName(m), b ? h("b", {}, " " + b.textContent.toLowerCase()) : null);
  }));
  const starter = p.id === "starter";
  return h("div", { class: "provider-row", dataset: { id: p.id } },
    h("div", { class: "set-row" },
      h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, name), state),
      starter ? null : h("label", { class: "switch" }, toggle, h("span", {}, "On")),
      button("Test", test),
      starter ? null : button("Edit", () => openProviderDialog(p, service, ctx)),
      starter ? null : button("Remove", remove)),
    result, models.length ? chips : null);
}

// The config as posted: the key travels beside it, never inside.
function providerConfig(p, over = {}) {
  return {
    kind: p.kind, base_url: p.base_url ?? "", locality: p.locality ?? "cloud", secret: null, models: p.models ?? [],
    label: p.label ?? null, service: p.service ?? null, workspace_id: p.workspace_id ?? null, enabled: p.enabled !== false, ...over,
  };
}

function openProviderDialog(p, service, ctx) {
  const editing = !!p;
  let preset = editing ? presetOf(serviceOf(p.id, p)) : service ? presetOf(service) : null;
  const menu = h("select", { "aria-label": "Service" }, h("option", { value: "" }, "Choose one…"), ...PROVIDER_PRESETS.map((x) => h("option", { value: x.key, selected: preset?.key === x.key }, x.menu)));
  const name = h("input", { value: p?.label ?? preset?.name ?? "" });
  const key = h("input", { type: "password", autocomplete: "off", placeholder: editing ? "stored (leave blank to keep it)" : "paste the key" });
  const workspace = h("input", { value: p?.workspace_id ?? "" });
  const address = h("input", { value: p?.base_url ?? "", class: "mono", inputmode: "url" });
  const kind = h("select", {}, h("option", { value: "openai_compat", selected: p?.kind !== "anthropic" }, "OpenAI-compatible"), h("option", { value: "anthropic", selected: p?.kind === "anthropic" }, "Anthropic-compatible"));
  const where = h("select", {}, h("option", { value: "cloud", selected: p?.locality !== "local" }, "Their servers (cloud)"), h("option", { value: "local", selected: p?.locality === "local" }, "A computer of yours"));
  const models = h("input", { value: (p?.models ?? []).join(", "), placeholder: "Leave it empty to list them all" });
  const on = h("input", { type: "checkbox", checked: p ? p.enabled !== false : true });
  const line = h("div", { class: "test-line", role: "status" });
  const advanced = h("details", { class: "set-fold" }, h("summary", {}, "Advanced"));
  const drawAdvanced = () => {
    advanced.hidden = !(preset?.key === "anthropic" || preset?.key === "custom");
    advanced.replaceChildren(h("summary", {}, "Advanced"),
      ...(preset?.key === "anthropic" ? [field("Workspace id, if the key is organization-wide", workspace)] : []),
      ...(preset?.key === "custom" ? [field("Address", address), field("Type", kind), field("Where it runs", where), field("Models to show", models)] : []));
  };
  menu.onchange = () => {
    const before = preset;
    preset = presetOf(menu.value) ?? null;
    if (!name.value.trim() || PROVIDER_PRESETS.some((x) => x.name === name.value) || name.value === before?.name) name.value = preset?.name ?? "";
    if (preset?.key === "custom") advanced.open = true;
    drawAdvanced();
  };
  drawAdvanced();
  const config = () => {
    const custom = preset.key === "custom";
    return providerConfig(p ?? {}, {
      kind: custom ? kind.value : preset.kind,
      base_url: custom ? address.value.trim() : preset.base,
      locality: custom ? where.value : "cloud",
      models: custom ? models.value.split(",").map((s) => s.trim()).filter(Boolean) : preset.models ?? [],
      label: name.value.trim() || preset.name,
      service: preset.key,
      workspace_id: preset.key === "anthropic" ? workspace.value.trim() || null : null,
      enabled: on.checked,
    });
  };
  // A change to what is tested clears the last result, and a test still running when the person
  // changes something shows no result for what is no longer typed there.
  let tried = 0;
  const changed = () => {
    tried++;
    line.replaceChildren();
  };
  for (const el of [menu, key, workspace, address, kind, where, models]) {
    el.addEventListener("input", changed);
    el.addEventListener("change", changed);
  }
  const test = async () => {
    const ticket = ++tried;
    const show = (...parts) => ticket === tried && line.replaceChildren(...parts);
    if (!preset) return (line.textContent = "Choose a service first.");
    if (!editing && !key.value.trim()) return line.replaceChildren(badge("NOT YET", "warn"), " Enter the API key first.");
    if (preset.key === "custom" && !address.value.trim()) return (line.textContent = "Enter the service's address under Advanced first.");
    line.textContent = "Testing…";
    try {
      const answer = await post("/api/providers/test", { id: p?.id ?? "", config: config(), key: key.value.trim() || null });
      if (answer.ok) show(badge("WORKS", "ok"), ` ${plural(answer.models?.length ?? 0, "model")}${answer.models?.length ? ", for example " + answer.models.slice(0, 3).join(", ") : ""}`);
      else show(badge("NOT WORKING", "warn"), " " + friendly(answer.error));
    } catch (e) {
      show(badge("NOT WORKING", "warn"), " " + friendly(e));
    }
  };
  const title = editing ? `Edit: ${p.label || p.id}` : service ? `Add another ${presetOf(service)?.name} key` : "Add a cloud service";
  formWindow(title, [
    editing || service ? h("p", { class: "dlg-text" }, `Service: ${preset?.name ?? "Other services"}`) : field("Service", menu),
    field("Name", name, 'Any name, such as "My Claude key". Rename any time.'),
    field("API key", key, "From the service's website. Stays on this computer, readable only by you. Blank keeps the stored one."),
    advanced,
    h("label", { class: "check" }, on, " On"),
    h("div", { class: "set-inline" }, button("Test", test), line),
  ], "Save", async () => {
    if (!preset) return (toast("Choose a service first.", true), false);
    if (!editing && !key.value.trim()) return (line.textContent = "Enter the API key first.", false);
    await post("/api/providers", { id: p?.id ?? "", config: config(), key: key.value.trim() || null });
    await reloadEverything();
    toast("Your changes are saved.");
    ctx.redraw();
  }, "provider");
}

// ---------------------------------------------------------------- default models

function defaultsSelect(label, value, allowNone) {
  const me = S.node?.node?.id;
  const select = h("select", { "aria-label": label });
  if (allowNone) select.append(h("option", { value: "" }, "None"));
  else select.append(h("option", { value: "" }, "Choose…"));
  const groups = new Map();
  for (const m of S.models) {
    if (String(m.provider).startsWith("pc-")) continue;
    const at = /^@([^/]+)\//.exec(m.key ?? "");
    const group = m.provider === "starter" ? "Included with your account" : at ? `On ${computerName(at[1]) || "another computer"}` : m.locality === "local" && m.provider !== "ollama" ? `On ${S.node?.node?.name ?? "this device"}` : providersOf().find((p) => p.id === m.provider)?.label || m.provider;
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(m);
  }
  const rank = (g) => (g === "Included with your account" ? 0 : g.startsWith("On ") ? 1 : 2);
  const values = new Set();
  for (const g of [...groups.keys()].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))) {
    const og = h("optgroup", { label: g });
    for (const m of groups.get(g).sort((a, b) => modelName(a).localeCompare(modelName(b)))) {
      const v = choiceValue(m, me);
      values.add(v);
      og.append(h("option", { value: v }, modelName(m)));
    }
    select.append(og);
  }
  if (value && !values.has(value)) select.insertBefore(h("option", { value }, `${value} (not reachable now)`), select.children[allowNone ? 1 : 1]);
  select.value = value ?? "";
  return select;
}

const threeMenus = (choices) => ["First choice", "Second choice", "Third choice"].map((label, i) => defaultsSelect(label, choices?.[i] ?? "", i > 0));

async function defaultsBlock(defaults, ctx) {
  let devices = [];
  try {
    const answer = await api("/api/account/devices", { quiet: true });
    devices = (answer?.devices ?? []).filter((d) => !d.old && d.signed_in !== false);
  } catch {}
  const menus = threeMenus(defaults.all);
  const save = async () => {
    if (!menus[0].value) return toast("Pick a first choice.", true);
    try {
      await post("/api/defaults", { all: menus.map((m) => m.value) });
      await reloadEverything();
      toast("Default models saved. Every device without its own now uses them.");
      ctx.redraw();
    } catch (e) {
      toast(e, true);
    }
  };
  const skipped = (S.node?.default_skipped ?? []).map((s) => `${s.choice} comes before it, but ${s.why}`);
  const current = S.node?.default_model ? modelName(S.models.find((m) => m.key === S.node.default_model)) || S.node.default_model : "the starter model";
  const nameOf = (value) => modelName(S.models.find((m) => choiceValue(m, defaults.me) === value || m.key === value)) || value;
  return section(null,
    h("h3", { "data-tip": "New chats use the first choice. If it cannot be reached (computer off, service down), the next answers, and the reply says which. An agent or project with its own model keeps it and falls back the same way." }, "Default models"),
    h("div", { class: "defaults-all" }, h("div", {}, h("b", {}, "All my devices"), h("span", { class: "muted" }, " · every device uses these unless it has its own below")),
      h("div", { class: "defaults-menus" }, ...menus.map((m) => h("label", { class: "field" }, h("span", { class: "field-label" }, m.getAttribute("aria-label")), m))),
      button("Save default models", save, "primary sm")),
    h("p", {}, `On this device, new chats use ${current}.`, skipped.length ? " " + skipped.join("; ") + "." : ""),
    devices.length ? h("div", { class: "set-list" }, ...devices.map((d) => {
      const own = defaults.devices?.[d.node_id]?.filter(Boolean) ?? [];
      const here = d.node_id === defaults.me;
      return h("div", { class: "set-row", dataset: { device: d.node_id } },
        h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, d.name ?? d.node_id, here ? badge("THIS DEVICE", "ok") : null),
          h("div", { class: "muted" }, own.length ? `Default models of its own: ${own.map(nameOf).join(", then ")}` : "Uses the default models of all my devices")),
        button(own.length ? "Change" : "Choose for this device", () => deviceDefaults(d, own.length ? own : defaults.all, own.length > 0, ctx), "link"));
    })) : null);
}

function deviceDefaults(device, choices, hasOwn, ctx) {
  const menus = threeMenus(choices);
  const name = device.name ?? device.node_id;
  const dlg = formWindow(`Default models of ${name}`, [
    h("p", { class: "dlg-text" }, "This device uses these instead of the default models of all my devices. Its first choice answers new chats; the second and third answer when the one before cannot be reached."),
    ...menus.map((m) => h("label", { class: "field" }, h("span", { class: "field-label" }, m.getAttribute("aria-label")), m)),
    hasOwn ? button("Use the default models of all my devices", async () => {
      try {
        await post("/api/defaults", { device: device.node_id, choices: [] });
        closeDialog(dlg, "ok");
        toast(`${name} now uses the default models of all my devices.`);
        await reloadEverything();
        ctx.redraw();
      } catch (e) {
        toast(e, true);
      }
    }) : null,
  ].filter(Boolean), "Save for this device", async () => {
    if (!menus[0].value) return (toast("Pick a first choice.", true), false);
    await post("/api/defaults", { device: device.node_id, choices: menus.map((m) => m.value) });
    toast(`${name} now uses its own default models.`);
    await reloadEverything();
    ctx.redraw();
  }, "device-defaults");
}

// ---------------------------------------------------------------- comparing two models

export function openCompare() {
  const dlg = $("dlg-compare");
  const body = dlg.querySelector(".compare-body");
  const models = S.models;
  const first = Math.max(0, models.findIndex((m) => m.key === S.node?.default_model));
  const pick = (label, at) => {
    const select = h("select", { "aria-label": label }, ...models.map((m) => h("option", { value: m.key }, modelName(m))));
    if (models.length) select.value = models[at % models.length].key;
    return select;
  };
  const a = pick("Model A", first);
  const b = pick("Model B", first + 1);
  const agent = h("select", { "aria-label": "Agent" }, ...S.agents.map((x) => h("option", { value: x.slug, selected: S.agent?.slug === x.slug }, agentName(x))));
  const question = h("textarea", { rows: "2", placeholder: "Who are you, and who made you?", "aria-label": "Ask both" });
  const cols = h("div", { class: "compare-cols" });
  const run = async () => {
    if (!agent.value) return toast("Choose an agent first (the comparison runs as that agent).", true);
    if (!question.value.trim()) question.value = question.placeholder;
    const text = question.value.trim();
    cols.replaceChildren();
    await Promise.all([a.value, b.value].map((key) => askOne(key, agent.value, text, cols)));
    reloadSessions();
  };
  body.replaceChildren(
    h("div", { class: "grid2" }, h("label", { class: "field" }, h("span", { class: "field-label" }, "Model A"), a), h("label", { class: "field" }, h("span", { class: "field-label" }, "Model B"), b)),
    h("label", { class: "field" }, h("span", { class: "field-label" }, "Agent"), agent),
    h("label", { class: "field" }, h("span", { class: "field-label" }, "Ask both"), question),
    h("div", { class: "set-actions" }, button("Ask both", run, "primary sm")),
    cols);
  openDialog(dlg);
}

async function askOne(key, agent, text, cols) {
  const m = S.models.find((x) => x.key === key);
  const out = h("div", { class: "md compare-out" }, h("span", { class: "thinking" }, h("i"), h("i"), h("i")));
  cols.append(h("div", { class: "compare-col", dataset: { model: key } }, h("h4", {}, modelName(m) || key), out));
  let id = null;
  try {
    const chat = await post("/api/sessions", { agent, project: null, model: key }, { quiet: true });
    id = chat.id;
    const r = await afetch(`/api/sessions/${encodeURIComponent(id)}/send`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ text, attachments: [] }) });
    if (!r.ok) throw new Error((await r.json().catch(() => null))?.error ?? r.statusText);
    const reader = r.body.getReader();
    const frames = new FrameReader();
    const decoder = new TextDecoder();
    let said = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const ev of frames.push(decoder.decode(value, { stream: true }))) {
        if (ev.type === "text") said += ev.text ?? ev.delta ?? "";
        else if (ev.type === "error") said += `\n\n**Error:** ${friendly(ev.message ?? ev.error)}`;
        out.innerHTML = md(said);
      }
    }
    if (!said) out.textContent = "";
  } catch (e) {
    out.textContent = friendly(e);
  } finally {
    if (id) api(`/api/sessions/${encodeURIComponent(id)}?forever=1`, { method: "DELETE", quiet: true }).catch(() => {});
  }
}
