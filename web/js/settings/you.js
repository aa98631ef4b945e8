// Settings › You: name, picture, the account and its allowance, invitations, two-step sign-in,
// privacy, the data export, the password, signing out and deleting the account.

import { allowanceLine, inviteLine, inviteState, requestsLine } from "../lib/account_words.js";
import { friendly, plural } from "../lib/wording.js";
import { $, h } from "../core/dom.js";
import { S, announce, set } from "../core/state.js";
import { api, pictureUrl, post } from "../core/requests.js";
import { ask, closeDialog, infoWindow, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { loadAccount, reloadEverything } from "../core/loading.js";
import { closeSettings, goTo } from "./window.js";
import { button, section } from "./team.js";
import { markBusy } from "../ui/busy.js";

const failed = (e) => toast(friendly(e, "account"), true);

// A picture cut to a centred square of its shorter side, 256 × 256, as a JPEG.
export async function squarePicture(file) {
  const bitmap = await createImageBitmap(file);
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = h("canvas", { width: "256", height: "256" });
  canvas.getContext("2d").drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, 256, 256);
  bitmap.close?.();
  return new Promise((resolve, reject) => canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("The picture could not be read."))), "image/jpeg", 0.88));
}

const quiet = async (path) => {
  try {
    return await api(path, { quiet: true });
  } catch {
    return null;
  }
};

export async function renderYouPage(pane, ctx) {
  const account = (await loadAccount()) ?? {};
  const signedIn = !!account.signed_in;
  const [me, folders, totp, invites, catalog, speech] = await Promise.all([
    signedIn ? quiet("/api/account/me") : null,
    quiet("/api/folders"),
    signedIn ? api("/api/account/totp", { quiet: true }).catch(() => undefined) : null,
    signedIn ? quiet("/api/account/invites") : null,
    quiet("/api/media/catalog"),
    quiet("/api/speech/config"),
  ]);
  if (!ctx.current()) return;
  pane.replaceChildren(
    ...[gettingStarted(folders, hasVoice(catalog, speech?.config)),
    nameSection(account, ctx),
    pictureSection(ctx),
    section("Account", h("p", { class: "you-account" }, h("span", { class: "you-email" }, account.email || "No account"), " ", h("span", { class: `badge ${signedIn ? "ok" : "neutral"}` }, signedIn ? "SIGNED IN" : "SIGNED OUT"))),
    me ? allowanceSection(me) : null,
    me?.invites?.allowed ? invitesSection(invites, ctx) : null,
    signedIn ? twoStepSection(totp, ctx) : null,
    privacySection(account, signedIn),
    actionsSection(signedIn, ctx),
    h("p", { class: "muted you-closing" }, "Signing out keeps everything on this computer; the app asks you to sign in again. Deleting the account removes your email, ratings, computers and backup from our service for good."),
    ].filter(Boolean),
  );
}

// A voice: the engine speaks here, or a speaking service is chosen.
const hasVoice = (catalog, speech) => (catalog?.engine_parts ?? []).includes("speaking") || !!(speech?.tts_kind || speech?.tts_url);

// Only while something is missing: a model, a shared folder, an agent, a voice.
function gettingStarted(folders, voice) {
  const lines = [
    ["A model to think with", S.models.length > 0, "local", "Local models"],
    ["A folder the agents may work in", (folders?.folders ?? []).length > 0, "folders", "Folders"],
    ["An agent", S.agents.length > 0, "team", "Agents"],
    ["A voice, to talk and listen", voice, "voice", "Voice"],
  ];
  if (lines.every(([, present]) => present)) return null;
  return section("Getting started",
    h("ul", { class: "you-start" }, ...lines.map(([text, present, key, label]) =>
      h("li", { class: present ? "done" : "" }, h("span", { class: "you-mark", "aria-hidden": "true" }, present ? "✓" : "○"), h("span", { class: "you-start-text" }, text, present ? h("span", { class: "you-sr" }, " (done)") : null), present ? null : button(label, () => goTo(key))))));
}

function nameSection(account, ctx) {
  const input = h("input", { type: "text", class: "field-input", value: account.name ?? "", placeholder: "What your agents call you", "aria-label": "Your name", maxlength: "80" });
  const save = async () => {
    const name = input.value.trim();
    try {
      if (S.account?.signed_in) await post("/api/account/update", { name }, { loud: true });
      await post("/api/account/local", { name }, { loud: true });
      input.defaultValue = input.value = name;
      await loadAccount();
      toast("Your changes are saved.");
    } catch (e) {
      failed(e);
    }
  };
  input.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), save()));
  return section("Your name", h("div", { class: "set-inline" }, input, button("Save", save, "primary sm")));
}

function pictureSection(ctx) {
  const has = !!S.node?.me_avatar;
  const file = h("input", { type: "file", accept: "image/png,image/jpeg,image/webp", class: "you-file", "aria-label": "Choose a picture", tabindex: "-1" });
  const readNode = async () => {
    try {
      set("node", await api("/api/node", { quiet: true }));
    } catch {}
  };
  file.onchange = async () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    if (!/^image\/(png|jpeg|webp)$/.test(chosen.type)) return toast("Choose a PNG, JPEG or WebP picture.", true);
    try {
      const jpeg = await squarePicture(chosen);
      await api("/api/me/avatar", { method: "POST", body: jpeg, headers: { "content-type": "image/jpeg" }, loud: true });
      await readNode();
      toast("The picture is saved.");
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const remove = async () => {
    try {
      await api("/api/me/avatar", { method: "DELETE", loud: true });
      await readNode();
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const picture = has
    ? h("img", { class: "you-picture", alt: "Your picture", src: pictureUrl(`/api/me/avatar?t=${S.node.me_avatar}`) })
    : h("span", { class: "you-picture empty", "aria-hidden": "true" }, (S.account?.name || "?")[0].toUpperCase());
  return section("Your picture",
    h("div", { class: "you-picture-row" }, picture,
      h("div", { class: "set-row-main" },
        h("p", { class: "muted" }, "Shown beside your messages. Kept on this computer."),
        h("div", { class: "set-actions" }, button(has ? "Change" : "Choose a picture", () => file.click()), has ? button("Remove", remove) : null, file))));
}

function allowanceSection(me) {
  const today = me.today ?? {};
  const models = today.models ?? [];
  const lines = models.length ? models.map((m) => allowanceLine(m)) : [requestsLine(today)];
  return section("Included models",
    h("p", { class: "muted" }, "A daily allowance of ready models comes with the account, counted in words. Your own keys or a local model are unlimited."),
    h("ul", { class: "you-allowance" }, ...lines.map((line) => h("li", {}, line))));
}

function invitesSection(answer, ctx) {
  const remaining = Number(answer?.invites?.remaining ?? 0);
  const codes = answer?.codes ?? [];
  const copy = async (code) => {
    try {
      await navigator.clipboard.writeText(code);
      toast("It is copied.");
    } catch {
      toast("Select the code and copy it.");
    }
  };
  const note = h("input", { type: "text", class: "field-input", placeholder: "Who it is for (only you see this)", "aria-label": "Who it is for (only you see this)", maxlength: "120" });
  const create = async () => {
    try {
      const made = await post("/api/account/invites", { note: note.value.trim() }, { loud: true });
      const code = made?.codes?.[0]?.code ?? made?.code ?? "";
      note.defaultValue = note.value = "";
      toast(`Invitation ${code} is ready. Send it to them with the download link.`);
    } catch (e) {
      failed(e);
    }
    ctx.redraw();
  };
  return section("Invitations",
    h("p", {}, inviteLine(remaining)),
    codes.length
      ? h("div", { class: "set-list" }, ...codes.map((c) => {
          const state = inviteState(c);
          return h("div", { class: "set-row you-invite", dataset: { code: c.code } },
            h("div", { class: "set-row-main" }, h("div", { class: "set-row-title mono" }, c.code), h("div", { class: "muted" }, state + (c.note ? ` · ${c.note}` : ""))),
            state === "not used yet" ? button("Copy", () => copy(c.code)) : null);
        }))
      : null,
    remaining > 0 ? h("div", { class: "set-inline" }, note, button("Create an invitation", create, "primary sm")) : null);
}

function twoStepSection(totp, ctx) {
  const explain = h("p", { class: "muted" }, "With it on, every sign-in asks for a 6-digit code from an authenticator app on your phone as well as your password. Any such app works: Aegis (free, open source) or the ones from Google, Microsoft, Authy or 1Password.");
  if (totp === undefined) return section("Two-step sign-in", h("p", { class: "set-error" }, "The account service could not be reached, so this cannot be shown right now."));
  const on = !!totp?.enabled;
  const status = on
    ? h("p", { class: "you-status" }, h("span", { class: "badge ok" }, "ON"), " ", `since ${totp.since ? new Date(totp.since * 1000).toLocaleDateString() : "now"} · ${plural(Number(totp.recovery_left ?? 0), "recovery code")} left`)
    : h("p", { class: "you-status" }, h("span", { class: "badge neutral" }, "OFF"), " ", "Your password alone signs you in.");
  const setUp = () => announce("two-step", () => ctx.redraw());
  return section("Two-step sign-in", status, explain,
    h("div", { class: "set-actions" }, ...(on ? [button("Turn off…", () => turnOffDialog(ctx)), button("Set up again…", setUp)] : [button("Turn on…", setUp, "primary sm")])));
}

function turnOffDialog(ctx) {
  let main;
  const dlg = infoWindow(
    "Turn two-step sign-in off",
    `<p>Your password and the current code from the authenticator app (or a recovery code) are both needed.</p>
     <label class="field"><span class="field-label">Password</span><input type="password" name="off-password" autocomplete="current-password"></label>
     <label class="field"><span class="field-label">Code</span><input name="off-code" inputmode="numeric" autocomplete="one-time-code"></label>
     <p class="si-error off-error" role="alert"></p>`,
    (body) => body.querySelector('[name="off-password"]'),
    [{ label: "Turn off", primary: true, onClick: (body, b) => ((main = b), turnOff(body)) }],
  );
  async function turnOff(body) {
    const error = body.querySelector(".off-error");
    error.textContent = "";
    const done = markBusy(main);
    try {
      await post("/api/account/totp/disable", { password: body.querySelector('[name="off-password"]').value, code: body.querySelector('[name="off-code"]').value.trim() }, { loud: true });
      closeDialog(dlg);
      toast("Two-step sign-in is off.");
      ctx.redraw();
    } catch (e) {
      error.textContent = friendly(e, "account");
    } finally {
      done();
    }
  }
  return dlg;
}

function privacySection(account, signedIn) {
  const toggle = (label, tip, checked, save, disabled) => {
    const box = h("input", { type: "checkbox", checked: !!checked, disabled: !!disabled });
    box.onchange = async () => {
      try {
        await save(box.checked);
        toast("Your changes are saved.");
      } catch (e) {
        box.checked = !box.checked;
        failed(e);
      }
    };
    return h("label", { class: "si-check you-switch", "data-tip": tip }, box, h("span", {}, label));
  };
  return section("Privacy",
    toggle("Allow my usage to help improve the app", "Rated chats are anonymized before sharing: name, emails and phone numbers removed. Off any time.", account.share_chats, (on) => post("/api/account/update", { share_chats: on }, { loud: true }), !signedIn),
    toggle("Send crash and error reports (never chat content)", null, account.report_errors, (on) => post("/api/account/local", { report_errors: on }, { loud: true })));
}

function actionsSection(signedIn, ctx) {
  const download = async () => {
    try {
      const data = await api("/api/account/export", { loud: true });
      const url = URL.createObjectURL(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }));
      const a = h("a", { href: url, download: "my-quillmere-data.json", hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) {
      failed(e);
    }
  };
  return section(null,
    h("div", { class: "set-actions you-actions" },
      signedIn ? button("Download my data", download) : null,
      signedIn ? button("Change password", () => changePassword()) : null,
      signedIn ? button("Sign out", () => announce("sign-out")) : button("Sign in", () => announce("show-signin", { step: "login" }), "primary sm"),
      signedIn ? button("Delete account", () => deleteAccount(), "danger sm") : null));
}

// The password window: three fields, their checks in order, and the change itself.
export function changePassword() {
  const dlg = $("dlg-password");
  const fields = ["current", "new", "again"].map((n) => dlg.querySelector(`[name="pw-${n}"]`));
  const [current, fresh, again] = fields;
  const error = dlg.querySelector(".si-error");
  const ok = dlg.querySelector('[data-act="change"]');
  const show = dlg.querySelector('[name="pw-show"]');
  for (const f of fields) {
    f.value = "";
    f.type = "password";
  }
  show.checked = false;
  show.onchange = () => fields.forEach((f) => (f.type = show.checked ? "text" : "password"));
  error.textContent = "";
  dlg.oninput = (e) => e.target !== show && (error.textContent = "");
  ok.textContent = "Change";
  ok.disabled = false;
  ok.onclick = async () => {
    error.textContent = "";
    if (fresh.value.length < 8) return (error.textContent = "The new password needs at least 8 characters.");
    if (fresh.value !== again.value) return (error.textContent = "The two new passwords are not the same.");
    if (fresh.value === current.value) return (error.textContent = "The new password is the same as the current one.");
    const done = markBusy(ok, "Changing…");
    try {
      await post("/api/account/update", { password: fresh.value, current_password: current.value }, { loud: true });
      for (const f of fields) f.value = "";
      closeDialog(dlg);
      toast("Your password is changed.");
    } catch (e) {
      error.textContent = friendly(e, "account");
    } finally {
      done();
    }
  };
  openDialog(dlg, current);
  return dlg;
}

async function deleteAccount() {
  const password = await ask({
    title: "Delete the account for good?",
    text: "Your email, ratings, computers and backup are removed from our service. What is on this computer stays.",
    label: "Type your password to confirm",
    password: true,
    ok: "Delete account",
    danger: true,
  });
  if (!password) return;
  try {
    await post("/api/account/delete", { password }, { loud: true });
  } catch (e) {
    return failed(e);
  }
  await reloadEverything();
  await loadAccount();
  closeSettings();
  announce("show-signin", { step: "login" });
  toast("Your account is deleted.");
}
