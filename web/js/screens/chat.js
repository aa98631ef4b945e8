// The chat screen: opening a chat or an empty one.

import { asList, friendly } from "../lib/wording.js";
import { liveStampOf } from "../lib/frames.js";
import { $, h, store } from "../core/dom.js";
import { S, agentBySlug, announce, set, setMany } from "../core/state.js";
import { api } from "../core/requests.js";
import { closePhoneSidebar, showView, view } from "../ui/frame.js";
import { agentProjects } from "../core/loading.js";
import { setHash } from "../core/router.js";
import { focusComposer, loadDraft, readInterview, updateContext } from "../ui/composer.js";
import { readFilesOn } from "../ui/files_on.js";
import { followLive, renderMessages, stopLive } from "../ui/messages.js";

let openToken = 0;

export function openEmptyChat() {
  stopLive();
  setMany({ session: null, participants: [], interview: false, liveStamp: "" });
  $("files-chip").hidden = true;
  showView("chat");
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
  const open = { session: s, participants: [], liveStamp: "" };
  if (s.agent && S.agent?.slug !== s.agent) {
    const a = agentBySlug(s.agent);
    if (a) {
      open.agent = a;
      store.set("qlm.agent", a.slug);
      open.projects = await agentProjects(a.slug).catch(() => []);
    }
  }
  if (s.project) open.project = (open.projects ?? S.projects).find((p) => p.slug === s.project) ?? S.project;
  // A chat opened while this one's projects were read is the one that opens.
  if (token !== openToken) return;
  stopLive();
  view().innerHTML = "";
  setMany(open);
  loadDraft();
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
  set("liveStamp", liveStampOf({ count: messages.length, last: messages.at(-1)?.id }));
  focusComposer();
  followLive(s.id);
  readInterview();
  readFilesOn();
  updateContext();
  announce("read-participants");
}

