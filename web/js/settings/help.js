// The help side: the help-and-feedback note with a voice recording and a picture of the screen,
// the manual read inside the app, About, the legal pages and the maker's text overrides.

import { APP } from "../lib/identity.js";
import { friendly } from "../lib/wording.js";
import { WavRecorder, clock } from "../lib/wav.js";
import { settingsTitle } from "../lib/settings_words.js";
import { $, HOSTED, coarsePointer, h, isPhone } from "../core/dom.js";
import { S, set } from "../core/state.js";
import { api, authHeaders, md, post } from "../core/requests.js";
import { closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { settingsPage } from "./window.js";
import { markBusy } from "../ui/busy.js";

export const TAGLINE = "Your own team of AI agents, on your own computers.";
export const BLURB = "Quillmere runs agents that read, write and work in the folders you share with them, think with a model on this computer or a cloud service you choose, and keep their chats on your devices.";

// ---------------------------------------------------------------- text overrides

const builtIn = new WeakMap();

// The maker's published texts, as plain text, on the elements that carry their key; once at start.
export async function applyOverrides() {
  let items = {};
  try {
    const answer = HOSTED ? await (await fetch("../account/api.php?op=content")).json() : await api("/api/content", { quiet: true });
    items = answer?.items && typeof answer.items === "object" ? answer.items : {};
  } catch {
    return;
  }
  set("overrides", items);
  for (const el of document.querySelectorAll("[data-text-key]")) overrideText(el);
}

export function overrideText(el) {
  const key = el.dataset.textKey;
  const attr = el.dataset.textAttr;
  if (!builtIn.has(el)) builtIn.set(el, attr ? el.getAttribute(attr) : el.textContent);
  const value = S.overrides?.[key];
  const text = typeof value === "string" && value.trim() ? value : builtIn.get(el);
  if (attr) el.setAttribute(attr, text);
  else el.textContent = text;
  return el;
}

const keyed = (tag, key, text, cls) => overrideText(h(tag, { class: cls, dataset: { textKey: key } }, text));

// ---------------------------------------------------------------- help and feedback

function whereNow() {
  const page = settingsPage();
  if (page) return `Settings › ${settingsTitle(page)}`;
  if (!$("view-chat").hidden) return "a chat";
  return "the home screen";
}

const LEFT_OUT = ["help-fab", "toasts", "tipbox", "dlg-help"];

// A JPEG of the page as it was when the button was pressed.
async function screenPicture() {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await new Promise((r) => setTimeout(r, 60));
  const lib = window.htmlToImage;
  if (!lib?.toJpeg) throw new Error("no picture library");
  return lib.toJpeg(document.body, {
    quality: 0.6,
    pixelRatio: Math.min(1, 1400 / innerWidth),
    backgroundColor: getComputedStyle(document.body).backgroundColor,
    filter: (node) => {
      if (!(node instanceof Element)) return true;
      if (LEFT_OUT.includes(node.id) || node.hidden || /^(SCRIPT|TEMPLATE)$/.test(node.tagName)) return false;
      if (node.tagName === "DIALOG" && !node.open) return false;
      return true;
    },
  });
}

const help = { recorder: null, audio: null, picture: null };

export function openHelp() {
  const dlg = $("dlg-help");
  const body = dlg.querySelector(".help-body");
  const page = whereNow();
  const hold = isPhone() || coarsePointer();
  stopRecording(true);
  help.audio = null;
  help.picture = null;
  const pictureSlot = h("div", { class: "help-picture muted" }, "Taking a picture of the screen…");
  const { record, state, result } = recorderPart(hold);
  const text = h("textarea", { rows: "3", name: "text", placeholder: "What happened, or what you would like" });
  const send = dlg.querySelector('[data-act="send"]');
  body.replaceChildren(
    h("p", { class: "dlg-text" }, "Tell the people who make the app what went wrong or what you would like. They answer at your account's email."),
    h("div", { class: "help-rec" }, record, state, result),
    h("label", { class: "field" }, h("span", { class: "field-label" }, "Or type it (optional)"), text),
    pictureSlot,
    h("p", { class: "si-error", role: "alert" }),
  );
  send.textContent = "Send";
  send.onclick = () => sendHelp({ dlg, body, send, text, pictureSlot, page });
  dlg.addEventListener("qlm-closed", () => stopRecording(true), { once: true });
  screenPicture().then(
    (url) => {
      help.picture = url;
      pictureSlot.replaceChildren(
        h("img", { src: url, alt: "The screen as it was", class: "help-shot" }),
        h("label", { class: "check" }, h("input", { type: "checkbox", checked: true }), " Send a picture of the screen as it was when you pressed the button"),
      );
    },
    () => (pictureSlot.textContent = "A picture of the screen could not be taken on this device; your note goes without one."),
  );
  openDialog(dlg);
}

// The talk button, held or pressed twice, and what was recorded, to listen to or record again.
function recorderPart(hold) {
  const state = h("p", { class: "help-state muted", role: "status" });
  const howLine = (hold ? "Hold the button while you talk, and let go when you have finished." : "Press once to start, and again when you have finished.") + " Up to two minutes.";
  state.textContent = howLine;
  const label = hold ? "Hold to talk" : "Press to talk";
  const record = h("button", { type: "button", class: "btn primary help-record", "aria-pressed": "false" }, label);
  const result = h("div", { class: "help-result" });

  const showRecorded = (blob, seconds) => {
    help.audio = blob;
    const url = URL.createObjectURL(blob);
    result.replaceChildren(
      h("p", {}, `Recorded ${Math.max(1, Math.round(seconds))} seconds. Listen to it if you like, then press Send.`),
      h("audio", { controls: true, src: url }),
      h("div", { class: "set-actions" },
        h("button", { type: "button", class: "btn secondary sm", onclick: () => start() }, "Record again"),
        h("button", { type: "button", class: "btn secondary sm", onclick: () => ((help.audio = null), result.replaceChildren(), (state.textContent = howLine)) }, "Remove the recording")),
    );
    state.textContent = "";
  };

  const start = async () => {
    if (help.recorder) return;
    result.replaceChildren();
    help.audio = null;
    try {
      help.recorder = await startRecording((seconds) => {
        state.textContent = "Recording… " + clock(seconds);
        if (seconds >= 120) finish();
      });
    } catch (e) {
      state.textContent = friendly(e.name === "NotAllowedError" ? "The microphone was refused. Allow it for this page, then try again." : e);
      return;
    }
    record.textContent = hold ? "Recording — let go to finish" : "Recording — press to finish";
    record.setAttribute("aria-pressed", "true");
    state.textContent = "Recording… 0:00";
  };
  const finish = () => {
    const done = stopRecording();
    record.textContent = label;
    record.setAttribute("aria-pressed", "false");
    if (!done) return;
    if (done.ms < 600) state.textContent = hold ? "That was too short. Hold the button for as long as you talk." : "That was too short. Press once to start, talk, then press again.";
    else if (done.peak < 0.002) state.textContent = "The recording ran but no sound came through. Check that the right microphone is chosen and not muted, then try again.";
    else showRecorded(done.blob, done.ms / 1000);
  };
  if (hold) {
    record.onpointerdown = (e) => (e.preventDefault(), start());
    record.onpointerup = record.onpointerleave = () => help.recorder && finish();
  } else record.onclick = () => (help.recorder ? finish() : start());
  return { record, state, result };
}

async function sendHelp({ dlg, body, send, text, pictureSlot, page }) {
  const error = body.querySelector(".si-error");
  error.textContent = "";
  const typed = text.value.trim();
  if (!help.audio && !typed) {
    error.textContent = "Record or type what is wrong first.";
    return;
  }
  const done = markBusy(send, "Sending…");
  try {
    const audio = help.audio ? await dataUrl(help.audio) : "";
    const tick = pictureSlot.querySelector("input");
    const picture = tick?.checked && help.picture ? help.picture : "";
    await post("/api/account/support", { text: typed, audio, picture, page }, { loud: true });
    closeDialog(dlg, "ok");
    toast("Thank you. Your note is on its way, and the answer comes to your account's email.");
  } catch (e) {
    error.textContent = friendly(e, "account");
    done();
  }
}

function dataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// Records the microphone, mono with echo cancellation and noise suppression, into WAV.
async function startRecording(onTick) {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  const recorder = new WavRecorder(stream);
  recorder.start();
  const began = performance.now();
  const timer = setInterval(() => onTick((performance.now() - began) / 1000), 250);
  return { stream, recorder, began, timer };
}

function stopRecording(discard = false) {
  const r = help.recorder;
  if (!r) return null;
  help.recorder = null;
  clearInterval(r.timer);
  let blob = null;
  r.recorder.ondataavailable = (e) => (blob = e.data);
  r.recorder.stop();
  for (const track of r.stream.getTracks()) track.stop();
  if (discard || !blob) return null;
  return { ms: performance.now() - r.began, peak: r.recorder.peak, blob };
}

// ---------------------------------------------------------------- manual

export async function renderManualPage(pane) {
  // Always this device's own manual, never another computer's.
  const [r, node] = await Promise.all([fetch("/help/manual.md", { cache: "no-cache" }), fetch("/api/node", { headers: authHeaders() }).then((x) => x.json()).catch(() => null)]);
  if (!r.ok) throw new Error("the manual could not be read");
  // The program's version has one home, the node: the manual names whichever is running.
  const text = (await r.text()).replace("{version}", node?.version ? String(node.version) : "as installed here");
  const article = h("article", { class: "md manual", html: md(text) });
  const toc = h("nav", { class: "manual-toc", "aria-label": "Contents" });
  article.querySelectorAll("h2").forEach((heading, i) => {
    heading.id = "manual-" + (i + 1);
    toc.append(h("a", { href: "#" + heading.id, onclick: (e) => (e.preventDefault(), heading.scrollIntoView({ behavior: "smooth", block: "start" })) }, heading.textContent));
  });
  pane.replaceChildren(h("div", { class: "manual-wrap" }, toc, article));
}

// ---------------------------------------------------------------- about

function aboutContent() {
  const version = S.node?.version ?? "";
  return h("div", { class: "about" },
    h("img", { class: "about-logo", src: "brand/qlm-wing.png", alt: "" }),
    keyed("p", "app.about.tagline", TAGLINE, "about-tagline"),
    h("h2", { class: "about-name" }, APP.name, " ", h("span", { class: "muted about-version" }, version ? "v" + version : "")),
    keyed("p", "app.about.blurb", BLURB, "about-blurb"),
    h("p", { class: "about-update", id: "about-update" }),
    familyFooter(),
  );
}

export function familyFooter() {
  return h("p", { class: "family muted" }, `${APP.name} is made by ${APP.company}. `, h("a", { href: APP.site }, "Our other programs"), " · ", h("a", { href: `mailto:${APP.support}` }, "Support"));
}

export async function renderAboutPage(pane) {
  pane.replaceChildren(aboutContent());
  (await import("./updates.js")).renderUpdate();
}

export async function openAbout() {
  const dlg = $("dlg-about");
  dlg.querySelector(".about-body").replaceChildren(aboutContent());
  openDialog(dlg);
  (await import("./updates.js")).renderUpdate();
}

// ---------------------------------------------------------------- legal pages

const LEGAL = { terms: "Terms of Use", privacy: "Privacy Policy", contact: "Contact" };

export async function openPage(key) {
  if (!(key in LEGAL)) return;
  const dlg = $("dlg-page");
  dlg.querySelector(".dlg-title").textContent = LEGAL[key];
  const body = dlg.querySelector(".page-body");
  body.replaceChildren(h("p", { class: "muted" }, "Loading…"));
  if (!dlg.open) openDialog(dlg);
  try {
    const r = await fetch(`legal/${key}.html`, { cache: "no-store" });
    if (!r.ok) throw new Error(String(r.status));
    // Our own fragment, served by this node; still cleaned, as every inserted HTML is.
    body.innerHTML = window.DOMPurify.sanitize(await r.text());
  } catch {
    body.replaceChildren(h("p", {}, "Read it at ", h("a", { href: `${APP.site}legal/${key}` }, `${APP.site}legal/${key}`), "."));
  }
  for (const a of body.querySelectorAll("a[href]")) {
    const other = /(?:^|\/)legal\/(terms|privacy|contact)\.html$|^#(terms|privacy|contact)$/.exec(a.getAttribute("href"));
    if (other) a.onclick = (e) => (e.preventDefault(), openPage(other[1] ?? other[2]));
  }
}
