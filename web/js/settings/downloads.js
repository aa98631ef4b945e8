// Downloads and installs as the node reports them: progress streams into a box, the download
// line with Pause, Resume and Discard, the room check before a download, and "Use a copy I have".

import { dlPct, dlText, roomVerdict } from "../lib/model_words.js";
import { FrameReader } from "../lib/frames.js";
import { childPath } from "../lib/settings_words.js";
import { fmtBytes, friendly } from "../lib/wording.js";
import { $, h, mayLoadFiles, store } from "../core/dom.js";
import { S } from "../core/state.js";
import { afetch, api, expectShape, failureText, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { redrawSettings } from "./window.js";
import { markBusy } from "../ui/busy.js";

const bar = (pct) => h("div", { class: "dl-bar" }, h("i", { style: `width:${pct ?? 0}%` }));

// POSTs the body and follows the progress stream into the box (when there is one).
export async function streamTo(url, body, box, label) {
  const status = h("div", { class: "dl-status muted" });
  const meter = bar(0);
  box?.replaceChildren(h("div", { class: "dl-label" }, label + "…"), meter, status);
  const r = await afetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body ?? {}) });
  if (!r.ok) throw Object.assign(new Error(await failureText(r)), { status: r.status });
  const reader = r.body.getReader();
  const frames = new FrameReader();
  const decoder = new TextDecoder();
  let last = null;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const ev of frames.push(decoder.decode(value, { stream: true }))) {
      if (ev.error) throw Object.assign(new Error(ev.error), { paused: String(ev.error).startsWith("Paused.") });
      last = ev;
      const pct = ev.total ? dlPct(ev) : ev.done ? 100 : 0;
      meter.firstChild.style.width = pct + "%";
      status.textContent = (ev.status ?? "") + (ev.total ? " · " + dlText(ev) : "");
      if (ev.done) return ev;
    }
  }
  if (!last?.done) throw new Error("the stream ended before it finished");
  return last;
}

// An install into a box that keeps its failure and offers Try again; true when it finished.
export async function installIn(box, url, body, label) {
  try {
    await streamTo(url, body, box, label);
    return true;
  } catch (e) {
    if (e.paused) return false;
    box.replaceChildren(h("p", {}, h("b", {}, `${label} did not finish.`)), h("p", {}, friendly(e)),
      h("button", { type: "button", class: "btn secondary sm", onclick: () => installIn(box, url, body, label) }, "Try again"));
    return false;
  }
}

export async function roomFor(bytes, free) {
  const verdict = roomVerdict(bytes, free);
  if (!verdict) return true;
  if (verdict.refuse) {
    await ask({ title: verdict.title, text: verdict.text, cancel: null });
    return false;
  }
  return !!(await ask({ title: verdict.title, text: verdict.text, ok: "Download anyway", cancel: "Not now" }));
}

// A download that belongs to the node: the page only hears how it ended.
export function startDownload(url, body, rerender, readyText) {
  setTimeout(() => rerender(false), 700);
  streamTo(url, body, null, "").then(
    () => {
      toast(readyText || "The download is finished.");
      rerender(true);
    },
    (e) => {
      if (!e.paused) toast(e, true);
      rerender(false);
    },
  );
}

let follower = 0;
export function followDownloads(root, rerender) {
  clearInterval(follower);
  if (!root.querySelector("[data-job]")) return;
  const mine = setInterval(async () => {
    if (follower !== mine || !root.isConnected) return clearInterval(mine);
    let jobs;
    try {
      jobs = expectShape(await api("/api/downloads", { quiet: true }), "/api/downloads", true);
    } catch {
      return;
    }
    for (const line of root.querySelectorAll("[data-job]")) {
      const job = jobs.find((j) => j.key === line.dataset.job);
      if (!job || job.state !== "running") {
        clearInterval(mine);
        return rerender(false);
      }
      line.querySelector(".dl-bar i").style.width = (dlPct(job, Number(line.dataset.size) || 0) ?? 0) + "%";
      line.querySelector(".dl-text").textContent = dlText(job, Number(line.dataset.size) || 0);
    }
  }, 1000);
  follower = mine;
}

// The actions part of a line that can be downloaded.
export function dlCell(job, file, size, getAttrs, load, rerender) {
  const loadBtn = load ? loadButtonFor(load) : null;
  if (!job) return h("div", { class: "dl-cell" }, h("button", { type: "button", class: "btn primary sm", ...getAttrs }, "Get"), loadBtn);
  if (job.state === "running")
    return h("div", { class: "dl-cell dl-live", dataset: { job: job.key, size: String(size ?? 0) } }, bar(dlPct(job, size)), h("span", { class: "dl-text muted" }, dlText(job, size)),
      h("button", { type: "button", class: "btn secondary sm", onclick: async () => {
        try {
          await post("/api/downloads/pause", { key: job.key });
        } catch (e) {
          toast(e, true);
        }
        setTimeout(() => rerender(false), 800);
      } }, "Pause"));
  const stopped = job.state === "failed" || job.error && !String(job.error).startsWith("Paused.")
    ? "Stopped: " + (job.error ? friendly(job.error) : "the download failed")
    : `Paused at ${fmtBytes(job.completed ?? 0)}${size || job.total ? " of " + fmtBytes(size || job.total) : ""}`;
  return h("div", { class: "dl-cell" }, h("span", { class: "muted" }, stopped),
    h("button", { type: "button", class: "btn primary sm", ...getAttrs }, "Resume"),
    h("button", { type: "button", class: "btn secondary sm", onclick: async () => {
      if (!(await ask({ title: "Discard", text: "Throw away what this download has received so far? Getting it again starts from the beginning.", ok: "Discard", danger: true }))) return;
      try {
        await post("/api/local/models/discard", { file });
      } catch (e) {
        toast(e, true);
      }
      rerender(false);
    } }, "Discard"), loadBtn);
}

function loadButtonFor(spec) {
  if (!mayLoadFiles(S.node?.os)) return null;
  return h("button", { type: "button", class: "btn secondary sm", "data-load": "1", onclick: () => openLoader(spec) }, spec.text ?? "Use a copy I have");
}

// ---------------------------------------------------------------- use a copy I have

const HINTS = {
  file: "Pick the file.",
  folder: 'Open the folder that holds its files, then press "Use this folder".',
  either: 'Pick the file, or open the folder that holds its files and press "Use this folder".',
};

export async function filePicker(box, start, mode, done) {
  let answer;
  try {
    answer = expectShape(await api(`/api/fs/dirs?files=true&path=${encodeURIComponent(start ?? "")}`), "/api/fs/dirs");
  } catch (e) {
    box.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    return;
  }
  const go = (path) => filePicker(box, path, mode, done);
  const rows = [...(answer.dirs ?? []).map((name) => h("button", { type: "button", class: "picker-row", onclick: () => go(childPath(answer.path, name)) }, "📁 ", name))];
  if (mode !== "folder")
    for (const f of answer.files ?? [])
      rows.push(h("button", { type: "button", class: "picker-row file", onclick: () => done(childPath(answer.path, f.name), answer.path) }, f.name, h("span", { class: "muted" }, " " + fmtBytes(f.size ?? 0))));
  box.replaceChildren(h("div", { class: "picker" },
    h("div", { class: "mono picker-path" }, answer.path),
    h("div", { class: "set-actions" },
      answer.parent ? h("button", { type: "button", class: "btn secondary sm", onclick: () => go(answer.parent) }, "Up one level") : null,
      h("button", { type: "button", class: "btn secondary sm", onclick: () => go(answer.home ?? "") }, "Home folder"),
      mode !== "file" ? h("button", { type: "button", class: "btn primary sm", onclick: () => done(answer.path, answer.parent || answer.path) }, "Use this folder") : null),
    h("div", { class: "picker-list" }, ...(rows.length ? rows : [h("p", { class: "muted" }, "Nothing here.")]))));
}

export function openLoader(spec) {
  const dlg = $("dlg-load");
  dlg.querySelector(".dlg-title").textContent = spec.label ? `Use a copy you have: ${spec.label}` : "Use a copy you have";
  dlg.querySelector(".load-hint").textContent = HINTS[spec.pick ?? "file"];
  const pick = dlg.querySelector(".load-pick");
  const progress = dlg.querySelector(".load-progress");
  const close = dlg.querySelector('[data-role="cancel"]');
  close.textContent = "Cancel";
  close.disabled = false;
  progress.replaceChildren();
  const onPicked = async (path, folder) => {
    store.set("qlm.loadFrom", folder);
    pick.replaceChildren(h("div", { class: "mono picker-path" }, path));
    const done = markBusy(close);
    try {
      const last = await streamTo("/api/load-file", { ...spec.req, path }, progress, "Checking and copying");
      toast(last?.status || "Loaded");
      close.textContent = "Done";
      await reloadEverything();
      redrawSettings();
    } catch (e) {
      progress.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
      filePicker(pick, folder, spec.pick ?? "file", onPicked);
    } finally {
      done();
    }
  };
  filePicker(pick, store.get("qlm.loadFrom") ?? "", spec.pick ?? "file", onPicked);
  openDialog(dlg);
}
