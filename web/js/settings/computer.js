// Settings › This computer: Folders, Display & install, Storage, and under Advanced the
// connection details and the background programs; with the folder browser other pages use.

import { childPath, envLines, envText, folderOwner, folderWords, settingsTitle, versionWords } from "../lib/settings_words.js";
import { fmtBytes, friendly, newId, plural, updateNote } from "../lib/wording.js";
import { $, fill, h, store } from "../core/dom.js";
import { S, set } from "../core/state.js";
import { api, expectShape, post } from "../core/requests.js";
import { applyAppearance } from "../ui/frame.js";
import { ask, closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { familyFooter } from "./help.js";
import { goLink, pageShown, phoneLike } from "./window.js";
import { updateLooks } from "./updates.js";
import { badge, button, lead, section } from "./team.js";
import { markBusy } from "../ui/busy.js";

const quietList = async (path, member) => {
  try {
    const value = await api(path, { quiet: true });
    return member ? value?.[member] ?? [] : Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
};

// The folder browser: the path, up, home, "Share this folder" and one button per sub-folder.
export async function folderPicker(box, start, done, { ok = "Share this folder" } = {}) {
  box.replaceChildren(h("p", { class: "muted" }, "Loading…"));
  let answer;
  try {
    answer = expectShape(await api(`/api/fs/dirs?path=${encodeURIComponent(start ?? "")}`), "/api/fs/dirs");
  } catch (e) {
    box.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    return;
  }
  const go = (path) => folderPicker(box, path, done, { ok });
  const dirs = answer.dirs ?? [];
  box.replaceChildren(
    h("div", { class: "picker" },
      h("div", { class: "mono picker-path" }, answer.path),
      h("div", { class: "set-actions" },
        answer.parent ? button("Up one level", () => go(answer.parent)) : null,
        button("Home folder", () => go(answer.home ?? "")),
        button(ok, () => done(answer.path), "primary sm"),
        button("Cancel", () => box.replaceChildren())),
      h("div", { class: "picker-list" }, ...(dirs.length ? dirs.map((name) => h("button", { type: "button", class: "picker-row", onclick: () => go(childPath(answer.path, name)) }, "📁 ", name)) : [h("p", { class: "muted" }, "No folders inside.")]))),
  );
}

// ---------------------------------------------------------------- folders

export async function renderFoldersPage(pane, ctx) {
  const answer = expectShape(await api("/api/folders"), "/api/folders");
  const folders = answer.folders ?? [];
  const home = answer.home;
  const saveList = async (list) => {
    try {
      await post("/api/folders", { folders: list });
      toast("Your changes are saved.");
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const browser = h("div", { class: "set-picker" });
  pane.replaceChildren(
    lead("Agents can read and write files only inside the folders you share here. Nothing is shared until you add a folder. Each agent can use all of these or only the ones you tick in its settings."),
    folders.length
      ? h("div", { class: "set-list" }, ...folders.map((f) => h("div", { class: "set-row" }, h("div", { class: "set-row-main mono" }, folderWords(f, home)), button("Stop sharing", () => saveList(folders.filter((x) => x !== f))))))
      : h("p", { class: "muted" }, "No folders shared yet."),
    h("div", { class: "set-actions" }, button("Add a folder", () => folderPicker(browser, home, (path) => saveList([...folders.filter((x) => x !== path), path])), "primary sm")),
    browser,
  );
}

// ---------------------------------------------------------------- display & install

const SIZES = [["Compact", 15], ["Normal", 16], ["Large", 18], ["Larger", 20], ["Largest", 22]];

export async function renderNodePage(pane) {
  const node = expectShape(await api("/api/node"), "/api/node");
  set("node", node);
  const parts = phoneLike() ? [] : await quietList("/api/runtime", "components");
  const current = Number(store.get("qlm.textsize")) || 16;
  const size = h("select", { "aria-label": "Text size" }, ...SIZES.map(([label, px]) => h("option", { value: String(px), selected: px === current }, `${label} (${px} px)`)));
  size.onchange = () => {
    document.documentElement.style.fontSize = size.value + "px";
    store.set("qlm.textsize", size.value);
  };
  const light = document.documentElement.classList.contains("light");
  const look = button(`Switch to ${light ? "dark" : "light"}`, () => {
    applyAppearance(document.documentElement.classList.contains("light") ? "dark" : "light");
    look.textContent = `Switch to ${document.documentElement.classList.contains("light") ? "dark" : "light"}`;
  });
  const u = S.update;
  const versionLine = h("span", {}, node.version ?? "");
  if (u?.newer && u.latest && u.latest !== node.version) versionLine.append(updateNote({ newer: u.latest }), h("a", { href: u.url || u.file || "https://tarnwick.com/download" }, "get it"));
  else versionLine.append(updateNote(updateLooks()));
  const account = S.account;
  const folderName = account?.signed_in ? folderOwner(account.name || account.email) : folderWords(node.data_dir, null);
  const fact = (label, value, tip) => h("div", { class: "set-fact" }, h("dt", { "data-tip": tip }, label), h("dd", {}, value));
  const roots = node.tool_roots ?? [];
  fill(pane,
    section("Display",
      h("div", { class: "set-inline" }, h("label", { class: "set-inline" }, "Text size ", size), h("span", { class: "muted" }, "It is remembered on this computer.")),
      h("div", { class: "set-inline" }, h("span", {}, "Appearance"), look)),
    section("This install",
      h("dl", { class: "set-facts" },
        fact("Computer name", node.node?.name ?? ""),
        fact("Version", versionLine),
        fact("Your folder", folderName, `Your agents, chats, memory, skills, settings and keys (on disk: ${node.data_dir}). Each account here has its own folder; updates never touch them.`),
        fact("Shared folder", node.shared_dir || node.data_dir, "Models, engines and runners, downloaded once and shared by every account here."),
        fact("Folders agents may touch", roots.length ? roots.join(", ") : "None shared yet."))),
    phoneLike() ? null : section("Installed by the app",
      parts.length
        ? h("div", { class: "set-list" }, ...parts.map((p) => h("div", { class: "set-row" }, h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, p.label ?? p.id), h("div", { class: "muted" }, p.installed ? versionWords(p) : "Not yet. It installs the first time it is needed.")), badge(p.installed ? "READY" : "NOT YET", p.installed ? "ok" : "neutral"))))
        : h("p", { class: "muted" }, "Nothing installed yet.")),
    familyFooter(),
    h("details", { class: "set-fold" }, h("summary", {}, "Advanced"),
      h("p", {}, "Agents live as plain files under the data folder (agents/<name>/prompt.md, memory.md, avatar.png, projects/) that any editor may change; the app picks them up on the next chat."),
      h("p", {}, "Install id: ", h("span", { class: "mono" }, node.node?.id ?? ""))),
  );
}

// ---------------------------------------------------------------- storage

const dayWords = (n) => (n === 1 ? "a day" : `${n} days`);

export async function renderStoragePage(pane, ctx) {
  pane.replaceChildren(h("p", { class: "muted" }, "Measuring…"));
  const st = expectShape(await api("/api/storage", { quiet: true }), "/api/storage");
  // The node answers 0 where it cannot measure the drive.
  const known = st.free_bytes > 0;
  const low = known && st.keep_free != null && st.free_bytes < st.keep_free;
  const stale = st.stale_partials ?? [];
  const act = async (line) => {
    const r = line.remove ?? {};
    const name = line.name;
    const question =
      r.kind === "clear" ? [`Clear ${name.toLowerCase()}? They are made again when needed.`, "Clear"]
      : r.kind === "text-part" || r.kind === "runtime-leftover" ? [`Discard what arrived of ${name}?`, "Discard"]
      : [`Remove ${name} from this computer? It can be downloaded again.`, "Remove"];
    if (!(await ask({ title: question[1], text: question[0], ok: question[1], danger: true }))) return;
    try {
      if (r.kind === "text-model") await post("/api/local/models/delete", { file: r.file });
      else if (r.kind === "text-part") await post("/api/local/models/discard", { file: r.file });
      else if (r.kind === "media-model") await post("/api/media/remove", { repo: r.repo });
      else if (r.kind === "clear") await post("/api/storage/clear", { dir: r.dir });
      else if (r.kind === "runtime-leftover") await post("/api/storage/clear", { leftover: r.name ?? name });
      toast("It is removed, and the space is free again.");
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const groups = (st.groups ?? []).map((g) =>
    section(g.title,
      (g.lines ?? []).length
        ? h("div", { class: "set-list" }, ...g.lines.map((line) => {
            const kind = line.remove?.kind;
            const label = kind === "clear" ? "Clear" : line.partial ? "Discard" : "Remove";
            const detail = (line.detail ?? "") + (line.partial && line.age_days >= 7 ? ` · untouched for ${dayWords(line.age_days)}` : "");
            return h("div", { class: "set-row" },
              h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, line.name, line.partial ? badge("PART", "warn") : null), h("div", { class: "muted" }, detail)),
              h("span", { class: "set-size" }, fmtBytes(line.bytes ?? 0)),
              line.remove ? button(label, () => act(line), "secondary sm") : null);
          }))
        : h("p", { class: "muted" }, "Nothing yet."),
      g.page && pageShown(g.page) ? h("p", { class: "muted" }, "Downloads and choices are made on the ", goLink(g.page, settingsTitle(g.page)), " page.") : null));
  fill(pane,
    h("dl", { class: "set-facts" },
      h("div", { class: "set-fact" }, h("dt", {}, "The app keeps"), h("dd", {}, h("b", {}, fmtBytes(st.total_bytes ?? 0)), " on this computer")),
      h("div", { class: "set-fact" }, h("dt", {}, "Free on the drive"), h("dd", {}, !known ? "not known on this system" : h("b", { class: low ? "bad" : "" }, fmtBytes(st.free_bytes)), low ? " · under the 10 GB the app likes to keep free" : "")),
      h("div", { class: "set-fact" }, h("dt", {}, "Where"), h("dd", { class: "mono" }, st.shared_dir ?? ""))),
    stale.length ? h("p", { class: "warn-line" }, `${stale.length === 1 ? "One part-download has" : plural(stale.length, "part-download") + " have"} sat untouched for a week or more. Resume ${stale.length === 1 ? "it" : "them"} from the models pages, or discard ${stale.length === 1 ? "it" : "them"} below.`) : null,
    ...groups,
    h("p", { class: "muted" }, "Models, engines and caches are shared by every account on this computer; the last group is this account's own."),
  );
}

// ---------------------------------------------------------------- connection details

export async function renderAccessPage(pane, ctx) {
  const [keys, check, addresses] = await Promise.all([
    quietList("/api/auth/keys"),
    api("/api/auth/check", { quiet: true }).catch(() => null),
    quietList("/api/sync/status", "self_addresses"),
  ]);
  const required = !!check?.auth_required;
  const name = h("input", { placeholder: "A name for the device, for example Phone", "aria-label": "A name for the device" });
  const shown = h("div", { class: "set-shown" });
  const makeKey = async () => {
    const label = name.value.trim();
    if (!label) return toast("Type a name for the device first.", true);
    try {
      const answer = await post("/api/auth/keys", { label });
      name.value = name.defaultValue = "";
      shown.replaceChildren(h("p", {}, "On the other device, enter this computer's address (above) and this key. The key is shown once:"), h("div", { class: "show-box mono" }, answer.key));
      // The new key joins the list at once; the page is not drawn again, which would lose the key.
      drawKeys(await quietList("/api/auth/keys"));
    } catch (e) {
      toast(e, true);
    }
  };
  const revoke = async (k) => {
    if (!(await ask({ title: "Revoke", text: `Revoke the key "${k.label}"?`, ok: "Revoke", danger: true }))) return;
    try {
      await api(`/api/auth/keys/${encodeURIComponent(k.label)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const keyList = h("div");
  const drawKeys = (list) =>
    keyList.replaceChildren(list.length
      ? h("div", { class: "set-list" }, ...list.map((k) => h("div", { class: "set-row", dataset: { label: k.label } }, h("div", { class: "set-row-main" }, h("div", { class: "set-row-title" }, k.label), h("div", { class: k.label === "account" ? "muted" : "muted mono" }, k.label === "account" ? "It is used by your account." : k.hint ?? "")), k.label === "account" ? null : button("Remove", () => revoke(k)))))
      : h("p", { class: "muted" }, "None yet."));
  drawKeys(keys);
  const flip = async () => {
    if (required && !(await ask({ title: "Allow", text: "Allow this computer's own browser to reach the app without a key? Other devices still need one.", ok: "Allow" }))) return;
    try {
      // Tightening from a page that holds no key would lock it out at once: it first makes its own.
      if (!required && !store.get("qlm.key")) {
        const answer = await post("/api/auth/keys", { label: newId("this browser") });
        store.set("qlm.key", answer.key);
      }
      await post("/api/config/server", { require_auth: !required });
      toast("Your changes are saved.");
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  pane.replaceChildren(
    lead("Normally you never need this page: sign in to the web copy or the phone app with your account and this computer appears there by itself. These details are for connecting by address."),
    section("This computer's address",
      addresses.length ? h("div", {}, ...addresses.map((a) => h("div", { class: "mono selectable" }, a))) : h("p", { class: "muted" }, "No address was found yet. Is this computer on a network?"),
      h("p", { class: "faint" }, "Works on the same network. From elsewhere, use your account (it reaches this computer through the web host).")),
    section("Keys in use",
      keyList,
      h("div", { class: "set-inline" }, name, button("Show connection details", makeKey, "primary sm")),
      shown),
    section("Require a key",
      h("p", {}, required ? "From everything, this computer's own browser included" : "From other devices only"),
      button(required ? "Allow this computer's own browser without a key…" : "Require a key from this computer's own browser too", flip, "secondary sm", { "data-tip": "Other devices always need a key. Stricter: this computer's own browser does too." })),
  );
}

// ---------------------------------------------------------------- background programs

export async function renderEnginesPage(pane, ctx) {
  const [runners, presets] = await Promise.all([quietList("/api/runners"), quietList("/api/runners/presets")]);
  const rows = runners.map((r) => {
    const c = r.config ?? r;
    const running = !!r.status?.running;
    const logBox = h("pre", { class: "set-log", hidden: true });
    const start = async () => {
      try {
        const answer = await post(`/api/runners/${encodeURIComponent(c.id)}/start`, {});
        toast(answer?.status?.running ? "Started" : "Exited at once; see the log", !answer?.status?.running);
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    };
    const stop = async () => {
      try {
        await post(`/api/runners/${encodeURIComponent(c.id)}/stop`, {});
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    };
    const log = async () => {
      logBox.hidden = !logBox.hidden;
      if (logBox.hidden) return;
      try {
        const lines = (await api(`/api/runners/${encodeURIComponent(c.id)}/log`))?.log ?? [];
        logBox.textContent = lines.length ? lines.join("\n") : "(empty)";
        logBox.scrollTop = logBox.scrollHeight;
      } catch (e) {
        logBox.textContent = friendly(e);
      }
    };
    const remove = async () => {
      if (!(await ask({ title: "Remove", text: `Remove the program "${c.id}" from the list?`, ok: "Remove", danger: true }))) return;
      try {
        await api(`/api/runners/${encodeURIComponent(c.id)}`, { method: "DELETE" });
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    };
    return h("div", { class: "set-card", dataset: { id: c.id } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, c.name || c.id), badge(running ? "RUNNING" : r.status?.exit ?? "stopped", running ? "ok" : "neutral")),
      c.description ? h("p", { class: "muted" }, c.description) : null,
      h("div", { class: "set-actions" }, running ? button("Stop", stop) : button("Start", start), button("Log", log), button("Edit", () => runnerWindow(c, ctx)), button("Remove", remove)),
      logBox);
  });
  const presetMenu = h("select", { "aria-label": "Add from a preset" }, h("option", { value: "" }, "Add from a preset…"), ...presets.map((p, i) => h("option", { value: String(i) }, p.name ?? p.id)));
  presetMenu.onchange = () => {
    const p = presets[Number(presetMenu.value)];
    presetMenu.value = "";
    if (p) runnerWindow({ ...(p.config ?? p), id: null }, ctx, p.name ?? p.id);
  };
  pane.replaceChildren(
    lead("Programs the app starts and stops for you. The text runtime, the engine and training jobs appear here on their own; this list is for anything extra."),
    rows.length ? h("div", { class: "set-cards" }, ...rows) : h("p", { class: "muted" }, "Nothing extra yet."),
    h("div", { class: "set-actions" }, presets.length ? presetMenu : null, button("Add a program", () => runnerWindow(null, ctx), "primary sm")),
    h("p", { class: "muted" }, `Programs marked "Start with the app" come up when Quillmere starts and go down with it.`),
  );
}

// A field of the settings form window.
export const field = (label, input, tip) => h("label", { class: "field" }, h("span", { class: "field-label", "data-tip": tip }, label), input);

// The settings form window: a title, fields, and one main button that runs `save`.
export function formWindow(title, fields, okLabel, save, kind) {
  const dlg = $("dlg-set-form");
  dlg.dataset.kind = kind ?? "";
  dlg.querySelector(".dlg-title").textContent = title;
  dlg.querySelector(".set-form-body").replaceChildren(...fields);
  const row = dlg.querySelector(".dlg-buttons");
  row.querySelector(".own")?.remove();
  const ok = h("button", { type: "button", class: "btn primary own" }, okLabel);
  ok.onclick = async () => {
    const done = markBusy(ok);
    try {
      if ((await save()) !== false) closeDialog(dlg, "ok");
    } catch (e) {
      toast(e, true);
    } finally {
      done();
    }
  };
  row.append(ok);
  openDialog(dlg, dlg.querySelector("input, textarea, select"));
  return dlg;
}

function runnerWindow(c, ctx, preset) {
  const f = {
    name: h("input", { value: c?.name ?? "", required: true }),
    command: h("input", { value: c?.command ?? "", required: true, class: "mono" }),
    args: h("textarea", { rows: "3", class: "mono" }, (c?.args ?? []).join("\n")),
    cwd: h("input", { value: c?.cwd ?? "", class: "mono" }),
    health: h("input", { value: c?.health_url ?? "", class: "mono" }),
    env: h("textarea", { rows: "2", class: "mono" }, envText(c?.env)),
    notes: h("textarea", { rows: "2" }, c?.description ?? ""),
    autostart: h("input", { type: "checkbox", checked: !!c?.autostart }),
  };
  const title = preset ? `Add program: ${preset}` : c?.id ? `Edit program: ${c.name || c.id}` : "New background program";
  formWindow(title, [
    field("Name", f.name), field("Command", f.command), field("Arguments, one per line", f.args), field("Working folder (optional)", f.cwd),
    field("Health URL (optional)", f.health), field("Environment, KEY=value per line (optional)", f.env), field("Notes", f.notes),
    h("label", { class: "check" }, f.autostart, " Start with the app"),
  ], "Save", async () => {
    if (!f.name.value.trim()) return (f.name.reportValidity(), false);
    if (!f.command.value.trim()) return (f.command.reportValidity(), false);
    await post("/api/runners", {
      id: c?.id || newId(f.name.value),
      name: f.name.value.trim(),
      command: f.command.value.trim(),
      args: f.args.value.split("\n").map((s) => s.trim()).filter(Boolean),
      cwd: f.cwd.value.trim() || null,
      env: envLines(f.env.value),
      autostart: f.autostart.checked,
      health_url: f.health.value.trim() || null,
      description: f.notes.value.trim(),
    });
    toast("Your changes are saved.");
    ctx.redraw();
  }, "runner");
}
