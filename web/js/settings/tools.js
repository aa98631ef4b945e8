// Settings › Tools and Skills: the built-in abilities with their state, ready-made tool servers,
// the servers the person added, the node's own tool server for other programs, and the skills.

import { ABILITIES } from "../lib/identity.js";
import { envLines, envText, mcpSnippet, shellQuote, shellWords } from "../lib/settings_words.js";
import { friendly, newId, plural } from "../lib/wording.js";
import { $, HOSTED, h, pressable, store } from "../core/dom.js";
import { S } from "../core/state.js";
import { api, expectShape, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask, closeDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName } from "../ui/pictures.js";
import { field, folderPicker, formWindow } from "./computer.js";
import { goLink, pageShown, redrawSettings, settingsPage } from "./window.js";
import { badge, button, lead, section } from "./team.js";

export const MCP_PRESETS = [
  { id: "git", label: "Git repositories", config: { kind: "stdio", command: "uvx", args: ["mcp-server-git"], env: {}, enabled: true, description: "Read, search and commit in git repositories." } },
];

const SETUP = {
  files: ["Share a folder under Folders, then tick Files for the agent.", "folders"],
  phone: ["Switch the line on under Phone with a carrier key.", "phone"],
  media: ["Download a model under Picture, video, music, or choose a cloud service there.", "media"],
  email: ["Add an account under Email.", "email"],
  time: [null, "calendar"],
  desktop: ["This computer runs without a screen, so there is nothing here for an agent to see or control. It works where the app runs on a Linux desktop (X11).", null],
  shell: [null, "team"],
  ssh: [null, "team"],
  memory: [null, "team"],
  browser: [null, "team"],
};

const quiet = async (path, fallback) => {
  try {
    return (await api(path, { quiet: true })) ?? fallback;
  } catch {
    return fallback;
  }
};

export async function renderMcpPage(pane, ctx) {
  const [servers, runtime, groups] = await Promise.all([quiet("/api/mcp", []), quiet("/api/runtime", {}), quiet("/api/tools/groups", {})]);
  const list = Array.isArray(servers) ? servers : [];
  const parts = runtime?.components ?? [];
  const blocks = [];

  const builtin = (groups.builtin ?? []).map((g) => {
    const ability = ABILITIES.find((a) => a.group === g.group);
    const [help, page] = SETUP[g.group] ?? [null, null];
    return h("div", { class: "set-card", dataset: { group: g.group } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, (ability?.name ?? g.group).replace(/\s*\(.*\)$/, "")), g.ready ? badge("READY", "ok") : badge(String(g.missing || "not set up").toUpperCase(), "warn")),
      h("p", { class: "muted" }, ability?.explain ?? ""),
      h("p", { class: "faint" }, g.ready ? "Built into the app." : help ?? "Not set up yet."),
      page && !g.ready && pageShown(page) ? h("div", { class: "set-actions" }, goLink(page)) : null);
  });
  blocks.push(section("Built in", h("p", {}, 'These come with the app. An agent uses one once it is ticked in the agent\'s editor under "What this agent may use".'), h("div", { class: "set-cards" }, ...builtin)));

  const presets = MCP_PRESETS.filter((p) => !ctx.phone || p.config.kind === "http");
  blocks.push(section("Ready to add", h("p", {}, "Tools the app knows how to set up. Press Get and the app installs what the tool needs on this computer."),
    h("div", { class: "set-cards" }, ...presets.map((p) => {
      const added = list.some((s) => s.id === p.id || (s.config?.args ?? []).at(-1) === p.config.args.at(-1));
      const box = h("div", { class: "install-box" });
      return h("div", { class: "set-card", dataset: { preset: p.id } },
        h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, p.label), added ? badge("ADDED", "ok") : badge("NOT ADDED")),
        h("p", { class: "muted" }, p.config.description),
        h("p", { class: "faint" }, p.config.kind === "stdio" ? "It runs on this computer." : "It runs on the internet."),
        added ? null : h("div", { class: "set-actions" }, button("Get", () => getPreset(p, parts, box, ctx), "primary sm")), box);
    }))));

  blocks.push(section("Tools you added",
    list.length ? h("div", { class: "set-cards" }, ...list.map((s) => serverCard(s, ctx))) : h("p", { class: "muted" }, "None yet.")));

  blocks.push(section("Add your own",
    h("p", {}, "A tool is a small program that gives agents an ability: a connection to a service, a file store, a program on this computer. The app speaks the common tool standard (MCP), so any tool written for it works here."),
    h("p", {}, "A tool comes either as a web address (a tool on the internet) or as a start command (a program on this computer, usually one line from the tool's own instructions, such as npx -y some-tool). Paste that line and the app fetches what it needs."),
    h("div", { class: "set-actions" }, button("Add a tool…", () => openMcpDialog(null, ctx), "primary sm"))));

  if (!ctx.phone) {
    const part = (id, label, what) => {
      const p = parts.find((x) => x.id === id);
      return h("div", { class: "set-row" }, h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, label), h("div", { class: "muted" }, p?.installed ? p.version || "Installed." : "installs when a tool needs it")),
        p?.installed ? badge("READY", "ok") : badge("NOT YET"), p?.installed ? null : loadButton({ req: { what }, pick: "either", label }));
    };
    blocks.push(section("What the app installed for these", h("div", { class: "set-list" }, part("node", "Node.js", "node"), part("uv", "Python runner (uv)", "uv"))));
    if (!HOSTED) blocks.push(h("details", { class: "set-fold", id: "tools-advanced", open: /connect|an app|key/.test(ctx.find ?? "") }, h("summary", {}, "Advanced"), await connectApp(ctx)));
  }
  pane.replaceChildren(...blocks);
  if (pane.querySelector("#tools-advanced[open]") && ctx.find) pane.querySelector("#connect-app").scrollIntoView({ block: "start" });
}

// The "Use a copy I have" button, offered only where the file must live.
export function loadButton(spec, text = "Use a copy I have") {
  if (S.node && /^(android|ios)$/.test(S.node.os)) return null;
  if (store.get("qlm.via")) return null;
  return button(text, async () => (await import("./downloads.js")).openLoader(spec), "secondary sm", { "data-load": "1" });
}

async function getPreset(p, parts, box, ctx) {
  const runner = p.config.command === "npx" ? ["node", "Getting Node.js for this tool"] : ["uv", "Getting the Python runner for this tool"];
  if (p.config.kind === "stdio" && !parts.find((x) => x.id === runner[0])?.installed) {
    const { installIn } = await import("./downloads.js");
    if (!(await installIn(box, "/api/runtime/install", { component: runner[0] }, runner[1]))) return;
  }
  try {
    await post("/api/mcp", { id: p.id, config: { ...p.config, label: p.label } });
    toast(`${p.label} is added. Tick it in an agent's editor to let that agent use it.`);
  } catch (e) {
    toast(e, true);
  }
  ctx.redraw();
}

function duplicateNote(args) {
  const all = (args ?? []).join(" ");
  if (all.includes("server-filesystem")) return "The built-in Files ability does the same job, needs nothing installed, reads Word, ODT and PDF, and stays inside the folders each agent may use. You can remove this one.";
  if (all.includes("mcp-server-fetch")) return "The built-in Web browsing ability does the same job and needs nothing installed. You can remove this one.";
  return null;
}

function serverCard(s, ctx) {
  const c = s.config ?? {};
  const out = h("div", { class: "test-out" });
  const test = async () => {
    out.replaceChildren(h("p", { class: "muted" }, "Connecting… (the first start of a new server can take a minute while it downloads)"));
    try {
      const tools = expectShape(await api(`/api/mcp/${encodeURIComponent(s.id)}/tools`), "tools", true);
      out.replaceChildren(h("p", {}, `${s.id}: ${plural(tools.length, "tool")}`), h("ul", { class: "tool-list" }, ...tools.map((t) => h("li", {}, h("b", {}, t.name), t.description ? " — " + String(t.description).slice(0, 90) : ""))));
    } catch (e) {
      out.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    }
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the tool "${s.id}"?`, ok: "Remove", danger: true }))) return;
    try {
      await api(`/api/mcp/${encodeURIComponent(s.id)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const note = duplicateNote(c.args);
  return h("div", { class: "set-card", dataset: { server: s.id } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, c.label || s.id), c.enabled === false ? badge("OFF") : badge("ON", "ok")),
    h("p", { class: "muted" }, c.description || c.url || "No description yet."),
    note ? h("p", { class: "warn-line" }, note) : null,
    h("p", { class: "faint" }, c.kind === "http" ? "It runs on the internet." : "It runs on this computer."),
    h("div", { class: "set-actions" }, button("Test", test), button("Edit", () => openMcpDialog(s, ctx)), button("Remove", remove)),
    out);
}

export function openMcpDialog(s, ctx) {
  const c = s?.config ?? {};
  const phone = ctx?.phone;
  const f = {
    name: h("input", { value: c.label ?? s?.id ?? "", required: true }),
    kind: h("select", {}, h("option", { value: "http", selected: c.kind === "http" }, "On the internet (web address)"), phone ? null : h("option", { value: "stdio", selected: c.kind !== "http" }, "A program on this computer")),
    description: h("input", { value: c.description ?? "" }),
    url: h("input", { value: c.url ?? "", class: "mono", inputmode: "url" }),
    token: h("input", { type: "password", autocomplete: "off" }),
    command: h("input", { value: c.command ?? "", class: "mono" }),
    args: h("textarea", { rows: "3", class: "mono" }, (c.args ?? []).join("\n")),
    env: h("textarea", { rows: "2", class: "mono" }, envText(c.env)),
    on: h("input", { type: "checkbox", checked: c.enabled !== false }),
  };
  if (!s) f.kind.value = phone ? "http" : "stdio";
  const http = h("div", {}, field("Web address", f.url), field("Access token, if it needs one", f.token, "Stored on this computer, readable only by you. Blank keeps the current one."));
  const runs = h("p", { class: "runs-line mono", "aria-live": "polite" });
  const stdio = h("div", {}, h("h4", {}, "Program details"), field("Command", f.command), field("Arguments (one per line)", f.args), field("Environment (KEY=value per line)", f.env, "Settings the program reads at start. secret:NAME pulls a stored key."), runs);
  const show = () => ((http.hidden = f.kind.value !== "http"), (stdio.hidden = f.kind.value === "http"));
  f.kind.onchange = show;
  show();
  // The command known to be one program as it stands (the saved one, or what a split left): only
  // what the person types or pastes over it is split.
  let program = (c.command ?? "").trim();
  const typed = () => f.command.value.trim() !== program;
  // A whole pasted line goes into the program, its arguments and its settings, shown before saving.
  const split = () => {
    if (!typed()) return {};
    const cut = shellWords(f.command.value);
    if (cut.error) return cut;
    program = cut.words[0] ?? "";
    f.command.value = program;
    f.args.value = [...cut.words.slice(1), ...f.args.value.split("\n").filter((x) => x.trim())].join("\n");
    f.env.value = envText({ ...envLines(f.env.value), ...cut.env });
    return cut;
  };
  const drawRuns = () => {
    const cut = typed() ? shellWords(f.command.value) : { words: [f.command.value.trim()] };
    const args = f.args.value.split("\n").map((x) => x.trim()).filter(Boolean);
    runs.classList.toggle("set-error", !!cut.error);
    runs.textContent = cut.error ?? (f.command.value.trim() ? `Starts: ${[...cut.words, ...args].map(shellQuote).join(" ")}` : "");
  };
  f.command.addEventListener("paste", () => setTimeout(() => (split(), drawRuns()), 0));
  f.command.addEventListener("change", () => (split(), drawRuns()));
  for (const el of [f.command, f.args]) el.addEventListener("input", drawRuns);
  drawRuns();
  formWindow(s ? `Edit tool: ${c.label || s.id}` : "Add a tool", [
    h("p", { class: "dlg-text" }, "Paste the tool's web address, or the start command from its instructions. Anything the program needs on this computer, the app installs for it."),
    field("Name", f.name, "Any name. Rename any time."), field("Where it runs", f.kind), field("What it gives the agent", f.description), http, stdio,
    h("label", { class: "check" }, f.on, " On"),
  ], "Save", async () => {
    const label = f.name.value.trim();
    if (!label) return (f.name.reportValidity(), false);
    const id = s?.id ?? newId(label);
    const isHttp = f.kind.value === "http";
    if (!isHttp && split().error) return (drawRuns(), f.command.focus(), false);
    let auth = null;
    if (isHttp) {
      // A typed token goes to the node, which keeps it as a stored key and saves only its name.
      const token = f.token.value.trim();
      if (token) auth = token;
      else {
        const current = (await api("/api/mcp").catch(() => []))?.find?.((x) => x.id === id);
        auth = current?.config?.auth ?? null;
      }
    }
    await post("/api/mcp", { id, config: {
      kind: f.kind.value, label: label || null, description: f.description.value.trim(),
      url: isHttp ? f.url.value.trim() : null, auth,
      command: isHttp ? null : f.command.value.trim(), args: isHttp ? [] : f.args.value.split("\n").map((x) => x.trim()).filter(Boolean),
      env: envLines(f.env.value), enabled: f.on.checked,
    } });
    toast("The tool is saved.");
    redrawSettings();
  }, "mcp");
}

// The node keeps a key under a slug of the app's name; this page remembers the names it gave.
const KEY_NAMES = "qlm.keynames";
const keyNames = () => {
  try {
    return JSON.parse(store.get(KEY_NAMES, "{}")) ?? {};
  } catch {
    return {};
  }
};
const keyName = (label) => (Object.hasOwn(keyNames(), label) ? keyNames()[label] : label);

async function connectApp(ctx) {
  const [keys, addresses] = await Promise.all([quiet("/api/auth/keys", []), quiet("/api/sync/status", {}).then((x) => x?.self_addresses ?? [])]);
  const port = S.node?.port || location.port || 7788;
  const here = `http://127.0.0.1:${port}/mcp`;
  const name = h("input", { placeholder: "The app's name, for example Code editor", "aria-label": "The app's name" });
  const need = h("p", { class: "set-error", role: "alert", hidden: true }, "Name the app first.");
  name.addEventListener("input", () => (need.hidden = true));
  const shown = h("div", { class: "set-shown" });
  const listed = h("div", { class: "keys-listed" });
  const drawKeys = (all) => {
    const apps = (Array.isArray(all) ? all : []).filter((k) => k.label !== "account");
    listed.replaceChildren(apps.length
      ? h("div", { class: "set-list" }, ...apps.map((k) => h("div", { class: "set-row", dataset: { label: k.label } }, h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, keyName(k.label)), h("div", { class: "muted mono" }, k.hint ?? "")), button("Cut off", () => cut(k)))))
      : h("p", { class: "muted" }, "None yet."));
  };
  const make = async () => {
    const label = name.value.trim();
    if (!label) {
      need.hidden = false;
      return name.focus();
    }
    try {
      const answer = await post("/api/auth/keys", { label });
      if (answer?.label) store.set(KEY_NAMES, JSON.stringify({ ...keyNames(), [answer.label]: label }));
      name.value = name.defaultValue = "";
      // Read before anything is drawn, so that the key is listed in the same step as it is shown.
      const all = await quiet("/api/auth/keys", []);
      const snippet = h("pre", { class: "show-box mono snippet" }, mcpSnippet(here, answer.key));
      shown.replaceChildren(h("p", {}, `The key for ${label}, shown once. Most programs take the address and the key in a settings file like this one:`), snippet,
        button("Copy", async () => {
          try {
            await navigator.clipboard.writeText(snippet.textContent);
            toast("The text is copied.");
          } catch {
            toast("Select the text and copy it.");
          }
        }));
      drawKeys(all);
    } catch (e) {
      toast(e, true);
    }
  };
  const cut = async (k) => {
    if (!(await ask({ title: "Cut off", text: `Cut off ${keyName(k.label)}? Its key stops working at once.`, ok: "Cut off", danger: true }))) return;
    try {
      await api(`/api/auth/keys/${encodeURIComponent(k.label)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  drawKeys(keys);
  name.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), make()));
  return h("div", { class: "connect-app", id: "connect-app" },
    h("h3", {}, "Connect an app to your agents"),
    h("p", {}, "Other programs can use your agents as tools: a code editor, a script, another assistant. Each program gets its own key, so one can be cut off without touching the others. The program then sees your agents, can ask one a question, and can read chats."),
    h("dl", { class: "set-facts" },
      h("div", { class: "set-fact" }, h("dt", {}, "Address on this computer"), h("dd", { class: "mono selectable" }, here)),
      addresses.length ? h("div", { class: "set-fact" }, h("dt", {}, "From the same network"), h("dd", { class: "mono selectable" }, ...addresses.map((a) => h("div", {}, a.replace(/\/$/, "") + "/mcp")))) : null),
    h("h4", {}, "Apps with a key"),
    listed,
    h("div", { class: "set-inline" }, name, button("Make a key", make, "primary sm")),
    need,
    shown);
}

// ---------------------------------------------------------------- skills

export async function renderSkillsPage(pane, ctx) {
  const skills = expectShape(await api("/api/skills"), "/api/skills", true);
  const browser = h("div", { class: "set-picker" });
  const canLoad = !(S.node && /^(android|ios)$/.test(S.node.os)) && !store.get("qlm.via");
  const importFolder = () => {
    browser.replaceChildren(h("p", {}, 'Find the folder that holds the skill (it has a SKILL.md inside), or a folder of such folders, then press "Share this folder" to copy it in.'), h("div"));
    folderPicker(browser.lastChild, "", async (path) => {
      try {
        const answer = await post("/api/skills/import", { path });
        const names = answer?.names ?? [];
        toast(names.length === 1 ? `The skill "${names[0]}" is here now.` : `${plural(names.length, "skill")} are here now.`);
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    });
  };
  const cards = skills.map((s) => {
    const users = (s.agents ?? []).map((slug) => agentName(S.agents.find((a) => a.slug === slug) ?? { slug }));
    return pressable(h("div", { class: "set-card skill-card", dataset: { skill: s.name } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, s.name), h("span", { class: "grow" }), button("Edit", (e) => (e.stopPropagation(), editSkill(s)))),
      h("p", { class: "muted" }, s.description || "No description yet."),
      h("p", { class: "faint" }, users.length ? `Used by ${users.join(", ")}.` : "No agent uses it yet.")), () => editSkill(s));
  });
  pane.replaceChildren(
    lead("A skill is a procedure an agent follows when it applies: the steps for a report, a check or a routine job. Write one here, or turn a finished chat into one from the chat's menu."),
    h("div", { class: "set-actions" }, button("New skill", () => editSkill(null), "primary sm"), canLoad ? button("Import a skill folder", importFolder) : null),
    browser,
    cards.length ? h("div", { class: "set-cards" }, ...cards) : h("p", { class: "muted" }, "No skills yet."),
    h("details", { class: "set-fold" }, h("summary", {}, "Where skills live"),
      h("p", {}, `Each skill is a folder holding a SKILL.md file, in the app's skills folder (${(S.node?.data_dir ?? "the app's folder") + "/skills"}). A skill folder copied in there appears on this page, and "Import a skill folder" copies one in.`)),
  );
}

const grantsAll = (a) => (a.spec?.tools ?? []).some((t) => t === "*" || t === "skill:*");

export async function editSkill(s) {
  let skill = { name: "", description: "", body: "" };
  if (s) {
    try {
      skill = expectShape(await api(`/api/skills/${encodeURIComponent(s.name)}`), "skill");
    } catch (e) {
      return toast(e, true);
    }
  }
  const f = {
    name: h("input", { value: skill.name ?? "", maxlength: "80", required: true }),
    description: h("input", { value: skill.description ?? "", maxlength: "240" }),
    body: h("textarea", { rows: "8", placeholder: "1. Read the notes in the shared folder.\n2. Write a short summary.\n3. Save it as summary.md." }, skill.body ?? ""),
  };
  const boxes = S.agents.map((a) => {
    const all = grantsAll(a);
    const box = h("input", { type: "checkbox", value: a.slug, checked: all || !s || (s.agents ?? []).includes(a.slug), disabled: all });
    return h("label", { class: "check", "data-tip": all ? "This agent may use everything, so it has every skill." : null }, box, " ", agentName(a), all ? " (may use everything)" : "");
  });
  const fields = [
    field("Name", f.name), field("What it is for, in one line", f.description, "Agents read this to decide when to use the skill: say when it applies."), field("The steps to follow", f.body),
    h("div", { class: "form-section" }, h("h3", {}, "Agents that may use it"), boxes.length ? h("div", { class: "checks" }, ...boxes) : h("p", { class: "muted" }, "No agents yet.")),
  ];
  if (s)
    fields.push(h("div", { class: "set-actions" }, button("Delete", async () => {
      if (!(await ask({ title: "Delete", text: `Delete the skill "${s.name}"? Recently deleted brings it back for 30 days.`, ok: "Delete", danger: true }))) return;
      try {
        const answer = await api(`/api/skills/${encodeURIComponent(s.name)}`, { method: "DELETE" });
        closeDialog($("dlg-set-form"), "ok");
        toast(`${answer?.summary ?? "The skill is deleted."} Recently deleted brings it back for 30 days.`);
      } catch (e) {
        toast(e, true);
      }
      if (settingsPage() === "skills") redrawSettings();
    }, "danger sm")));
  formWindow(s ? `Edit: ${s.name}` : "New skill", fields, "Save", async () => {
    if (!f.name.value.trim()) return (f.name.reportValidity(), false);
    const agents = [...$("dlg-set-form").querySelectorAll(".checks input:checked:not(:disabled)")].map((b) => b.value);
    await post("/api/skills", { original: s?.name ?? null, name: f.name.value.trim(), description: f.description.value.trim(), body: f.body.value, agents });
    await reloadEverything();
    toast(s ? "The skill is saved." : "The skill is made.");
    if (settingsPage() === "skills") redrawSettings();
  }, "skill");
}

// "Save this chat as a skill…" of the chat menu: the agent turns the chat into a procedure.
export function saveChatAsSkill(session) {
  const name = h("input", { required: true, maxlength: "80" });
  const mine = h("input", { type: "radio", name: "skill-who", value: "agent", checked: true });
  const every = h("input", { type: "radio", name: "skill-who", value: "all" });
  const notes = h("textarea", { rows: "3" });
  formWindow("Save this chat as a skill", [
    h("p", { class: "dlg-text" }, "The agent turns what was done here into a reusable procedure with the inputs as blanks, so next time it asks for the values and runs the steps."),
    field("Skill name", name),
    h("div", { class: "field" }, h("span", { class: "field-label" }, "Who can use it"), h("label", { class: "radio" }, mine, " This agent only"), h("label", { class: "radio" }, every, " Every agent (shared)")),
    field("Notes for the agent (optional)", notes),
  ], "Create skill", async () => {
    if (!name.value.trim()) return (name.reportValidity(), false);
    toast("Turning this chat into a skill…");
    const answer = await post(`/api/sessions/${encodeURIComponent(session.id)}/skill`, { name: name.value.trim(), shared: every.checked, notes: notes.value.trim() || null });
    await reloadEverything();
    toast(`The skill ${answer?.name ?? name.value.trim()} is saved${every.checked ? " for every agent" : " for this agent"}.`);
  }, "chat-skill");
}
