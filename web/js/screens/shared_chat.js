// A chat shared with people of other accounts: its header, its messages polled every 3 s, the
// answers of the person's own agents held until allowed, and sending.

import { asList } from "../lib/wording.js";
import { othersLine, otherMembers, personName, toolPlain } from "../lib/people_words.js";
import { $, h, icon, iconButton } from "../core/dom.js";
import { S, agentBySlug, announce, set, setMany } from "../core/state.js";
import { api, md, post } from "../core/requests.js";
import { setHash } from "../core/router.js";
import { reloadSessions } from "../core/loading.js";
import { closePhoneSidebar, showView, view } from "../ui/frame.js";
import { ask, closeDialog, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { agentName, avatarEl, myAvatarEl } from "../ui/pictures.js";
import { stopLive, toEnd } from "../ui/messages.js";
import { markBusy } from "../ui/busy.js";

let pollTimer = 0;
let heldTimer = 0;
// The highest message number drawn, and the last status error shown.
let highest = 0;
let lastError = "";
let fullSend = false;

const chatPath = (path, chat) => `/api/shared/${path}?chat=${encodeURIComponent(chat.id)}`;
const isOpen = (chat) => S.shared?.id === chat.id;

function stopPolls() {
  clearInterval(pollTimer);
  clearTimeout(heldTimer);
  pollTimer = heldTimer = 0;
}

// The route to a shared chat, once the list is read.
export async function openSharedRoute([id]) {
  let chat = S.sharedChats.find((c) => c.id === id);
  if (!chat) {
    try {
      chat = asList(await api("/api/shared", { quiet: true })).find((c) => c.id === id);
    } catch {}
  }
  if (chat) openShared(chat, true);
}

export function openShared(chat, fromRoute) {
  stopLive();
  stopPolls();
  setMany({ shared: chat, session: null, participants: [] });
  highest = 0;
  lastError = "";
  fullSend = false;
  if (!fromRoute) setHash(`#/s/${encodeURIComponent(chat.id)}`);
  showView("chat");
  closePhoneSidebar();
  view().innerHTML = "";
  drawSharedHead();
  // The agents answer only when picked for a message: the picker of another chat is not carried over.
  $("addr-select").value = "";
  pollShared(true);
  pollTimer = setInterval(() => {
    if (isOpen(chat) && !document.hidden) pollShared(false);
  }, 3000);
}

// Any other screen: the shared view's poll stops and the composer is the chat's again.
export function leaveShared() {
  if (!S.shared) return;
  stopPolls();
  set("shared", null);
  $("addr-wrap").title = "Who answers this message. Change it any time.";
  $("attach-btn").hidden = false;
  $("interview-btn").hidden = false;
  $("people-row").classList.remove("shared-people");
  view().querySelectorAll(".held-msg, .working-msg").forEach((el) => el.remove());
}

// ---------------------------------------------------------------- header

export function drawSharedHead() {
  const chat = S.shared;
  if (!chat) return;
  const title = $("head-title");
  title.classList.remove("clickable");
  title.onclick = null;
  delete title.dataset.tip;
  $("head-dot").hidden = true;
  $("head-title-text").textContent = chat.title || "Shared chat";
  $("head-sub").textContent = "With " + othersLine(chat);
  $("head-model").hidden = true;
  $("files-chip").hidden = true;
  $("attach-btn").hidden = true;
  $("interview-btn").hidden = true;
  $("ctx-meter").hidden = true;

  const row = $("people-row");
  row.innerHTML = "";
  row.classList.add("shared-people");
  for (const m of otherMembers(chat)) {
    const name = personName(m);
    const chip = h("span", { class: "chip-btn member", "data-tip": m.handle ? "@" + m.handle : name }, avatarEl({ name }, "xs"), h("span", { class: "member-name" }, name));
    if (chat.mine) {
      const tip = `Take ${name} out. The chat gets a new lock, so they cannot read what comes after.`;
      chip.append(h("button", { type: "button", class: "icon-btn sm", "aria-label": tip, "data-tip": tip, onclick: () => takeOut(chat, m) }, "×"));
    }
    row.append(chip);
  }
  if (!chat.mine) row.append(h("button", { type: "button", class: "chip-btn", onclick: () => leave(chat) }, "Leave"));
  const full = h("button", { type: "button", class: "chip-btn full-send" + (fullSend ? " on" : ""), "aria-pressed": String(fullSend), "data-tip": "Off: answers need approval. On: they go straight in." }, fullSend ? icon("check") : null, "Full send");
  full.onclick = () => switchFullSend(chat);
  row.append(full);
  row.hidden = false;

  const wrap = $("addr-wrap");
  const select = $("addr-select");
  const keep = select.value;
  select.innerHTML = "";
  select.append(h("option", { value: "" }, "No agent"));
  for (const a of S.agents.filter((x) => !x.spec?.archived)) select.append(h("option", { value: a.slug }, agentName(a)));
  select.value = [...select.options].some((o) => o.value === keep) ? keep : "";
  wrap.title = "Your agents answer only when picked here.";
  wrap.hidden = false;
}

async function takeOut(chat, member) {
  const name = personName(member);
  const sure = await ask({ title: "Are you sure?", text: `Take ${name} out of "${chat.title}"?`, ok: "Take out", danger: true });
  if (!sure) return;
  try {
    await post("/api/shared/remove", { chat: chat.id, account: member.account });
    await reloadAll();
    const again = S.sharedChats.find((c) => c.id === chat.id);
    if (again) openShared(again, true);
    toast(`${name} has left this chat.`);
  } catch (e) {
    toast(e, true);
  }
}

async function leave(chat) {
  const owner = chat.owner_name || "the owner";
  const sure = await ask({ title: "Are you sure?", text: `Leave "${chat.title}"? You will not see it again unless ${owner} adds you back.`, ok: "Leave", danger: true });
  if (!sure) return;
  const me = (chat.members ?? []).find((m) => m.me);
  try {
    await post("/api/shared/remove", { chat: chat.id, account: me?.account ?? "" });
    leaveShared();
    await reloadAll();
    setHash("#/");
    announce("show-home");
  } catch (e) {
    toast(e, true);
  }
}

async function switchFullSend(chat) {
  const on = !fullSend;
  if (on) {
    const sure = await ask({
      title: "Are you sure?",
      text: "Turn on Full send? Your agents' answers will go straight into this chat, before you have read them. Anything an agent says, everyone here sees.",
      ok: "Turn on",
    });
    if (!sure) return;
  }
  try {
    await post("/api/shared/full-send", { chat: chat.id, on });
    fullSend = on;
    if (isOpen(chat)) drawSharedHead();
    toast(on ? "Full send is on for this chat." : "Answers will wait for you again.");
  } catch (e) {
    toast(e, true);
  }
}

async function reloadAll() {
  await reloadSessions().catch(() => {});
  await Promise.all(announce("shared-changed"));
}

// ---------------------------------------------------------------- messages

let polling = false;

export async function pollShared(first) {
  const chat = S.shared;
  if (!chat || (polling && !first)) return;
  polling = true;
  let answer;
  try {
    answer = await api(`${chatPath("messages", chat)}&after=${highest}`, { quiet: !first });
  } catch (e) {
    if (first && isOpen(chat)) toast(e, true);
    return;
  } finally {
    polling = false;
  }
  if (!isOpen(chat)) return;
  const v = view();
  const gone = new Set(asList(answer?.deleted).map(Number));
  for (const el of v.querySelectorAll(".msg[data-seq]")) if (gone.has(Number(el.dataset.seq))) el.remove();
  // New messages go above the held and working bubbles, which stay in place: taking them out and
  // back would drop a click under way on them and the focus of an edit.
  const below = v.querySelector(".held-msg, .working-msg");
  const messages = asList(answer?.messages);
  if (first && !messages.length && !v.querySelector(".msg[data-seq]"))
    v.insertBefore(h("div", { class: "chat-empty" }, `A shared chat with ${othersLine(chat)}. Only its members can read it.`), below);
  let added = false;
  for (const m of messages) {
    const seq = Number(m.seq);
    if (!(seq > highest) || v.querySelector(`.msg[data-seq="${seq}"]`)) continue;
    v.querySelector(".chat-empty")?.remove();
    v.insertBefore(sharedMsgEl(chat, m), below);
    highest = seq;
    added = true;
  }
  if (added || first) toEnd();
  if (first) paintHeld(chat);
}

function sharedMsgEl(chat, m) {
  const ownHuman = m.mine && m.kind === "human";
  const el = h("div", { class: `msg ${ownHuman ? "user" : "assistant"} shared-msg`, dataset: { seq: String(m.seq) } });
  const own = m.mine && m.kind === "agent" ? agentBySlug(m.agent) : null;
  if (ownHuman) {
    const mine = myAvatarEl();
    if (mine) el.append(mine);
  } else el.append(own ? avatarEl(own, "sm") : avatarEl({ name: m.kind === "agent" ? m.agent_name || m.sender_name : m.sender_name }, "sm"));
  const col = h("div", { class: "msg-col" });
  const bubble = h("div", { class: "bubble" + (m.kind === "agent" ? " md" : "") });
  if (m.kind === "agent") bubble.innerHTML = md(m.text);
  else bubble.textContent = m.text ?? "";
  const who = m.kind === "agent" ? `${m.agent_name || "Agent"} · ${m.mine ? "your agent" : `${m.sender_name}'s agent`}` : m.mine ? "you" : m.sender_name ?? "";
  const foot = h("div", { class: "msg-foot" }, h("span", {}, who));
  if (m.seq != null) foot.append(iconButton("trash", "Delete this message", () => deleteShared(chat, m, el), "icon-btn sm"));
  col.append(bubble, foot);
  el.append(col);
  return el;
}

function deleteShared(chat, m, el) {
  const mine = m.mine;
  const html = mine
    ? "<p><b>Delete for everyone</b> removes it from every member's chat and from what any agent reads. <b>Remove for me and my agents</b> hides it from you and keeps your agents from reading it.</p>"
    : "<p><b>Remove for me and my agents</b> hides it from you and keeps your agents from reading it; the others still see it.</p>";
  const run = async (forAll) => {
    try {
      await post("/api/shared/delete", { chat: chat.id, seq: Number(m.seq), for_all: forAll });
      closeDialog($("dlg-info"));
      el.remove();
    } catch (e) {
      toast(e, true);
    }
  };
  const actions = [{ label: "Remove for me and my agents", primary: !mine, onClick: () => run(false) }];
  if (mine) actions.push({ label: "Delete for everyone", primary: true, onClick: () => run(true) });
  infoWindow("Delete this message", html + "<p class=\"muted\">Someone who already read it may still remember or have copied it.</p>", null, actions);
}

// ---------------------------------------------------------------- held answers

let painting = false;

async function paintHeld(chat) {
  if (painting) return;
  painting = true;
  let answer;
  try {
    answer = await api(chatPath("held", chat), { quiet: true });
  } catch (e) {
    if (isOpen(chat)) toast(e, true);
    return;
  } finally {
    painting = false;
  }
  if (!isOpen(chat)) return;
  const wasFull = fullSend;
  fullSend = !!answer?.full_send;
  if (wasFull !== fullSend) drawSharedHead();
  const v = view();
  // Bubbles still held keep their element where it is, and with it an edit under way (its text,
  // its focus, a click on it); only new ones are put in.
  const drawn = new Map([...v.querySelectorAll(".held-msg, .working-msg")].map((el) => [el.dataset.key, el]));
  const held = asList(answer?.held);
  const heldEls = held.map((draft) => drawn.get("held " + draft.id) ?? heldEl(chat, draft));
  const status = answer?.status ?? {};
  const workingKey = status.working ? ["working", status.working, ...asList(status.approvals).map((a) => a.id)].join(" ") : null;
  const working = workingKey ? drawn.get(workingKey) ?? workingEl(status, workingKey) : null;
  const wanted = new Set([...heldEls, working]);
  drawn.forEach((el) => !wanted.has(el) && el.remove());
  for (const el of heldEls) if (el.parentNode !== v) v.insertBefore(el, working?.parentNode === v ? working : null);
  if (working && working.parentNode !== v) v.append(working);
  if (status.error && status.error !== lastError) {
    lastError = status.error;
    toast(status.error, true);
  }
  if (held.length || status.working) {
    v.querySelector(".chat-empty")?.remove();
    toEnd();
  }
  clearTimeout(heldTimer);
  if (status.working)
    heldTimer = setTimeout(() => {
      if (!isOpen(chat)) return;
      pollShared(false);
      paintHeld(chat);
    }, 1500);
}

function heldEl(chat, draft) {
  const own = agentBySlug(draft.agent);
  const el = h("div", { class: "msg assistant held-msg", dataset: { key: "held " + draft.id } });
  el.append(own ? avatarEl(own, "sm") : avatarEl({ name: draft.agent_name }, "sm"));
  const col = h("div", { class: "msg-col" });
  const bubble = h("div", { class: "bubble md", html: md(draft.text) });
  const editBox = h("textarea", { class: "field-input held-edit", rows: "4", "aria-label": "Edit the answer", hidden: true });
  const release = async (send) => {
    const buttons = el.querySelectorAll(".held-bar button");
    const done = markBusy(buttons);
    const body = { chat: chat.id, id: draft.id, send };
    if (send && !editBox.hidden) body.text = editBox.value;
    try {
      await post("/api/shared/release", body);
      el.remove();
      if (send) pollShared(false);
    } catch (e) {
      done();
      toast(e, true);
    }
  };
  const edit = h("button", { type: "button", class: "btn secondary sm" }, "Edit");
  edit.onclick = () => {
    editBox.value = draft.text ?? "";
    editBox.hidden = false;
    bubble.hidden = true;
    edit.hidden = true;
    editBox.focus();
  };
  const bar = h("div", { class: "held-bar" },
    h("span", { class: "muted" }, "Only you see this until you allow it."),
    h("span", { class: "btns" },
      h("button", { type: "button", class: "btn secondary sm", onclick: () => release(false) }, "Discard"),
      edit,
      h("button", { type: "button", class: "btn primary sm", "data-tip": "Show it to everyone in this chat.", onclick: () => release(true) }, "Allow")));
  col.append(bubble, editBox, bar, h("div", { class: "msg-foot" }, h("span", {}, `${draft.agent_name || "Agent"} · held for you`)));
  el.append(col);
  return el;
}

function workingEl(status, key) {
  const el = h("div", { class: "msg assistant working-msg", dataset: { key } }, avatarEl({ name: status.working }, "sm"));
  const col = h("div", { class: "msg-col" });
  col.append(h("div", { class: "bubble" }, h("span", { class: "thinking" }, h("i"), h("i"), h("i"))));
  for (const approval of asList(status.approvals)) {
    const line = h("div", { class: "approval-card" });
    const answer = async (allow) => {
      const buttons = line.querySelectorAll("button");
      const done = markBusy(buttons);
      try {
        await post(`/api/approvals/${encodeURIComponent(approval.id)}`, { allow });
        line.remove();
      } catch (e) {
        done();
        toast(e, true);
      }
    };
    line.append(
      h("div", {}, `${status.working} wants to ${toolPlain(approval.name, approval.input)}`),
      h("div", { class: "btns" },
        h("button", { type: "button", class: "btn secondary sm", onclick: () => answer(false) }, "Don't allow"),
        h("button", { type: "button", class: "btn primary sm", onclick: () => answer(true) }, "Allow")),
    );
    col.append(line);
  }
  col.append(h("div", { class: "msg-foot" }, h("span", {}, `${status.working} · working, only you see this`)));
  el.append(col);
  return el;
}

// ---------------------------------------------------------------- sending

export async function sendShared() {
  const chat = S.shared;
  const input = $("input");
  const select = $("addr-select");
  const text = input.value.trim();
  const agent = select.value;
  if (!chat || S.streaming || (!text && !agent)) return;
  set("streaming", true);
  input.value = "";
  input.dispatchEvent(new Event("input"));
  try {
    await post("/api/shared/send", { chat: chat.id, text, agent });
  } catch (e) {
    if (!input.value) {
      input.value = text;
      input.dispatchEvent(new Event("input"));
    }
    toast(e, true);
  } finally {
    set("streaming", false);
  }
  select.value = "";
  if (!isOpen(chat)) return;
  await pollShared(false);
  paintHeld(chat);
}
