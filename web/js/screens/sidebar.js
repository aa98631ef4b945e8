// The sidebar: the agent switch, projects, the chat list, and the chat's header. Each part draws
// from the slices app.js subscribes it to; choosing sets them.

import { APP } from "../lib/identity.js";
import { modelKeyOf, titleParts } from "../lib/chat_words.js";
import { plural } from "../lib/wording.js";
import { otherMembers, personName } from "../lib/people_words.js";
import { $, h, icon, iconButton, pressable, store } from "../core/dom.js";
import { S, agentBySlug, announce, chatHomeElsewhere, set, setMany } from "../core/state.js";
import { api, post, via } from "../core/requests.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { closePhoneSidebar } from "../ui/frame.js";
import { redrawKeepingFocus } from "../ui/focus.js";
import { drawLocalityBadge, openPicker, renderModelSelect } from "../ui/model_menu.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { agentProjects, reloadSessions } from "../core/loading.js";
import { setHash } from "../core/router.js";

export function renderAgentSwitch() {
  const a = S.agent;
  const holder = $("as-avatar");
  holder.innerHTML = "";
  holder.append(avatarEl(a));
  $("as-name").textContent = a ? agentName(a) : "Choose an agent";
  $("as-sub").textContent = a ? (S.project ? `Project · ${S.project.spec?.name ?? S.project.slug}` : a.spec?.role || "Agent") : "Who are you working with?";
}

export function toggleAgentMenu(open) {
  const menu = $("agent-menu");
  const show = open ?? menu.hidden;
  $("agent-switch").setAttribute("aria-expanded", String(show));
  if (!show) {
    menu.hidden = true;
    return;
  }
  menu.innerHTML = "";
  // Each agent's row holds three items side by side: the agent, its Edit and its own window, each
  // one an item the arrows reach (a control inside an item is out of the keyboard's reach).
  for (const a of S.agents) {
    const name = agentName(a);
    const item = (icon_, label, act) => {
      const b = iconButton(icon_, label, () => (toggleAgentMenu(false), act()), "icon-btn sm menu-side");
      b.setAttribute("role", "menuitem");
      return b;
    };
    menu.append(h("div", { class: "menu-row" + (S.agent?.slug === a.slug ? " current" : ""), role: "none", dataset: { slug: a.slug } },
      h("button", { type: "button", class: "menu-item", role: "menuitem", ...(S.agent?.slug === a.slug ? { "aria-current": "true" } : {}), onclick: () => (toggleAgentMenu(false), selectAgent(a)) },
        avatarEl(a, "sm"),
        h("span", { class: "mi-text" }, h("span", {}, name), h("span", { class: "mi-sub" }, a.spec?.role || ""))),
      item("pencil", `Edit ${name}`, () => announce("edit-agent", a)),
      item("popout", `Open ${name} in a window of its own`, () => announce("pop-out-agent", a))));
  }
  if (S.agents.length) menu.append(h("div", { class: "menu-sep" }));
  menu.append(
    h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: () => (toggleAgentMenu(false), announce("new-agent")) }, icon("plus"), h("span", { class: "mi-text" }, "New agent")),
    h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: chooseHome },
      icon("grid"), h("span", { class: "mi-text" }, h("span", {}, "Agents page"), h("span", { class: "mi-sub" }, "Every agent, with its projects"))),
  );
  menu.hidden = false;
}

let selecting = 0;

// How many times an agent or the Agents page was chosen.
export const choicesMade = () => selecting;

// An agent still opening stays closed: the Agents page was chosen after it.
function chooseHome() {
  ++selecting;
  toggleAgentMenu(false);
  setMany({ agent: null, project: null });
  setHash("#/");
  announce("show-home");
  closePhoneSidebar();
}

export async function selectAgent(agent, fromRoute) {
  const token = ++selecting;
  store.set("qlm.agent", agent.slug);
  if (!fromRoute) setHash(`#/a/${encodeURIComponent(agent.slug)}`);
  const reread = S.agent?.slug !== agent.slug || !S.projects.length;
  const projects = reread ? await agentProjects(agent.slug, false).catch(() => []) : S.projects;
  // The agent chosen last is the one that opens.
  if (token !== selecting) return;
  setMany({ agent, project: null, session: null, pendingModel: null, projects });
  announce("open-empty-chat");
  closePhoneSidebar();
}

// The route to an agent, and to one of its projects.
export async function openAgentRoute([slug, project]) {
  const a = agentBySlug(slug);
  if (!a) return;
  await selectAgent(a, true);
  if (project) {
    const p = S.projects.find((x) => x.slug === project);
    if (p) selectProject(p, true);
  }
}

export function selectProject(project, fromRoute) {
  setMany({ project, session: null });
  if (!fromRoute) setHash(project ? `#/a/${encodeURIComponent(S.agent.slug)}/p/${encodeURIComponent(project.slug)}` : `#/a/${encodeURIComponent(S.agent.slug)}`);
  announce("open-empty-chat");
  closePhoneSidebar();
}

// The lists below are drawn again on every change of what they show; the keyboard keeps its row.
export function renderProjectList() {
  const list = $("project-list");
  redrawKeepingFocus(list, () => drawProjectList(list));
}

function drawProjectList(list) {
  const group = $("grp-projects");
  const live = S.projects.filter((p) => !p.spec?.archived);
  // An archived or gone project is left; the list is drawn again for that.
  if (S.agent && S.project && !live.some((p) => p.slug === S.project.slug)) return set("project", null);
  group.hidden = !S.agent;
  list.innerHTML = "";
  if (!S.agent) return;
  if (!live.length) {
    group.hidden = true;
    return;
  }
  const all = h("div", { class: "sb-row" + (S.project ? "" : " active"), title: "Every chat with this agent. Pick a project to narrow it." }, icon("chat"), h("span", { class: "row-title" }, "All chats"));
  pressable(all, () => selectProject(null));
  list.append(all);
  for (const p of live) {
    const row = h("div", { class: "sb-row" + (S.project?.slug === p.slug ? " active" : ""), dataset: { slug: p.slug } }, icon("folder"), h("span", { class: "row-title" }, p.spec?.name ?? p.slug));
    if (p.file_count) row.append(h("span", { class: "row-meta" }, plural(p.file_count, "file")));
    pressable(row, () => selectProject(p));
    list.append(row);
  }
}

// ---------------------------------------------------------------- chat list and header

function visibleChats() {
  if (!S.agent) return [];
  return S.sessions.filter((s) => s.agent === S.agent.slug && !s.shared && (!S.project || s.project === S.project.slug));
}

export function renderChatList() {
  const list = $("chat-list");
  redrawKeepingFocus(list, () => drawChatList(list));
}

function drawChatList(list) {
  list.innerHTML = "";
  const chats = visibleChats();
  if (!S.agent) {
    list.append(h("div", { class: "empty-box" }, "Choose an agent to see its chats."));
    return;
  }
  if (!chats.length) {
    list.append(h("div", { class: "empty-box" }, "No chats yet. Start one below."));
    return;
  }
  for (const s of chats) {
    const row = h("div", { class: "sb-row" + (S.session?.id === s.id ? " active" : ""), dataset: { id: s.id } }, icon("chat"), chatTitle(s.title || "New chat"));
    if (s.home_name && s.home_online === false) row.append(h("span", { class: "dot away", title: `On ${s.home_name}, which is off. Readable; answers when it is back` }));
    const rename = iconButton("pencil", "Rename chat", (e) => (e.stopPropagation(), renameChat(s)), "icon-btn sm row-act");
    const del = iconButton("x", "Delete chat", (e) => (e.stopPropagation(), deleteChat(s)), "icon-btn sm row-act del");
    row.append(rename, del);
    pressable(row, () => announce("open-chat", { session: s }));
    row.ondblclick = () => renameChat(s);
    list.append(row);
  }
}

function chatTitle(title) {
  const [head, date, time] = titleParts(title);
  if (!time) return h("span", { class: "row-title" }, title);
  return h("span", { class: "row-title split", title }, h("span", { class: "rt-head" }, head), h("span", { class: "rt-date" }, date), h("span", { class: "rt-time" }, time));
}

export async function renameChat(s) {
  const title = await ask({ title: "Rename chat", label: "Name", value: s.title || "", ok: "Rename" });
  if (title == null || !title.trim()) return;
  try {
    await post(`/api/sessions/${encodeURIComponent(s.id)}/title`, { title: title.trim() });
    const renamed = (x) => (x?.id === s.id ? { ...x, title: title.trim() } : x);
    setMany({ sessions: S.sessions.map(renamed), session: renamed(S.session) });
    reloadSessions();
  } catch (e) {
    toast(e, true);
  }
}

export async function deleteChat(s) {
  const sure = await ask({ title: "Are you sure?", text: `Delete "${s.title || "New chat"}"? It stays in Recently deleted for 30 days.`, ok: "Delete", danger: true });
  if (!sure) return;
  try {
    await api(`/api/sessions/${encodeURIComponent(s.id)}`, { method: "DELETE" });
    const wasOpen = S.session?.id === s.id;
    await reloadSessions();
    if (wasOpen) {
      set("session", null);
      if (S.agent) setHash(`#/a/${encodeURIComponent(S.agent.slug)}`);
      else setHash("#/");
      S.agent ? announce("open-empty-chat") : announce("show-home");
    }
    toast("Chat deleted. Settings › Recently deleted brings it back.");
  } catch (e) {
    toast(e, true);
  }
}

// The model key the header shows: the chat's, else the pending choice, the project's, the
// agent's or the node's default.
function headModelKey() {
  if (S.session) return modelKeyOf(S.session);
  const p = S.pendingModel;
  if (p && p.agent === S.agent?.slug && p.project === (S.project?.slug ?? null)) return p.key;
  return S.project?.spec?.default_model || S.agent?.spec?.default_model || S.node?.default_model || "";
}

export function renderHead() {
  // A shared chat draws its own header.
  if (S.shared) return;
  const title = $("head-title");
  const titleText = $("head-title-text");
  const sub = $("head-sub");
  const dot = $("head-dot");
  const headModel = $("head-model");
  dot.hidden = true;
  title.classList.remove("clickable");
  title.onclick = null;
  delete title.dataset.tip;
  if (!S.agent) {
    titleText.textContent = APP.name;
    sub.textContent = S.node?.node?.name ?? "";
    headModel.hidden = true;
    $("people-row").hidden = true;
    return;
  }
  const s = S.session;
  titleText.textContent = s?.title || S.project?.spec?.name || agentName(S.agent);
  if (s?.home_name) {
    dot.hidden = false;
    dot.className = "dot" + (s.home_online === false ? " away" : "");
    dot.dataset.tip = s.home_online === false ? `Lives on ${s.home_name}, which is off. Readable; answers when it is back.` : `Runs on ${s.home_name}, which is on.`;
  }
  if (s) {
    title.classList.add("clickable");
    title.dataset.tip = "Rename chat";
    title.onclick = () => renameChat(s);
    sub.textContent = agentName(S.agent) + (s.project ? ` · ${S.projects.find((p) => p.slug === s.project)?.spec?.name ?? s.project}` : "");
  } else sub.textContent = S.agent.spec?.role || "";
  headModel.hidden = !S.models.length;
  if (S.models.length) {
    let key = headModelKey();
    const home = s ? (chatHomeElsewhere(s) ? s.home : null) : S.agent.spec?.home && S.agent.spec.home !== S.node?.node?.id ? S.agent.spec.home : null;
    if (key && home && !S.models.some((m) => m.key === key) && S.models.some((m) => m.key === `@${home}/${key}`)) key = `@${home}/${key}`;
    const select = $("model-select");
    if (openPicker?.select !== select) renderModelSelect(select, key, key ? null : "Choose a model", { localOnly: S.agent.spec?.locality === "local" });
    drawLocalityBadge(key);
  }
}

// ---------------------------------------------------------------- shared chats

// The shared chats, read again after a sign-in, a chat-list reload and people actions; none when
// signed out, looking at another computer, or when the list cannot be read.
let sharedToken = 0;
export async function reloadShared() {
  const token = ++sharedToken;
  let chats = [];
  if (S.account?.signed_in && !via()) {
    try {
      const answer = await api("/api/shared", { quiet: true });
      if (Array.isArray(answer)) chats = answer;
    } catch {}
  }
  if (token === sharedToken) set("sharedChats", chats);
}

function sharedGroup() {
  let group = $("grp-shared");
  if (!group) {
    group = h("section", { class: "sb-group", id: "grp-shared", hidden: true },
      h("div", { class: "sb-group-head" }, h("span", {}, "Shared with people")),
      h("div", { id: "shared-list", class: "sb-list" }));
    $("grp-chats").after(group);
  }
  return group;
}

export function renderSharedList() {
  const group = sharedGroup();
  const list = $("shared-list");
  redrawKeepingFocus(list, () => drawSharedList(group, list));
}

function drawSharedList(group, list) {
  list.innerHTML = "";
  group.hidden = !S.sharedChats.length;
  for (const chat of S.sharedChats) {
    const names = otherMembers(chat).map(personName).join(", ");
    const row = h("div", { class: "sb-row" + (S.shared?.id === chat.id ? " active" : ""), dataset: { id: chat.id, tip: `With ${names || "no one else now"}` } },
      icon("people"), h("span", { class: "row-title" }, chat.title || "Shared chat"));
    pressable(row, () => announce("open-shared", chat));
    list.append(row);
  }
}
