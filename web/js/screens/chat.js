// The chat screen: opening a chat or an empty one.

import { asList, friendly } from "../lib/wording.js";
import { liveStampOf } from "../lib/frames.js";
import { $, h, store } from "../core/dom.js";
import { S, agentBySlug, announce } from "../core/state.js";
import { api } from "../core/requests.js";
import { closePhoneSidebar, showView, view } from "../ui/frame.js";
import { agentProjects } from "../core/loading.js";
import { setHash } from "../core/router.js";
import { drawInterview, focusComposer, loadDraft, readFilesOn, readInterview, updateContext } from "../ui/composer.js";
import { followLive, renderMessages, stopLive } from "../ui/messages.js";

let openToken = 0;

export function openEmptyChat() {
  stopLive();
  S.session = null;
  S.participants = [];
  S.interview = false;
  S.liveStamp = "";
  $("files-chip").hidden = true;
  drawInterview();
  showView("chat");
  announce("draw-head");
  announce("draw-chat-list");
  announce("draw-people");
  renderMessages([], false);
  loadDraft();
  updateContext();
  focusComposer();
}

export function newChat() {
  if (!S.agent) return;
  openEmptyChat();
}

export function openChatRoute([id]) {
  const s = S.sessions.find((x) => x.id === id);
  if (s) openSession(s, true);
}

export async function openSession(s, fromRoute) {
  const token = ++openToken;
  if (!fromRoute) setHash(`#/c/${encodeURIComponent(s.id)}`);
  if (s.agent && S.agent?.slug !== s.agent) {
    const a = agentBySlug(s.agent);
    if (a) {
      S.agent = a;
      store.set("qlm.agent", a.slug);
      try {
        S.projects = await agentProjects(a.slug);
      } catch {
        S.projects = [];
      }
    }
  }
  if (s.project) S.project = S.projects.find((p) => p.slug === s.project) ?? S.project;
  S.session = s;
  S.participants = [];
  S.liveStamp = "";
  stopLive();
  loadDraft();
  view().innerHTML = "";
  announce("draw-agent-switch");
  announce("draw-project-list");
  announce("draw-chat-list");
  announce("draw-head");
  showView("chat");
  closePhoneSidebar();
  let messages;
  try {
    messages = await api(`/api/sessions/${encodeURIComponent(s.id)}/messages`);
  } catch (e) {
    if (token !== openToken) return;
    const again = h("button", { type: "button", class: "btn secondary sm", onclick: () => openSession(s, true) }, "Try again");
    view().append(h("div", { class: "notice-card", role: "alert" }, h("div", {}, "The messages of this chat could not be read. " + friendly(e)), h("div", { class: "btns" }, again)));
    return;
  }
  if (token !== openToken) return;
  messages = asList(messages);
  renderMessages(messages, false);
  S.liveStamp = liveStampOf({ count: messages.length, last: messages.at(-1)?.id });
  focusComposer();
  followLive(s.id);
  readInterview();
  readFilesOn();
  updateContext();
  announce("read-participants");
}

