// Sending a message, its reply stream, and the live view of a reply written elsewhere.

import { friendly } from "../lib/wording.js";
import { modelName } from "../lib/model_names.js";
import { replyWords, textWords, modelKeyOf } from "../lib/chat_words.js";
import { FrameReader, liveStampOf } from "../lib/frames.js";
import { $, h, store } from "../core/dom.js";
import { S, agentBySlug, set, setMany } from "../core/state.js";
import { afetch, api, failureText, md, post } from "../core/requests.js";
import { toast } from "../ui/notices.js";
import { reloadSessions } from "../core/loading.js";
import { setHash } from "../core/router.js";
import { appendMessage, drawWriting, followLive, renderMessages, setFooter, stopLive, toEnd } from "../ui/messages.js";
import { approvalCard, finishToolCard, toolCard } from "../ui/cards.js";
import { draftKey, drawChips, focusComposer, growInput, pendingFiles, readInterview, saveDraft, updateContext } from "../ui/composer.js";
import { readFilesOn } from "../ui/files_on.js";

function setStreaming(on) {
  set("streaming", on);
  $("send-btn").disabled = on;
  if (on) $("progress").classList.remove("on");
}

export async function send() {
  const input = $("input");
  const text = input.value.trim();
  if (S.streaming || (!text && !pendingFiles.length)) return;
  if (!S.agent) return toast("Choose an agent first", true);
  // No model chosen and none to fall back on: the chat says so, with the model menu beside it,
  // instead of the node picking one the person never chose.
  if (!S.session && (!S.models.length || !$("model-select").value)) {
    renderMessages([], false, { needsModel: true });
    return;
  }
  setStreaming(true);
  const draftAt = draftKey();
  // The model chosen for a chat not made yet stays chosen until the message is taken.
  const chosen = S.session ? null : $("model-select").value;
  let reply = null;
  let userEl = null;
  let opened = false;
  let created = null;
  let sendText = text;
  try {
    if (!S.session) created = await makeChat();
    const s = S.session;
    const stored = await upload(s);
    input.value = "";
    pendingFiles.length = 0;
    drawChips();
    growInput();
    // The text is taken: neither where it was typed nor the chat made for it keeps it.
    saveDraft(draftAt);
    saveDraft();
    userEl = appendMessage("user", text || "(files)", "", null, { attachments: stored.map((name) => ({ name })) });
    const addressed = !$("addr-wrap").hidden ? $("addr-select").value : "";
    const invited = addressed && addressed !== S.agent.slug ? agentBySlug(addressed) : null;
    reply = appendMessage("assistant", "", "", invited, { noFooter: true });
    reply._bubble.hidden = false;
    reply._bubble.innerHTML = '<span class="thinking"><i></i><i></i><i></i></span>';
    toEnd();
    const response = await afetch(`/api/sessions/${encodeURIComponent(s.id)}/send`, {
      method: "POST",
      body: JSON.stringify({ text: sendText, attachments: stored, agent: addressed || "" }),
      headers: { "content-type": "application/json" },
    });
    if (response.status === 409) {
      const body = await response.json().catch(() => null);
      if (body?.away) return showAway(reply, userEl, body, sendText);
      throw new Error(body?.error || response.statusText);
    }
    if (!response.ok) throw new Error(await failureText(response));
    opened = true;
    await readReply(response, reply, invited, s);
  } catch (e) {
    if (!opened) await unsend(text, userEl, created, chosen);
    if (reply) {
      reply.className = "msg error";
      const prior = reply._text ?? "";
      reply._bubble.hidden = false;
      reply._bubble.innerHTML = md((prior ? prior + "\n\n" : "") + "**Error:** " + friendly(e));
    } else toast(e, true);
  } finally {
    await sent(sendText);
  }
}

// The chat a first message makes, with the model chosen for it; gives its id.
async function makeChat() {
  const model = $("model-select").value;
  const body = { agent: S.agent.slug, project: S.project?.slug ?? null };
  if (model) body.model = model;
  const row = await post("/api/sessions", body, { loud: true });
  setMany({ pendingModel: null, session: row, participants: [] });
  await reloadSessions();
  set("session", S.sessions.find((x) => x.id === row.id) ?? row);
  setHash(`#/c/${encodeURIComponent(row.id)}`);
  followLive(row.id);
  if (S.interview) post(`/api/sessions/${encodeURIComponent(row.id)}/interview`, { on: true }, { quiet: true }).catch(() => {});
  return row.id;
}

// The files waiting in the composer, stored in the chat; gives the names they were stored under.
async function upload(s) {
  const stored = [];
  for (const f of pendingFiles) {
    try {
      const r = await afetch(`/api/sessions/${encodeURIComponent(s.id)}/files`, {
        method: "POST",
        body: f,
        headers: { "x-filename": encodeURIComponent(f.name), "content-type": "application/octet-stream" },
      });
      if (!r.ok) throw new Error(await failureText(r));
      stored.push((await r.json()).name);
    } catch {
      throw new Error(`upload failed: ${f.name}`);
    }
  }
  return stored;
}

// After a send, taken or not: the composer is free again, and a message refused on the other
// computer goes again from here once the chat uses this one's folders.
async function sent(text) {
  const id = S.session?.id;
  // What this window just drew is what the chat holds now: the live view redraws only for
  // what others add.
  if (id)
    try {
      set("liveStamp", liveStampOf(await api(`/api/sessions/${encodeURIComponent(id)}/live`, { quiet: true })));
    } catch {}
  setStreaming(false);
  updateContext();
  reloadSessions();
  if (S.interview) readInterview();
  if (id && S.resendHere === id) {
    set("resendHere", null);
    setTimeout(() => {
      $("input").value = text;
      send();
    }, 50);
  }
  focusComposer();
}

// A message whose reply never opened was not taken: its text goes back into the composer, and a
// chat made for it that holds nothing is removed again.
async function unsend(text, userEl, created, chosen) {
  if (!$("input").value.trim()) {
    $("input").value = text;
    growInput();
  }
  userEl?.remove();
  saveDraft();
  if (!created) return;
  try {
    const messages = await api(`/api/sessions/${encodeURIComponent(created)}/messages`, { quiet: true });
    if (!Array.isArray(messages) || messages.length) return;
    await api(`/api/sessions/${encodeURIComponent(created)}`, { method: "DELETE", quiet: true });
  } catch {
    // The chat stays; the list shows it.
    return;
  }
  stopLive();
  // The model chosen for it stays chosen, and the header shows it again.
  const pendingModel = chosen ? { agent: S.agent.slug, project: S.project?.slug ?? null, key: chosen } : S.pendingModel;
  if (S.session?.id === created) setMany({ pendingModel, session: null });
  else set("pendingModel", pendingModel);
  store.del(`qlm.draft.c/${created}`);
  saveDraft();
  setHash(`#/a/${encodeURIComponent(S.agent.slug)}` + (S.project ? `/p/${encodeURIComponent(S.project.slug)}` : ""));
}

// Reads the reply's event stream into the bubble, the tool cards and the footer.
async function readReply(response, reply, invited, s) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const frames = new FrameReader();
  let bubble = reply;
  let text = "";
  // Every bubble's text together: what the footer counts when the service gave no count.
  let whole = "";
  let toolSince = false;
  let anyTool = false;
  let failed = false;
  let paintTimer = 0;
  const cards = new Map();
  const paint = (final) => {
    clearTimeout(paintTimer);
    paintTimer = 0;
    // A reply part without text draws no bubble, also once its tool cards have come.
    bubble._bubble.hidden = !text.trim();
    if (final) bubble._bubble.innerHTML = md(text);
    else drawWriting(bubble._bubble, text);
  };
  const schedule = () => {
    if (!paintTimer) paintTimer = setTimeout(() => paint(false), 40);
  };
  const handle = (ev) => {
    switch (ev.type) {
      case "text":
        if (toolSince) {
          paint(true);
          bubble = appendMessage("assistant", "", "", invited, { noFooter: true });
          text = "";
          toolSince = false;
        }
        text += ev.text ?? "";
        whole += ev.text ?? "";
        bubble._text = text;
        schedule();
        break;
      case "tool_call":
        paint(true);
        cards.set(ev.id, toolCard(bubble, ev.name, ev.input, ev.id, true));
        toolSince = anyTool = true;
        break;
      case "approval":
        paint(true);
        approvalCard(bubble, ev);
        toolSince = anyTool = true;
        break;
      case "tool_result":
        finishToolCard(cards.get(ev.id), ev.output, ev.is_error);
        break;
      case "error":
        failed = true;
        bubble.className = "msg error";
        text = (text ? text + "\n\n" : "") + "**Error:** " + friendly(ev.message);
        bubble._text = text;
        paint(true);
        break;
      case "done":
        if (ev.output_tokens != null) bubble._words = replyWords(ev.output_tokens);
        break;
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const ev of frames.push(decoder.decode(value, { stream: true }))) handle(ev);
  }
  for (const ev of frames.push(decoder.decode() + "\n\n")) handle(ev);
  paint(true);
  if (!text.trim() && !anyTool) {
    bubble._bubble.hidden = false;
    bubble._bubble.innerHTML = md("_No reply._");
  }
  const words = bubble._words ?? (failed ? null : textWords(whole));
  setFooter(bubble, failed ? "error" : "assistant", modelKeyOf(S.sessions.find((x) => x.id === s.id) ?? s) || $("model-select").value, invited, words);
}

function showAway(reply, userEl, body, text) {
  reply.className = "msg assistant";
  reply._bubble.hidden = false;
  reply._bubble.innerHTML = "";
  const card = h("div", { class: "notice-card" }, h("div", { class: "md", html: md(body.error || "") }));
  if (!body.local_only) {
    const btns = h("div", { class: "btns" });
    const again = () => {
      reply.remove();
      userEl.remove();
      $("input").value = text;
      send();
    };
    const here = body.here_name || "this device";
    const key = modelKeyOf(S.session);
    const usable = S.models.some((m) => m.key === key);
    const cloud = S.models.find((m) => m.locality !== "local" && !m.node);
    if (usable)
      btns.append(h("button", { type: "button", class: "btn primary sm", onclick: async () => {
        try {
          await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: "here" });
          readFilesOn();
          again();
        } catch (e) {
          toast(e, true);
        }
      } }, `Carry on here with ${here}'s folders`));
    else if (cloud)
      btns.append(h("button", { type: "button", class: "btn primary sm", onclick: async () => {
        try {
          await post(`/api/sessions/${encodeURIComponent(S.session.id)}/model`, { model: cloud.key });
          await reloadSessions();
          again();
        } catch (e) {
          toast(e, true);
        }
      } }, `Answer with ${modelName(cloud)} for this chat`));
    btns.append(h("button", { type: "button", class: "btn secondary sm", onclick: () => $("model-select")._button?.click() }, "Pick a model on this device"));
    card.append(btns);
  }
  reply._bubble.append(card);
}
