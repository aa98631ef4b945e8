// The composer: text, files, interview mode and the context meter.

import { ago, esc, friendly, num } from "../lib/wording.js";
import { contextMeter } from "../lib/chat_words.js";
import { $, coarsePointer, fill, h, icon, isPhone, setIcon, store } from "../core/dom.js";
import { S, announce, set } from "../core/state.js";
import { api, failureText, post } from "../core/requests.js";
import { closeDialog, focusBehind, infoWindow, openDialogs } from "./windows.js";
import { toast } from "./notices.js";
import { reloadSessions } from "../core/loading.js";
import { view } from "./frame.js";
import { drawLocalityBadge } from "./model_menu.js";
import { renderMessages } from "./messages.js";
import { switchFilesOn } from "./files_on.js";
import { holdState, recording, setVoiceMode, startRec, stopRec, voiceModeOn } from "./voice.js";
import { markBusy } from "./busy.js";

export const pendingFiles = [];

// Not on a touch screen, where a focused field brings up the keyboard over the chat.
export function focusComposer() {
  if (!coarsePointer()) setTimeout(() => focusBehind($("input")), 0);
}

const enterSends = () => store.get("qlm.enter", "1") !== "0" && !isPhone() && !coarsePointer();

function drawEnter() {
  const b = $("enter-btn");
  const on = store.get("qlm.enter", "1") !== "0";
  b.classList.toggle("on", on);
  b.setAttribute("aria-pressed", String(on));
  setIcon(b, on ? "enter" : "newline");
  const tip = on
    ? "Enter sends the message; Shift with Enter starts a new line. Press to make Enter start a new line instead."
    : "Enter starts a new line, and the Send button sends. Press to make Enter send the message.";
  b.dataset.tip = tip;
  b.setAttribute("aria-label", tip);
}

// The unsent text of each chat (and of the new chat of an agent or project) stays in the page's
// storage until it is sent or cleared, so a reload or a failed send loses nothing.
export function draftKey() {
  if (S.session) return `qlm.draft.c/${S.session.id}`;
  if (!S.agent) return null;
  return `qlm.draft.a/${S.agent.slug}` + (S.project ? `/p/${S.project.slug}` : "");
}

export function saveDraft(key = draftKey()) {
  if (!key) return;
  const text = $("input").value;
  if (text.trim()) store.set(key, text);
  else store.del(key);
}

export function loadDraft() {
  const key = draftKey();
  $("input").value = (key && store.get(key)) || "";
  growInput();
}

export function growInput() {
  const t = $("input");
  t.style.height = "auto";
  t.style.height = Math.min(t.scrollHeight, innerHeight * 0.4) + "px";
  document.documentElement.style.setProperty("--composer-h", $("composer").offsetHeight + "px");
}

export function drawChips() {
  const box = $("attach-chips");
  box.innerHTML = "";
  box.hidden = !pendingFiles.length;
  pendingFiles.forEach((f, i) => {
    const x = h("button", { type: "button", title: "Remove", "aria-label": "Remove" }, "×");
    x.onclick = () => {
      pendingFiles.splice(i, 1);
      drawChips();
    };
    box.append(h("span", { class: "att-chip" }, icon("file"), f.name, x));
  });
  growInput();
}

function attach(files) {
  for (const f of files) {
    if (!f.name || f.name === "image.png") pendingFiles.push(new File([f], `pasted-${Date.now()}.png`, { type: f.type }));
    else pendingFiles.push(f);
  }
  drawChips();
}

function composerShown() {
  return !$("view-chat").hidden && !openDialogs.length;
}

export function wireComposer() {
  const input = $("input");
  input.addEventListener("input", () => (growInput(), saveDraft()));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && enterSends()) {
      e.preventDefault();
      announce("send");
    }
  });
  input.addEventListener("paste", (e) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length) {
      e.preventDefault();
      attach(files);
    }
  });
  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    announce("send");
  });
  $("enter-btn").onclick = () => {
    store.set("qlm.enter", store.get("qlm.enter", "1") === "0" ? "1" : "0");
    drawEnter();
  };
  $("attach-btn").onclick = () => $("file-input").click();
  $("file-input").onchange = (e) => {
    attach([...e.target.files]);
    e.target.value = "";
  };
  $("interview-btn").onclick = toggleInterview;
  $("files-chip").onclick = switchFilesOn;
  $("ctx-meter").onclick = openContextWindow;
  $("model-select").addEventListener("change", onModelChange);
  let depth = 0;
  const light = (on) => $("view-chat").classList.toggle("drop-on", on);
  window.addEventListener("dragenter", (e) => {
    if (!e.dataTransfer?.types?.includes("Files")) return;
    depth++;
    if (composerShown()) light(true);
  });
  window.addEventListener("dragleave", () => {
    if (--depth <= 0) {
      depth = 0;
      light(false);
    }
  });
  window.addEventListener("dragover", (e) => e.dataTransfer?.types?.includes("Files") && e.preventDefault());
  window.addEventListener("drop", (e) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    depth = 0;
    light(false);
    if (composerShown()) attach([...e.dataTransfer.files]);
    else toast("Open a chat, then drop the files on it.");
  });
  // The desktop window hands its drops over as paths of this computer.
  window.__qlmDrag = async (kind, paths = []) => {
    if (kind === "enter") return light(true);
    if (kind === "leave") return light(false);
    light(false);
    if (!composerShown()) return toast("Open a chat, then drop the files on it.");
    const failed = [];
    for (const path of paths) {
      try {
        const r = await fetch(`/api/fs/file?path=${encodeURIComponent(path)}`);
        if (!r.ok) throw new Error(await failureText(r));
        // The page itself is never a dropped file.
        if ((r.headers.get("content-type") || "").includes("text/html")) throw new Error("no such route");
        attach([new File([await r.blob()], path.split(/[\\/]/).pop())]);
      } catch (e) {
        failed.push(`${path.split(/[\\/]/).pop()} (${friendly(e).replace(/\.$/, "")})`);
      }
    }
    // Led by the page's own words, so a file's name keeps its letters as written.
    if (failed.length) toast(`Not attached: ${failed.join("; ")}.`, true);
  };
  wireVoice();
  new ResizeObserver(() => document.documentElement.style.setProperty("--composer-h", $("composer").offsetHeight + "px")).observe($("composer"));
  drawEnter();
}

export function drawInterview() {
  const b = $("interview-btn");
  b.classList.toggle("on", S.interview);
  b.setAttribute("aria-pressed", String(S.interview));
}

async function toggleInterview() {
  const on = !S.interview;
  set("interview", on);
  if (S.session) {
    try {
      await post(`/api/sessions/${encodeURIComponent(S.session.id)}/interview`, { on });
    } catch (e) {
      set("interview", !on);
      return toast(e, true);
    }
  }
  toast(on ? "Interview mode on: the agent will ask its questions as cards." : "Interview mode off.");
}

export async function readInterview() {
  const s = S.session;
  if (!s) return;
  try {
    const answer = await api(`/api/sessions/${encodeURIComponent(s.id)}/interview`, { quiet: true });
    if (S.session?.id !== s.id) return;
    set("interview", !!answer?.on);
  } catch {}
}

async function onModelChange() {
  const key = $("model-select").value;
  drawLocalityBadge(key);
  if (!S.session) {
    set("pendingModel", key ? { agent: S.agent?.slug, project: S.project?.slug ?? null, key } : null);
    if (key && view().querySelector(".needs-model")) renderMessages([]);
    return;
  }
  try {
    await post(`/api/sessions/${encodeURIComponent(S.session.id)}/model`, { model: key });
    await reloadSessions();
    toast("This chat now uses the model you chose.");
  } catch (e) {
    toast(e, true);
    // The header shows again the model the chat uses.
    await reloadSessions();
  }
}

let contextAnswer = null;

export async function updateContext() {
  const meter = $("ctx-meter");
  const s = S.session;
  if (!s) return (meter.hidden = true);
  let ctx;
  try {
    ctx = await api(`/api/sessions/${encodeURIComponent(s.id)}/context`, { quiet: true });
  } catch {
    return (meter.hidden = true);
  }
  if (S.session?.id !== s.id) return;
  const m = contextMeter(ctx);
  contextAnswer = ctx;
  meter.hidden = !m;
  if (!m) return;
  meter.className = "ctx-meter" + (m.level ? " " + m.level : "");
  meter.querySelector(".ctx-bar i").style.width = m.width + "%";
  meter.querySelector(".ctx-text").textContent = m.label;
  meter.dataset.tip = m.tip;
  // Its name begins with what it shows, so a person who says what they see can reach it by voice.
  meter.setAttribute("aria-label", `${m.label}. ${m.tip}`);
}

function openContextWindow() {
  const ctx = contextAnswer;
  const s = S.session;
  if (!ctx || !s) return;
  const m = contextMeter(ctx);
  const words = (n) => num(Math.round((n * 0.75) / 100) * 100);
  let html = `<p>About ${words(ctx.used)} of ${words(ctx.limit)} words (${m.pct}%).</p>`;
  if (s.model?.provider === "starter")
    html += "<p>The included starter model could hold more, but the free service caps each chat at this size; your own key under Settings › Your models lifts the cap.</p>";
  html += ctx.compact_at
    ? `<p>At ${ctx.compact_at}% the oldest part of the chat is summarised, and the model reads the summary in its place.</p>`
    : "<p>Summarising is off (Settings › Advanced); the oldest messages stop counting when the chat is full.</p>";
  if (ctx.summary?.made) html += `<p>The summary was made ${esc(ago(Number(ctx.summary.made) || Date.parse(ctx.summary.made) / 1000))}.</p>`;
  infoWindow("How full this chat is", html, null, [
    {
      label: "Summarise now",
      primary: true,
      onClick: async (body, button) => {
        const done = markBusy(button);
        const note = h("p", { class: "muted", role: "status" }, "The model is writing the summary…");
        body.append(note);
        try {
          await post(`/api/sessions/${encodeURIComponent(s.id)}/compact`, {}, { loud: true });
          closeDialog($("dlg-info"));
          toast("The oldest part of this chat is summarised.");
          announce("open-chat", { session: s, fromRoute: true });
        } catch (e) {
          note.className = "bad";
          note.textContent = friendly(e);
          done();
        }
      },
    },
  ]);
}

// ---------------------------------------------------------------- talking

const MIC_SVG = '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/></svg>';
const WAVE_SVG = '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 10v4M8 7v10M12 4v16M16 7v10M20 10v4"/></svg>';
const TAP_MS = 350;
const SLIDE_PX = 48;

function drawVoiceMode() {
  const b = $("btn-voice-mode");
  const on = voiceModeOn();
  b.classList.toggle("on", on);
  b.setAttribute("aria-pressed", String(on));
  fill(b, h("span", { class: "vm-icon", html: WAVE_SVG }), on ? h("span", { class: "vm-words" }, "Voice mode on") : null);
  const tip = on ? "Voice mode is on: click to switch it off" : "Voice mode: talk hands-free; what you say is sent and the reply is read aloud";
  b.dataset.tip = tip;
  b.setAttribute("aria-label", tip);
}

// The microphone and voice mode, beside the composer's own buttons.
function wireVoice() {
  const phone = isPhone();
  const tip = phone ? "Hold to talk; let go to use what you said; slide away to cancel" : "Talk: click to start, click again to stop";
  const mic = h("button", { type: "button", id: "btn-mic", class: "icon-btn mic-btn", "data-tip": tip, "aria-label": tip, "aria-pressed": "false", html: MIC_SVG });
  const mode = h("button", { type: "button", id: "btn-voice-mode", class: "chip-btn voice-mode-btn" });
  $("enter-btn").before(h("span", { class: "mic-wrap" }, mic), mode);
  drawVoiceMode();
  mode.onclick = () => {
    setVoiceMode(!voiceModeOn());
    drawVoiceMode();
  };
  const toggle = () => (recording() ? stopRec() : startRec(null, mic));
  if (!phone) mic.onclick = toggle;
  else wireHold(mic);
  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey && e.code === "Space" && !e.repeat) {
      e.preventDefault();
      toggle();
    }
  });
}

// On a phone: press and hold to talk, let go to use it, slide away to cancel.
function wireHold(mic) {
  const hold = holdState();
  mic.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    if (recording()) return stopRec();
    Object.assign(hold, { active: true, cancelled: false, down: performance.now() });
    mic.setPointerCapture?.(e.pointerId);
    startRec(null, mic);
  });
  const lift = (cancelled) => {
    if (!hold.active) return;
    hold.active = false;
    const tap = performance.now() - hold.down < TAP_MS;
    if (tap) toast("Hold the microphone while you talk, then let go.");
    hold.cancelled = cancelled || (tap ? "tap" : "lifted");
    stopRec(cancelled || (tap ? "tap" : false));
  };
  mic.addEventListener("pointerup", () => lift(false));
  mic.addEventListener("pointercancel", () => lift(true));
  mic.addEventListener("pointermove", (e) => {
    if (!hold.active) return;
    const r = mic.getBoundingClientRect();
    const out = Math.max(r.left - e.clientX, e.clientX - r.right, r.top - e.clientY, e.clientY - r.bottom);
    if (out > SLIDE_PX) lift(true);
  });
}
