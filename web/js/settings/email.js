// Settings › Email: the mail accounts the Email ability uses, with a test, and the Google client
// for signing Gmail in without app passwords. Texts from servers go onto the page as text only;
// a stored password or client secret is never read into a field: a blank field keeps it.

import { friendly, newId } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { ask } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { field, formWindow } from "./computer.js";
import { badge, button, lead, section } from "./team.js";

const SIGN_IN_TAB = "Finish the sign-in in the tab that opened, then come back.";

// Well-known services: the address's domain fills both servers.
const GMAIL = { imap: "imap.gmail.com", smtp: "smtp.gmail.com" };
const OUTLOOK = { imap: "outlook.office365.com", smtp: "smtp.office365.com" };
const ICLOUD = { imap: "imap.mail.me.com", smtp: "smtp.mail.me.com" };
const MAIL_SERVICES = {
  "gmail.com": GMAIL, "googlemail.com": GMAIL,
  "outlook.com": OUTLOOK, "hotmail.com": OUTLOOK, "live.com": OUTLOOK,
  "yahoo.com": { imap: "imap.mail.yahoo.com", smtp: "smtp.mail.yahoo.com" },
  "icloud.com": ICLOUD, "me.com": ICLOUD,
};

async function quiet(path, fallback) {
  try {
    return (await api(path, { quiet: true })) ?? fallback;
  } catch {
    return fallback;
  }
}

// Opens the address a sign-in start answers in a new tab.
export async function startGoogleSignIn(path, body) {
  try {
    const { url } = await post(path, body);
    window.open(url, "_blank", "noopener");
    toast(SIGN_IN_TAB);
  } catch (e) {
    toast(e, true);
  }
}

// A result in place under a row: a failure in a box with a danger border.
const resultBox = () => h("div", { class: "mail-result", hidden: true });
function showResult(box, ok, ...lines) {
  box.hidden = false;
  box.className = "mail-result" + (ok ? "" : " bad");
  box.replaceChildren(...lines.map((l) => (l?.nodeType ? l : h("div", {}, l))));
}

export async function renderEmailPage(pane, ctx) {
  const [accounts, google] = await Promise.all([quiet("/api/email", []), quiet("/api/oauth/google/config", {})]);
  const list = Array.isArray(accounts) ? accounts : [];
  const rows = list.map((a) => accountRow(a, google, ctx));
  pane.replaceChildren(
    h("div", { class: "set-actions" }, button("Add account", () => openAccount(null, ctx), "primary sm")),
    lead("Agents with the Email ability can list, read and send from these accounts. An automation that starts when an email arrives can hand each new message to an agent."),
    rows.length ? h("div", { class: "set-list mail-list" }, ...rows) : h("p", { class: "muted mail-none" }, "No email accounts yet."),
    googleClient(google, ctx),
  );
}

function accountRow(a, google, ctx) {
  const result = resultBox();
  const test = async () => {
    showResult(result, true, "Connecting…");
    try {
      const { recent } = await post(`/api/email/${encodeURIComponent(a.id)}/test`, {});
      const lines = (Array.isArray(recent) ? recent : []).map((m) => h("div", { class: "mono mail-recent" }, `${String(m.date ?? "").slice(0, 10)} · ${m.from ?? ""} · ${m.subject ?? ""}`));
      showResult(result, true, "Connected.", h("div", { class: "mail-latest" }, "Latest:"), ...lines);
    } catch (e) {
      showResult(result, false, friendly(e));
    }
  };
  const remove = async () => {
    if (!(await ask({ title: "Remove", text: `Remove the account "${a.id}" from the app?`, ok: "Remove", danger: true }))) return;
    try {
      await api(`/api/email/${encodeURIComponent(a.id)}`, { method: "DELETE" });
    } catch (e) {
      toast(e, true);
    }
    ctx.redraw();
  };
  const isGoogle = a.auth === "google";
  const on = a.enabled !== false;
  return h("div", { class: "set-row mail-row" + (on ? "" : " off"), dataset: { id: a.id } },
    h("div", { class: "set-row-main" },
      h("div", { class: "set-row-title" }, h("span", { class: "mail-name" }, a.label || a.id)),
      h("div", { class: "muted mail-address" }, a.address ?? ""),
      result),
    badge(isGoogle ? "GOOGLE SIGN-IN" : "PASSWORD"),
    on ? badge("ON", "ok") : badge("OFF"),
    h("div", { class: "set-row-acts" },
      google?.configured ? button(isGoogle ? "Sign in again" : "Sign in with Google", () => startGoogleSignIn("/api/oauth/google/start", { account: a.id })) : null,
      button("Test", test), button("Edit", () => openAccount(a, ctx)), button("Remove", remove)));
}

// The folded Google client: the secret is never answered, so its field only says it is saved.
function googleClient(google, ctx) {
  const id = h("input", { value: google?.client_id ?? "", class: "mono", autocomplete: "off", spellcheck: "false", placeholder: "123456789012-abc123def456.apps.googleusercontent.com" });
  const secret = h("input", { type: "password", autocomplete: "new-password", placeholder: google?.configured ? "Saved. Type a new one to replace it." : "" });
  const save = async () => {
    try {
      await post("/api/oauth/google/config", { client_id: id.value.trim(), client_secret: secret.value.trim() || null });
      toast("The Google sign-in details are saved.");
      ctx.redraw();
    } catch (e) {
      toast(e, true);
    }
  };
  return h("details", { class: "set-fold mail-google" },
    h("summary", {}, "Advanced: Google sign-in (for Gmail without app passwords)"),
    section(null,
      field("Google client id", id, "From Google Cloud Console (steps below). Google calls it the OAuth client id."),
      field("OAuth client secret", secret, "Stored on this computer only; blank keeps the current one."),
      h("div", { class: "set-actions" }, button("Save Google client", save, "primary sm")),
      h("ol", { class: "mail-steps" },
        h("li", {}, "In Google Cloud Console, make a project (or choose one)."),
        h("li", {}, "Set up the OAuth consent screen: External with yourself as a test user, or Internal for a Workspace."),
        h("li", {}, "Under Credentials, make an OAuth client id of type Desktop app and copy its id and secret here."),
        h("li", {}, "Save, then press \"Sign in with Google\" on an account.")),
      h("p", { class: "muted" }, "Redirect address used: ", h("span", { class: "mono mail-redirect" }, google?.redirect_uri ?? ""))));
}

// ---------------------------------------------------------------- the account window

const mailField = (label, input, tip) => (tip && input.setAttribute("aria-description", tip), field(label, input, tip));

function formAccount(f) {
  const address = f.address.value.trim();
  return {
    address,
    imap_host: f.imap.value.trim(),
    imap_port: Number(f.imapPort.value) || 993,
    smtp_host: f.smtp.value.trim(),
    smtp_port: Number(f.smtpPort.value) || 465,
    user: f.user.value.trim() || address,
    password: "",
    auth: "password",
    enabled: f.on.checked,
    display_name: f.display.value.trim(),
    label: f.name.value.trim() || null,
  };
}

export function openAccount(a, ctx) {
  const f = {
    name: h("input", { value: a?.label ?? a?.id ?? "", required: true, maxlength: "120" }),
    display: h("input", { value: a?.display_name ?? "" }),
    address: h("input", { type: "email", value: a?.address ?? "", required: true, autocomplete: "off" }),
    // The stored password is never answered: a blank field keeps it.
    password: h("input", { type: "password", autocomplete: "new-password", placeholder: a ? "Saved. Type a new one to replace it." : "" }),
    user: h("input", { value: a?.user ?? "", autocomplete: "off", spellcheck: "false" }),
    imap: h("input", { value: a?.imap_host ?? GMAIL.imap, class: "mono", spellcheck: "false" }),
    imapPort: h("input", { type: "number", min: "1", max: "65535", value: String(a?.imap_port ?? 993) }),
    smtp: h("input", { value: a?.smtp_host ?? GMAIL.smtp, class: "mono", spellcheck: "false" }),
    smtpPort: h("input", { type: "number", min: "1", max: "65535", value: String(a?.smtp_port ?? 465) }),
    on: h("input", { type: "checkbox", checked: a ? a.enabled !== false : true }),
  };
  // The login user follows the address while it is empty or still the last copy.
  let copied = f.user.value && f.user.value === f.address.value ? f.user.value : "";
  f.address.oninput = () => {
    const address = f.address.value.trim();
    if (!f.user.value || f.user.value === copied) f.user.value = copied = address;
    const known = MAIL_SERVICES[address.split("@")[1]?.toLowerCase() ?? ""];
    if (known) [f.imap.value, f.smtp.value] = [known.imap, known.smtp];
  };
  const said = h("span", { class: "mail-said", role: "status" });
  const testSettings = async () => {
    said.className = "mail-said";
    said.textContent = "Connecting to the mail server…";
    try {
      await post("/api/email/test-settings", { id: a?.id ?? "", account: formAccount(f), password: f.password.value || null });
      said.textContent = "The mail server answered and the sign-in worked.";
    } catch (e) {
      said.className = "mail-said bad";
      said.textContent = friendly(e);
    }
  };
  let id = a?.id ?? null;
  const dlg = formWindow(a ? `Edit account: ${a.label || a.id}` : "Add email account", [
    mailField("Name", f.name, "Any name, shown in the app. Rename any time."),
    mailField("Your name on outgoing mail", f.display),
    mailField("Email address", f.address),
    mailField("Password or app password", f.password, "Gmail: turn on 2-Step Verification, then make an App Password in your Google account. Stored here only; blank keeps the current one."),
    h("details", { class: "set-fold" }, h("summary", {}, "Advanced (mail servers)"),
      mailField("Login user (usually the address)", f.user),
      h("div", { class: "auto-pair" }, mailField("Incoming (IMAP) server", f.imap), mailField("Port", f.imapPort)),
      h("div", { class: "auto-pair" }, mailField("Outgoing (SMTP) server", f.smtp), mailField("Port (465 TLS, 587 STARTTLS)", f.smtpPort))),
    h("label", { class: "check" }, f.on, " On"),
    h("div", { class: "set-actions mail-test" }, button("Test these settings", testSettings), said),
  ], "Save", async () => {
    if (!f.name.value.trim()) return (f.name.reportValidity(), false);
    if (!f.address.value.trim()) return (f.address.reportValidity(), false);
    id ??= newId(f.name.value);
    await post("/api/email", { id, account: formAccount(f), password: f.password.value || null });
    toast("The email account is saved.");
    ctx?.redraw();
  }, "email");
  return dlg;
}
