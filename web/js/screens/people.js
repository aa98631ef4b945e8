// People in the chat, moving a chat, and the chat menu.

import { esc, plural } from "../lib/wording.js";
import { personName } from "../lib/people_words.js";
import { $, h, icon, isPhone, narrow } from "../core/dom.js";
import { S, agentBySlug, announce, set } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { closeDialog, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName, avatarEl } from "../ui/pictures.js";
import { agentProjects, reloadSessions } from "../core/loading.js";

// The agents taking part in the open chat, read after the chat opens.
export async function readParticipants() {
  const s = S.session;
  if (!s) return;
  try {
    const answer = await api(`/api/sessions/${encodeURIComponent(s.id)}/participants`, { quiet: true });
    if (S.session?.id === s.id) set("participants", answer?.agents ?? []);
  } catch {}
}

// The row of the agents in the open chat; drawn from the agent, the chat and its participants.
export function renderPeople() {
  // A shared chat draws its own people and picker.
  if (S.shared) return;
  const row = $("people-row");
  row.innerHTML = "";
  if (!S.agent || !S.session) {
    row.hidden = true;
    drawAddressing();
    return;
  }
  const own = S.agent;
  row.append(h("span", { "data-tip": `${agentName(own)} — this chat's own agent` }, avatarEl(own, "xs")));
  for (const slug of S.participants) {
    const a = agentBySlug(slug);
    if (!a) continue;
    const chip = h("span", { class: "chip-btn", "data-tip": agentName(a) + (a.spec?.role ? ` — ${a.spec.role}` : "") }, avatarEl(a, "xs"), agentName(a));
    const x = h("button", { type: "button", class: "icon-btn sm", "aria-label": `Take ${agentName(a)} out. What it said stays.`, title: `Take ${agentName(a)} out. What it said stays.` }, "×");
    x.onclick = async () => {
      try {
        const rest = S.participants.filter((p) => p !== slug);
        await post(`/api/sessions/${encodeURIComponent(S.session.id)}/participants`, { agents: rest });
        set("participants", rest);
        toast(`${agentName(a)} has left this chat. Everything ${agentName(a)} said stays.`);
      } catch (e) {
        toast(e, true);
      }
    };
    chip.append(x);
    row.append(chip);
  }
  const alone = S.participants.length === 0;
  const who = h("button", { type: "button", class: "chip-btn" }, icon("people"), h("span", { class: "long" }, alone ? "Add agents or people" : "Who is here"), h("span", { class: "short" }, alone ? "Add" : "Who"));
  if (S.agents.length < 2) who.dataset.tip = "Make another agent in Settings › Agents first.";
  who.onclick = openWhoIsHere;
  row.append(who);
  row.hidden = false;
  drawAddressing();
}

async function openWhoIsHere() {
  const s = S.session;
  if (!s || !S.agent) return;
  let people = [];
  if (S.account?.signed_in)
    try {
      const answer = await api("/api/people", { quiet: true });
      people = (Array.isArray(answer?.people) ? answer.people : []).filter((p) => p.state === "accepted");
    } catch {}
  if (S.session?.id !== s.id) return;
  const others = S.agents.filter((a) => a.slug !== S.agent.slug && !a.spec?.archived);
  let html = "<h3 class=\"sec-head\">Agents</h3><p class=\"muted\">Each agent reads the whole chat, answers as itself, and keeps its own memory. The picker beside Send says who answers next.</p>";
  if (!others.length) html += "<p>There is no other agent yet. Make one under Settings › Agents.</p>";
  else
    html += `<div class="checks">${others
      .map((a) => `<label class="check"><input type="checkbox" name="agent" value="${esc(a.slug)}"${S.participants.includes(a.slug) ? " checked" : ""}> ${esc(agentName(a))}${a.spec?.role ? ` <span class="muted">— ${esc(a.spec.role)}</span>` : ""}</label>`)
      .join("")}</div>`;
  html += `<h3 class="sec-head">People</h3>`;
  if (!S.account?.signed_in) html += `<p class="muted">Sign in to add people.</p>`;
  else if (!people.length) html += `<p class="muted">No people yet. Invite someone on the Agents page, under People.</p>`;
  else
    html +=
      `<div class="checks">${people
        .map((p) =>
          p.verified
            ? `<label class="check"><input type="checkbox" name="person" value="${esc(p.account)}"> ${esc(personName(p))}${p.handle ? ` <span class="muted">@${esc(p.handle)}</span>` : ""}</label>`
            : `<div class="check who-unverified"><span>${esc(personName(p))}</span> <button type="button" class="btn link sm" data-verify="${esc(p.account)}">Verify first</button></div>`,
        )
        .join("")}</div>` + `<label class="check"><input type="checkbox" name="history" checked> Let them read what was said before</label>`;
  infoWindow("Who is in this chat", html, (body) => {
    for (const b of body.querySelectorAll("[data-verify]")) b.onclick = () => announce("verify-person", { account: b.dataset.verify, after: openWhoIsHere });
  }, [
    {
      label: "Save",
      primary: true,
      onClick: async (body) => {
        const agents = [...body.querySelectorAll('input[name="agent"]:checked')].map((b) => b.value);
        const ticked = [...body.querySelectorAll('input[name="person"]:checked')].map((b) => b.value);
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/participants`, { agents });
          set("participants", agents);
          if (ticked.length) {
            const history = !!body.querySelector('input[name="history"]')?.checked;
            const made = await post("/api/shared/from-session", { session: s.id, people: ticked, history });
            closeDialog($("dlg-info"));
            await reloadSessions().catch(() => {});
            await Promise.all(announce("shared-changed"));
            const chat = S.sharedChats.find((c) => c.id === made?.id);
            if (chat) announce("open-shared", chat);
            toast("This chat is now shared. Only its members can read it.");
            return;
          }
          closeDialog($("dlg-info"));
          toast(agents.length ? `${plural(agents.length + 1, "agent")} are in this chat.` : "Only this chat's own agent is in it now.");
        } catch (e) {
          toast(e, true);
        }
      },
    },
  ]);
}

// Moves the open chat to a project (of any agent) or hands it to another agent.
async function moveChat(hand) {
  const s = S.session;
  if (!s) return;
  const agents = S.agents.filter((a) => !a.spec?.archived);
  const projects = new Map();
  if (!hand)
    await Promise.all(
      agents.map(async (a) => {
        try {
          projects.set(a.slug, (await agentProjects(a.slug)).filter((p) => !p.spec?.archived));
        } catch {
          projects.set(a.slug, []);
        }
      }),
    );
  const title = `"${s.title || "New chat"}"`;
  const rows = [];
  const row = (agent, project, label, sub) => {
    const here = s.agent === agent.slug && (hand || (s.project ?? null) === (project?.slug ?? null));
    rows.push({ agent, project, label });
    return `<button type="button" class="menu-item" data-row="${rows.length - 1}"${here ? " disabled" : ""}><span class="mi-text"><span>${esc(label)}</span>${sub ? `<span class="mi-sub">${esc(sub)}</span>` : ""}</span>${here ? '<span class="badge choice">HERE NOW</span>' : ""}</button>`;
  };
  let html;
  if (hand) {
    html = "<p>The whole conversation goes to the agent you pick, and its next reply comes from that agent with its own instructions. The chat leaves any project, because projects belong to one agent.</p>";
    html += agents.map((a) => row(a, null, agentName(a), a.spec?.role)).join("");
  } else {
    html = "<p>The whole conversation goes along. A project of another agent moves the chat to that agent too.</p>";
    for (const a of agents) {
      html += `<h3 class="sec-head">${esc(agentName(a))}</h3>` + row(a, null, "No project");
      const list = projects.get(a.slug) ?? [];
      html += list.length ? list.map((p) => row(a, p, p.spec?.name ?? p.slug)).join("") : '<p class="muted">This agent has no projects yet.</p>';
    }
  }
  infoWindow(hand ? `Hand ${title} to another agent` : `Move ${title} to a project`, html, (body) => {
    for (const b of body.querySelectorAll("[data-row]"))
      b.onclick = async () => {
        const { agent, project, label } = rows[Number(b.dataset.row)];
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/move`, { agent: agent.slug, project: project?.slug ?? null });
          closeDialog($("dlg-info"));
          await reloadSessions();
          const moved = S.sessions.find((x) => x.id === s.id);
          if (moved) announce("open-chat", { session: moved });
          const other = agent.slug !== s.agent;
          toast(
            project
              ? other
                ? `The chat is now in ${label}, with ${agentName(agent)}.`
                : `The chat is now in ${label}.`
              : other
                ? `The chat now belongs to ${agentName(agent)}.`
                : "The chat is out of the project.",
          );
        } catch (e) {
          toast(e, true);
        }
      };
  });
}

function drawAddressing() {
  const wrap = $("addr-wrap");
  const select = $("addr-select");
  const agents = S.session && S.agent ? [S.agent.slug, ...S.participants.filter((p) => agentBySlug(p))] : [];
  wrap.hidden = agents.length < 2;
  const keep = select.value;
  select.innerHTML = "";
  for (const slug of agents) select.append(h("option", { value: slug }, agentName(agentBySlug(slug))));
  if (agents.includes(keep)) select.value = keep;
}

// ---------------------------------------------------------------- chat menu

export function toggleMoreMenu(open) {
  const menu = $("more-menu");
  const show = open ?? menu.hidden;
  $("more-btn").setAttribute("aria-expanded", String(show));
  if (!show) {
    menu.hidden = true;
    return;
  }
  menu.innerHTML = "";
  const item = (label, fn, ico) => h("button", { type: "button", class: "menu-item", role: "menuitem", onclick: () => (toggleMoreMenu(false), fn()) }, ico ? icon(ico) : null, h("span", { class: "mi-text" }, label));
  const s = S.session;
  menu.append(
    item("Save this chat as a skill…", () => s && announce("save-as-skill", s), "file"),
    item("Rename chat", () => s && announce("rename-chat", s), "pencil"),
    item("Move to a project…", () => moveChat(false), "folder"),
    item("Hand to another agent…", () => moveChat(true), "people"),
    item("Delete chat", () => s && announce("delete-chat", s), "trash"),
  );
  if (isPhone() || narrow()) {
    menu.append(h("div", { class: "menu-sep" }));
    menu.append(item(document.documentElement.classList.contains("light") ? "Dark appearance" : "Light appearance", () => $("look-btn").click(), "moon"));
    menu.append(item("Help and feedback", () => announce("open-help"), "info"));
    menu.append(item("About Quillmere", () => announce("open-about"), "info"));
  }
  menu.hidden = false;
}
