// Settings › Backup: sealed backups into a folder on this computer, made on a schedule or now and
// restored from the list, and the daily copy kept on the account service.

import { fmtBytes, friendly } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { announce, setMany } from "../core/state.js";
import { setHash } from "../core/router.js";
import { api, post } from "../core/requests.js";
import { loadAccount, reloadEverything } from "../core/loading.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { folderPicker } from "./computer.js";
import { closeSettings } from "./window.js";
import { button, lead, section } from "./team.js";
import { markBusy } from "../ui/busy.js";

const EVERY = [[5, "Every 5 minutes"], [15, "Every 15 minutes"], [60, "Every hour"], [1440, "Every day"], [4320, "Every 3 days"], [10080, "Every week"]];
const MIB = 1048576;
// Seconds since 1970, or a date text.
const dateText = (when) => new Date(typeof when === "number" ? when * 1000 : when).toLocaleString();
const failed = (e) => toast(friendly(e, "account"), true);
// What a restore does: what the archive holds is put back, and what was made after it stays.
const RESTORE_WORDS = (what) => `The agents, chats, memory and settings the ${what} holds are put back as they were then. What you made after it stays.`;

export async function renderBackupPage(pane, ctx) {
  const account = (await loadAccount()) ?? {};
  let local;
  try {
    local = await api("/api/account/backup/local");
  } catch (e) {
    if (ctx.current()) pane.replaceChildren(h("p", { class: "set-error", role: "alert" }, friendly(e, "account")));
    return;
  }
  if (!ctx.current()) return;
  // Each part carries a key, so a redraw puts the focus back on the same part's button.
  const cloud = h("div", { class: "bk-cloud", dataset: { key: "cloud" } }, h("p", { class: "muted" }, "Loading…"));
  pane.replaceChildren(
    lead("A backup holds your agents, chats, memory, skills, settings and the files in chats, sealed with a key made from your password, so only your sign-in opens it. Models and engines are not included; the app downloads them again when needed."),
    folderSection(local, ctx),
    section("Backup on our service", cloud),
  );
  // Awaited, so that a redraw gives the focus back once the service's part is drawn too.
  await drawCloud(cloud, account, ctx);
}

function folderSection(local, ctx) {
  const settings = local.settings ?? {};
  const parts = local.parts ?? [];
  const chosen = { folder: settings.folder ?? null };
  const on = h("input", { type: "checkbox", checked: !!settings.enabled, name: "bk-enabled" });
  const every = h("select", { name: "bk-every" }, ...EVERY.map(([minutes, label]) => h("option", { value: String(minutes), selected: minutes === (settings.every_minutes ?? 1440) }, label)));
  const keep = h("input", { type: "number", min: "1", max: "100", value: String(settings.keep ?? 5), name: "bk-keep", class: "bk-keep" });
  const include = settings.include ?? [];
  const all = h("input", { type: "checkbox", checked: include.length === 0, name: "bk-all" });
  const boxes = parts.map((part) => [part.id, h("input", { type: "checkbox", checked: include.length === 0 || include.includes(part.id), disabled: include.length === 0, dataset: { part: part.id } })]);
  all.onchange = () => boxes.forEach(([, box]) => ((box.disabled = all.checked), all.checked && (box.checked = true)));
  const browser = h("div", { class: "set-picker" });
  const values = () => ({
    enabled: on.checked,
    folder: chosen.folder,
    every_minutes: Number(every.value),
    keep: Math.min(100, Math.max(1, Number(keep.value) || 5)),
    include: all.checked ? [] : boxes.filter(([, box]) => box.checked).map(([id]) => id),
  });
  const save = async (quietly) => {
    const v = values();
    if (v.enabled && !v.folder) return toast("Choose a folder first.", true), false;
    if (!all.checked && v.include.length === 0) return toast("Tick at least one part, or Everything.", true), false;
    try {
      await post("/api/account/backup/local", v, { loud: true });
    } catch (e) {
      return failed(e), false;
    }
    if (!quietly) toast("The backup settings are saved.");
    return true;
  };
  // Once a folder is chosen the person's next step is on its row: the focus goes to its button.
  const pick = () => folderPicker(browser, chosen.folder ?? local.home, async (path) => {
    chosen.folder = path;
    if (!(await save(true))) return;
    await ctx.redraw();
    document.querySelector('#dlg-settings [data-key="folder"] .bk-folder-row button')?.focus();
  }, { ok: "Use this folder" });
  const last = settings.last_run ? dateText(settings.last_run) + (settings.last_error ? ` · it failed: ${settings.last_error}` : "") : "never";
  const files = local.files ?? [];
  return section("Backup to a folder", h("div", { dataset: { key: "folder" } },
    h("label", { class: "si-check" }, on, h("span", {}, "Keep a backup in a folder on this computer")),
    h("div", { class: "set-row bk-folder-row" }, h("div", { class: "set-row-main" }, h("b", {}, "Folder "), h("span", { class: "mono bk-folder" }, chosen.folder ?? "none chosen yet")),
      button(chosen.folder ? "Change" : "Choose a folder", pick)),
    browser,
    h("label", { class: "set-row" }, h("span", {}, "How often "), every),
    h("label", { class: "set-row" }, h("span", {}, "keeps the newest "), keep, h("span", {}, " backups")),
    h("div", { class: "set-row bk-parts" }, h("span", {}, "What goes in "),
      h("label", { class: "si-check" }, all, h("span", {}, "Everything")),
      ...boxes.map(([id, box]) => h("label", { class: "si-check" }, box, h("span", {}, parts.find((p) => p.id === id)?.name ?? id)))),
    h("p", { class: "muted bk-last" }, "Last run: ", last),
    h("div", { class: "set-actions" }, button("Save", () => save(false), "primary sm"),
      chosen.folder ? button("Back up now", (e) => backUpNow(e.currentTarget, "Packing…", "/api/account/backup/local/now", "written", ctx)) : null),
    files.length
      ? h("div", { class: "set-list bk-files" }, ...files.map((f) => h("div", { class: "set-row" },
        h("div", { class: "set-row-main" }, h("div", { class: "mono" }, f.name), h("div", { class: "muted" }, `${fmtBytes(f.size)} · ${dateText(f.when)}`)),
        button("Restore", () => restoreFile(f.file)))))
      : null,
  ));
}

// A backup made now, the button busy meanwhile; its size told, the page drawn again.
async function backUpNow(btn, busy, path, done, ctx) {
  const release = markBusy(btn, busy);
  try {
    const made = await post(path, {}, { loud: true });
    toast(`Done: ${fmtBytes(made?.size)} ${done}.`);
    await ctx.redraw();
  } catch (e) {
    failed(e);
    release();
  }
}

async function restoreFile(file) {
  const sure = await ask({ title: "Restore this backup onto this computer?", text: RESTORE_WORDS("backup"), ok: "Restore" });
  if (!sure) return;
  try {
    await post("/api/account/backup/local/restore", { file }, { loud: true });
  } catch (e) {
    return failed(e);
  }
  await restored("The backup is restored.");
}

// Home, with no agent open: the header and the lists are drawn from the restored state, not from
// the agent that was open before.
async function restored(text) {
  setMany({ agent: null, project: null, session: null, projects: [] });
  setHash("#/");
  await reloadEverything();
  await loadAccount();
  closeSettings();
  announce("show-home");
  toast(text);
}

async function drawCloud(box, account, ctx) {
  let info = null;
  try {
    info = await api("/api/account/backup", { quiet: true });
  } catch (e) {
    box.replaceChildren(h("p", { class: "set-error", role: "alert" }, friendly(e, "account")));
    return;
  }
  if (!ctx.current()) return;
  const stored = info?.backup ?? null;
  const daily = h("input", { type: "checkbox", checked: !!account.backup, name: "bk-daily" });
  daily.onchange = async () => {
    try {
      await post("/api/account/local", { backup: daily.checked }, { loud: true });
      toast(daily.checked ? "The daily copy on our service is on." : "The daily copy on our service is off.");
    } catch (e) {
      daily.checked = !daily.checked;
      failed(e);
    }
  };
  const restore = async () => {
    const sure = await ask({ title: "Restore the stored copy onto this computer?", text: RESTORE_WORDS("copy"), ok: "Restore" });
    if (!sure) return;
    try {
      await post("/api/account/backup/restore", {}, { loud: true });
    } catch (e) {
      return failed(e);
    }
    await restored("The backup is restored.");
  };
  const remove = async () => {
    if (!(await ask({ title: "Delete the stored copy?", ok: "Delete", danger: true }))) return;
    try {
      await api("/api/account/backup", { method: "DELETE", loud: true });
    } catch (e) {
      return failed(e);
    }
    ctx.redraw();
  };
  // A copy the service tells no time or note of shows its size alone, with no middle dot left hanging.
  const copy = stored ? [fmtBytes(stored.size), stored.updated ? dateText(stored.updated) : "", String(stored.note ?? "")].filter(Boolean).join(" · ") : "none yet";
  const max = info?.max_bytes ? ` (up to ${Math.round(info.max_bytes / MIB)} MB)` : "";
  box.replaceChildren(
    h("p", { class: "muted" }, "A copy kept on the account service, refreshed daily, for restoring onto a new computer at sign-in. It is included for now and becomes part of the paid plan later."),
    h("label", { class: "si-check" }, daily, h("span", {}, "Keep a copy on our service, refreshed daily")),
    h("p", { class: "bk-stored" }, h("b", {}, "Stored copy: "), copy + max),
    h("p", { class: "muted" }, "Last run from here: ", account.last_backup ? dateText(account.last_backup) : "never"),
    h("div", { class: "set-actions" }, button("Back up now", (e) => backUpNow(e.currentTarget, "Packing and uploading…", "/api/account/backup", "uploaded", ctx)),
      stored ? button("Restore onto this computer", restore) : null,
      stored ? button("Delete the stored copy", remove) : null),
  );
}
