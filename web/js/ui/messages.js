// The chat's messages: drawing them, their footers, keeping the end in view, and the live view of a
// reply written elsewhere.

import { asList } from "../lib/wording.js";
import { liveStampOf } from "../lib/frames.js";
import { abilitiesText, modelKeyOf } from "../lib/chat_words.js";
import { $, h, icon, iconButton } from "../core/dom.js";
import { S, agentBySlug, announce, chatHomeElsewhere, set } from "../core/state.js";
import { api, fileUrl, md, post } from "../core/requests.js";
import { toast } from "./notices.js";
import { typingInField, view } from "./frame.js";
import { keyName } from "./model_menu.js";
import { agentName, avatarEl, myAvatarEl } from "./pictures.js";
import { finishToolCard, toolCard } from "./cards.js";
import { READ_ALOUD, speakText } from "./voice.js";

// The bottom follow flag: new content scrolls into view only while the reader is at the end.
let followBottom = true;
let ownScrollAt = -1e9;

function atEnd() {
  const v = view();
  return v.scrollHeight - v.scrollTop - v.clientHeight <= 48;
}

export function toEnd() {
  const v = view();
  v.scrollTop = v.scrollHeight;
  followBottom = true;
}

function keepEnd() {
  if (followBottom) view().scrollTop = view().scrollHeight;
}

export function wireFollow() {
  const v = view();
  const mark = () => (ownScrollAt = performance.now());
  v.addEventListener("wheel", (e) => e.deltaY < 0 && mark(), { passive: true });
  v.addEventListener("touchmove", mark, { passive: true });
  v.addEventListener("pointerdown", (e) => e.offsetX > v.clientWidth && mark());
  document.addEventListener("keydown", (e) => {
    if (/^(PageUp|Home|ArrowUp)$/.test(e.key) && !typingInField(e)) mark();
  });
  v.addEventListener("scroll", () => {
    if (atEnd()) followBottom = true;
    else if (performance.now() - ownScrollAt < 500) followBottom = false;
  }, { passive: true });
  new ResizeObserver(keepEnd).observe(v);
  new MutationObserver(keepEnd).observe(v, { childList: true, subtree: true, characterData: true });
}

// needsModel: the empty chat says it needs a model even while models are listed (none is chosen).
export function renderMessages(messages, quiet, { needsModel = false } = {}) {
  const v = view();
  const keep = quiet && !followBottom ? v.scrollTop : null;
  v.innerHTML = "";
  const agent = S.agent;
  const name = agent ? agentName(agent) : "Your agent";
  if (!messages.length) {
    if (!S.models.length || needsModel) {
      const settings = (key) => () => announce("open-settings", key);
      const pick = h("div", { class: "btns" },
        S.models.length ? h("button", { type: "button", class: "btn primary sm", onclick: () => $("model-select")._button?.click() }, "Choose a model") : null,
        h("button", { type: "button", class: "btn secondary sm", onclick: settings("local") }, "A model on this computer"),
        h("button", { type: "button", class: "btn secondary sm", onclick: settings("models") }, "A cloud service I have a key for"));
      v.append(h("div", { class: "chat-empty needs-model" }, avatarEl(agent, "xl"), h("div", { class: "ce-main" }, `${name} needs a model to think with. Pick one:`), pick));
    } else if (S.session && chatHomeElsewhere(S.session) && S.session.title !== "New chat") {
      const text = S.session.home_online === false
        ? `This chat lives on ${S.session.home_name}, which is off or offline, and its messages have not reached this device yet.`
        : `This chat lives on ${S.session.home_name}, and its messages have not arrived here yet.`;
      v.append(h("div", { class: "chat-empty" }, h("div", {}, text), h("div", { class: "btns" }, h("button", { type: "button", class: "btn secondary sm", onclick: () => announce("open-chat", { session: S.session, fromRoute: true }) }, "Try again"))));
    } else {
      const can = abilitiesText(agent?.spec?.tools);
      v.append(h("div", { class: "chat-empty" }, avatarEl(agent, "xl"), h("div", { class: "ce-main" }, `Say something to ${name}.`), can ? h("div", {}, `${name} can use ${can}.`) : null));
    }
    return;
  }
  let last = null;
  messages.forEach((m, i) => {
    if (m.kind === "summary") {
      const d = h("details", { class: "summary-mark" }, h("summary", {}, "The model reads a summary of the chat above this line"), h("div", { class: "md", html: md(m.content) }));
      v.append(d);
      last = null;
      return;
    }
    if (m.kind === "tool" || m.role === "tool") {
      if (!last) last = appendMessage("assistant", "", "", null, { noFooter: true });
      const data = m.data || {};
      const card = toolCard(last, data.name, data.input, data.id, i === messages.length - 1);
      finishToolCard(card, data.output, data.is_error);
      return;
    }
    const invited = m.data?.agent ? agentBySlug(m.data.agent) ?? { spec: { name: m.data.name }, slug: m.data.agent } : null;
    const el = appendMessage(m.role, m.content, m.model, invited, { id: m.id, attachments: m.data?.attachments });
    last = m.role === "assistant" ? el : null;
  });
  for (const card of v.querySelectorAll(".ask-card:not(.done)")) if (!card._last) card.classList.add("done");
  if (S.session)
    api(`/api/sessions/${encodeURIComponent(S.session.id)}/ratings`, { quiet: true })
      .then((ratings) => {
        for (const [id, rating] of Object.entries(ratings || {})) lightThumb(v.querySelector(`.msg[data-id="${CSS.escape(id)}"]`), rating);
      })
      .catch(() => {});
  if (keep != null) v.scrollTop = keep;
  else if (!quiet) toEnd();
}

// One message; gives its element, whose bubble, tool area and footer the send stream fills.
export function appendMessage(role, content, model, invited, { id, attachments, noFooter } = {}) {
  const v = view();
  v.querySelector(".chat-empty")?.remove();
  const el = h("div", { class: `msg ${role}`, dataset: id ? { id } : {} });
  if (role === "assistant" || role === "error") el.append(avatarEl(invited ?? S.agent, "sm"));
  else if (role === "user") {
    const mine = myAvatarEl();
    if (mine) el.append(mine);
  }
  const col = h("div", { class: "msg-col" });
  if (invited && role !== "user") col.append(h("div", { class: "msg-name" }, agentName(invited)));
  const bubble = h("div", { class: "bubble" + (role === "assistant" || role === "error" ? " md" : "") });
  if (role === "assistant" || role === "error") bubble.innerHTML = md(content);
  else bubble.textContent = content;
  if (!String(content ?? "").trim() && role === "assistant") bubble.hidden = true;
  col.append(bubble);
  if (attachments?.length && S.session) {
    col.append(h("div", { class: "att-chips" }, attachments.map((a) => h("a", { class: "att-chip", href: fileUrl(S.session.id, a.name), target: "_blank", rel: "noopener" }, icon("file"), a.name))));
  }
  const tools = h("div", { class: "tools" });
  col.append(tools);
  el.append(col);
  el._bubble = bubble;
  el._tools = tools;
  el._col = col;
  if (!noFooter) setFooter(el, role, model, invited);
  v.append(el);
  return el;
}

export function setFooter(el, role, model, invited, words) {
  el._foot?.remove();
  if (role === "system") return;
  const foot = h("div", { class: "msg-foot" });
  const who = role === "user" ? "you" : model ? keyName(model) : "";
  const text = (invited ? agentName(invited) + " · " : "") + who + (words ? ` · about ${words} words` : "");
  if (text) foot.append(h("span", model ? { "data-tip": model } : {}, text));
  if (role === "assistant") {
    const read = h("button", { type: "button", class: "btn link sm read-aloud", "aria-pressed": "false" }, READ_ALOUD);
    read.onclick = () => speakText(el._bubble.innerText, read, false, { agent: invited?.slug ?? S.agent?.slug ?? null });
    foot.append(
      read,
      iconButton("up", "Good answer", () => sendFeedback(el, 1), "icon-btn sm thumb up"),
      iconButton("down", "Poor answer", () => sendFeedback(el, -1), "icon-btn sm thumb down"),
    );
  }
  el._col.append(foot);
  el._foot = foot;
}

function lightThumb(el, rating) {
  if (!el) return;
  el.dataset.rating = String(rating);
  el.querySelector(".thumb.up")?.classList.toggle("lit", rating === 1);
  el.querySelector(".thumb.down")?.classList.toggle("lit", rating === -1);
}

async function sendFeedback(el, pressed) {
  if (!S.session) return;
  const rating = Number(el.dataset.rating) === pressed ? 0 : pressed;
  let id = el.dataset.id;
  if (!id) {
    try {
      const messages = await api(`/api/sessions/${encodeURIComponent(S.session.id)}/messages`, { quiet: true });
      id = [...asList(messages)].reverse().find((m) => m.role === "assistant" && (m.kind ?? "text") === "text")?.id;
      if (id) el.dataset.id = id;
    } catch {}
  }
  let prev = el.previousElementSibling;
  while (prev && !prev.classList.contains("user")) prev = prev.previousElementSibling;
  try {
    await post("/api/account/feedback", {
      session: S.session.id,
      message: id ?? null,
      model: modelKeyOf(S.session),
      rating,
      prompt: prev?._bubble?.textContent ?? "",
      reply: el._bubble.textContent,
    });
    lightThumb(el, rating);
    toast(rating === 0 ? "The rating is withdrawn." : "Thank you for the rating.");
  } catch (e) {
    toast(e, true);
  }
}

// The text being written, with the caret at the end of its last line: one drawing for the
// sending page and for the live view of another.
export function drawWriting(el, text) {
  el.innerHTML = md(text);
  let at = el;
  while (at.lastElementChild && /^(P|LI|UL|OL|BLOCKQUOTE|PRE|CODE|H[1-6])$/.test(at.lastElementChild.tagName)) at = at.lastElementChild;
  at.append(h("span", { class: "caret" }));
}

// ---------------------------------------------------------------- the live view

let liveTimer = 0;
let livePolling = false;

export function stopLive() {
  clearInterval(liveTimer);
  liveTimer = 0;
  view()?.querySelector(".msg.live")?.remove();
}

export function followLive(id) {
  stopLive();
  liveTimer = setInterval(() => pollLive(id), 2000);
}

async function pollLive(id) {
  if (S.session?.id !== id || S.streaming || document.hidden || livePolling) return;
  livePolling = true;
  try {
    const live = await api(`/api/sessions/${encodeURIComponent(id)}/live`, { quiet: true });
    if (S.session?.id !== id || S.streaming) return;
    const stamp = liveStampOf(live);
    if (stamp !== S.liveStamp) {
      const messages = await api(`/api/sessions/${encodeURIComponent(id)}/messages`, { quiet: true });
      if (S.session?.id !== id || S.streaming) return;
      renderMessages(asList(messages), true);
      set("liveStamp", stamp);
    }
    let bubble = view().querySelector(".msg.live");
    if (live.running) {
      if (!bubble) {
        bubble = appendMessage("assistant", "", "", null, { noFooter: true });
        bubble.classList.add("live");
      } else view().append(bubble);
      bubble._bubble.hidden = false;
      if (live.partial) drawWriting(bubble._bubble, live.partial);
      else bubble._bubble.innerHTML = '<span class="thinking"><i></i><i></i><i></i></span>';
    } else bubble?.remove();
  } catch {
    // The next tick tries again.
  } finally {
    livePolling = false;
  }
}
