// The agent editor.

import { ABILITIES } from "../lib/identity.js";
import { $, h } from "../core/dom.js";
import { S, agentBySlug, announce } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { renderModelSelect } from "../ui/model_menu.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { readToolNames, reloadEverything } from "../core/loading.js";
import { playVoice, voiceChoices, voiceSelect } from "../ui/voice.js";

const editor = { agent: null, picture: null, groups: null, folders: null };

export async function openNewAgent() {
  let mediaOn = false;
  try {
    const media = await api("/api/media/config", { quiet: true });
    mediaOn = !!(media?.config?.image_model || media?.config?.on?.image);
  } catch {}
  const grants = ["builtin:files", "builtin:time", "builtin:browser", ...(mediaOn ? ["builtin:media"] : [])];
  fillAgentEditor(null, { name: "", role: "", tools: grants, folders: null }, "");
}

export async function openEditAgent(agent, focus) {
  let prompt = "";
  try {
    prompt = await api(`/api/agents/${encodeURIComponent(agent.slug)}/prompt`, { quiet: true });
  } catch {}
  await fillAgentEditor(agent, agent.spec || {}, typeof prompt === "string" ? prompt : "");
  if (focus === "tools") {
    const wrap = $("agent-grants-wrap");
    wrap.scrollIntoView({ block: "center" });
    wrap.animate([{ background: "hsl(var(--primary) / 0.18)" }, { background: "transparent" }], { duration: 1200 });
  }
}

async function fillAgentEditor(agent, spec, prompt) {
  const dlg = $("dlg-agent");
  const form = $("agent-form");
  form.reset();
  editor.agent = agent;
  editor.picture = null;
  dlg.querySelector(".dlg-title").textContent = agent ? "Edit agent" : "New agent";
  $("agent-save").textContent = agent ? "Save" : "Create agent";
  form.name.value = spec.name ?? "";
  form.role.value = spec.role ?? "";
  form.summary.value = spec.summary ?? "";
  form.prompt.value = prompt;
  // What the editor opened with counts as untyped: only the person's changes ask before leaving.
  for (const field of [form.name, form.role, form.summary, form.prompt]) field.defaultValue = field.value;
  form.can_write_team_memory.checked = !!spec.can_write_team_memory;
  $("agent-locality").value = spec.locality === "local" ? "local" : "";
  const pic = $("agent-pic");
  pic.replaceWith(Object.assign(avatarEl(agent, "xl"), { id: "agent-pic" }));
  renderModelSelect($("agent-model"), spec.default_model ?? "", "App default", { localOnly: spec.locality === "local" });
  for (const r of form.querySelectorAll('input[name="desktop_mode"]')) r.checked = r.value === (spec.desktop_mode ?? "");
  const directs = $("agent-directs");
  directs.innerHTML = "";
  const others = S.agents.filter((a) => a.slug !== agent?.slug);
  if (!others.length) directs.append(h("p", { class: "muted" }, "No other agents yet. Authority is set here once there are agents to direct."));
  for (const a of others)
    directs.append(h("label", { class: "check" }, h("input", { type: "checkbox", value: a.slug, checked: (spec.directs ?? []).includes(a.slug) }), agentName(a), a.spec?.role ? h("span", { class: "muted" }, ` — ${a.spec.role}`) : null));
  openDialog(dlg);
  drawVoiceRow(form, spec);
  await renderGrants(spec.tools ?? [], spec.folders);
}

// The Voice row: the agent's voice from the speaking engine's voices, and Play to hear it.
async function drawVoiceRow(form, spec) {
  let row = $("agent-voice-row");
  if (!row) {
    row = h("div", { id: "agent-voice-row", class: "field agent-voice" });
    form.querySelector(".agent-form-top").after(row);
  }
  const ticket = (row._ticket = {});
  row.replaceChildren(h("span", { class: "field-label" }, "Voice"), h("p", { class: "muted" }, "Loading the voices…"));
  const choices = await voiceChoices(spec.voice ?? "");
  if (row._ticket !== ticket) return;
  const select = voiceSelect(choices.options, spec.voice ?? "", { id: "agent-voice", "aria-label": "Voice" });
  const line = h("span", { class: "muted agent-voice-line", role: "status" });
  const play = h("button", { type: "button", class: "btn secondary sm" }, "Play");
  play.onclick = () => playVoice(play, select.value, form.name.value.trim(), line);
  const link = h("a", { href: "#", class: "go-link", onclick: (e) => (e.preventDefault(), closeDialog($("dlg-agent")), announce("open-settings", "voice")) }, "Settings › Voice");
  const note = !choices.ready
    ? h("p", { class: "muted" }, "Voices install the first time something is read aloud, or now in ", link, ".")
    : !choices.voices.length ? h("p", { class: "muted" }, "Set up voices in ", link, ".") : null;
  row.replaceChildren(...[h("label", { class: "field-label", for: "agent-voice" }, "Voice"), h("div", { class: "set-inline agent-voice-pick" }, select, play, line), note].filter(Boolean));
}

async function renderGrants(grants, folders) {
  const box = $("agent-grants");
  box.innerHTML = "";
  let groups = { builtin: [], mcp: [] };
  try {
    [groups] = await Promise.all([api("/api/tools/groups", { quiet: true }), readToolNames()]);
    groups ||= { builtin: [], mcp: [] };
  } catch {}
  const phone = S.node && /^(android|ios)$/.test(S.node.os);
  const ready = new Map((groups.builtin ?? []).map((g) => [g.group, g]));
  box.append(h("h4", {}, "Built in"));
  const built = h("div", { class: "checks" });
  for (const a of ABILITIES) {
    if (a.group === "memory") continue;
    const g = ready.get(a.group);
    let label = (phone && a.phoneName) || a.name;
    if (g && g.ready === false) label += " — " + String(g.missing || "not set up yet").toLowerCase();
    built.append(h("label", { class: "check", title: a.explain }, h("input", { type: "checkbox", name: "grant", value: "builtin:" + a.group, checked: grants.includes("builtin:" + a.group) }), label));
  }
  built.append(h("label", { class: "check", title: "Memory is on: agents keep what they learn for later chats. Tick for an agent that starts clean every time." },
    h("input", { type: "checkbox", name: "grant", value: "-builtin:memory", checked: grants.includes("-builtin:memory") }), "Turn memory off for this agent"));
  box.append(built, h("h4", {}, "Tools you added"));
  const mcp = groups.mcp ?? [];
  if (!mcp.length) box.append(h("p", { class: "muted" }, "None yet. Add one in Settings › Tools."));
  else {
    const list = h("div", { class: "checks" });
    for (const id of mcp) list.append(h("label", { class: "check" }, h("input", { type: "checkbox", name: "grant", value: "mcp:" + id, checked: grants.includes("mcp:" + id) }), S.toolNames[id] ?? id));
    box.append(list);
  }
  box.append(h("h4", {}, "Everything"), h("label", { class: "check" }, h("input", { type: "checkbox", name: "grant", value: "*", checked: grants.includes("*") }), "Everything on this computer, now and in the future"));
  editor.folders = folders;
  box.onchange = () => drawFolderRows();
  await loadSharedFolders();
  drawFolderRows();
}

async function loadSharedFolders() {
  editor.shared = [];
  try {
    editor.shared = (await api("/api/folders", { quiet: true }))?.folders ?? [];
  } catch {}
}

function tickedGrants() {
  return [...$("agent-grants").querySelectorAll('input[name="grant"]:checked')].map((b) => b.value);
}

function drawFolderRows() {
  const grants = tickedGrants();
  const files = grants.includes("builtin:files") || grants.includes("*");
  $("agent-folders-wrap").hidden = !files;
  $("agent-screen-wrap").hidden = !(grants.includes("builtin:desktop") || grants.includes("*"));
  const box = $("agent-folders");
  if (!files) return;
  const current = editor.folders;
  box.innerHTML = "";
  if (!editor.shared.length) {
    box.append(h("p", { class: "muted" }, "No folders are shared yet. Share one in Settings › Folders."));
    box.append(h("div", { class: "warn-line" }, "Files is ticked, but no folder is shared with the app yet, so this agent cannot use any files."));
    return;
  }
  const all = h("input", { type: "radio", name: "folder_mode", value: "all", checked: current == null });
  const some = h("input", { type: "radio", name: "folder_mode", value: "some", checked: current != null });
  box.append(h("label", { class: "radio" }, all, "All folders shared with the app"), h("label", { class: "radio" }, some, "Only these:"));
  const list = h("div", { class: "checks" });
  for (const f of editor.shared) list.append(h("label", { class: "check" }, h("input", { type: "checkbox", name: "folder", value: f, checked: (current ?? []).includes(f) }), f));
  box.append(list);
  const warn = h("div", { class: "warn-line" }, "Files is ticked, but no folder is chosen, so this agent cannot use any files. Tick a folder, or choose All folders shared with the app.");
  box.append(warn);
  const sync = () => {
    editor.folders = all.checked ? null : [...list.querySelectorAll("input:checked")].map((b) => b.value);
    warn.hidden = editor.folders == null || editor.folders.length > 0;
  };
  list.onchange = () => {
    some.checked = true;
    sync();
  };
  all.onchange = some.onchange = sync;
  sync();
}

export function wireAgentEditor() {
  const form = $("agent-form");
  $("dlg-agent")._where = () => "the agent editor";
  $("agent-pic-input").onchange = (e) => {
    const file = e.target.files[0];
    if (!file) return;
    editor.picture = file;
    const pic = $("agent-pic");
    pic.innerHTML = "";
    pic.append(h("img", { alt: "", src: URL.createObjectURL(file) }));
  };
  $("agent-locality").onchange = () => {
    const local = $("agent-locality").value === "local";
    const select = $("agent-model");
    let keep = select.value;
    if (local && keep && S.models.find((m) => m.key === keep)?.locality !== "local") keep = "";
    renderModelSelect(select, keep, "App default", { localOnly: local });
  };
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!form.name.value.trim()) return form.name.reportValidity();
    const agent = editor.agent;
    const old = agent?.spec ?? {};
    const grants = tickedGrants();
    const spec = {
      ...old,
      name: form.name.value.trim(),
      role: form.role.value.trim(),
      default_model: $("agent-model").value || null,
      allowed_models: old.allowed_models ?? [],
      locality: $("agent-locality").value || null,
      tools: grants,
      folders: grants.includes("builtin:files") || grants.includes("*") ? editor.folders ?? null : old.folders ?? null,
      can_write_team_memory: form.can_write_team_memory.checked,
      can_read_team_memory: true,
      voice: $("agent-voice") ? $("agent-voice").value || null : old.voice ?? null,
      directs: [...$("agent-directs").querySelectorAll("input:checked")].map((b) => b.value),
      summary: form.summary.value.trim(),
      desktop_mode: form.querySelector('input[name="desktop_mode"]:checked')?.value || null,
      office: old.office ?? null,
    };
    const prompt = form.prompt.value;
    try {
      let slug = agent?.slug;
      if (agent) {
        await api(`/api/agents/${encodeURIComponent(slug)}`, { method: "PUT", body: JSON.stringify(spec), loud: true });
        await api(`/api/agents/${encodeURIComponent(slug)}/prompt`, { method: "POST", body: prompt, headers: { "content-type": "text/plain" }, loud: true });
      } else {
        slug = (await post("/api/agents", { slug: spec.name, spec, prompt: prompt || null }, { loud: true }))?.slug;
      }
      if (editor.picture && slug)
        await api(`/api/agents/${encodeURIComponent(slug)}/avatar`, { method: "POST", body: editor.picture, headers: { "content-type": editor.picture.type }, loud: true });
      closeDialog($("dlg-agent"));
      await reloadEverything();
      toast(agent ? "Agent saved" : `${spec.name} is ready`);
      const saved = agentBySlug(slug);
      if (saved) announce("select-agent", saved);
    } catch (err) {
      toast(err, true);
    }
  });
}
