// Sign-in: the sign-in dialog with its steps (login, create, code, approve, address), signing in or
// up, the second step, the approval wait, the forgotten password and signing out.

import { friendly } from "../lib/wording.js";
import { TERMS_VERSION, restoreQuestion, twoDigits } from "../lib/account_words.js";
import { $, h, HOSTED, sleep, store } from "../core/dom.js";
import { S, announce } from "../core/state.js";
import { api, mode, post } from "../core/requests.js";
import { ask, closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { loadAccount, reloadEverything } from "../core/loading.js";
import { forgetHostedSignIn, keepWrapKey, svc, webId } from "../core/hosted.js";
import { whileBusy } from "../ui/busy.js";

const dlg = () => $("dlg-signin");
const section = (step) => dlg().querySelector(`.si-step[data-step="${step}"]`);
const field = (step, name) => section(step).querySelector(`[name="${name}"]`);
let visibleStep = "login";
// The code step's and the approval wait's answers, while one is open.
let codeAnswer = null;
let approval = null;

function setError(step, text) {
  section(step).querySelector(".si-error").textContent = text ?? "";
}

// What shows whether this page is signed in, after each read of the account.
export function drawSignedIn() {
  const token = HOSTED && !!store.get("qlm.acct_token");
  if (token) document.body.classList.remove("gated");
  $("signout-btn").hidden = !(S.account?.signed_in || token);
}

export function deviceName() {
  return S.node?.node?.name || "this computer";
}

// Shows one step of the sign-in dialog; `error` goes on its error line.
export function showSignin(step = "login", { error } = {}) {
  const d = dlg();
  visibleStep = step;
  for (const s of d.querySelectorAll(".si-step")) s.hidden = s.dataset.step !== step;
  for (const line of d.querySelectorAll(".si-error")) line.textContent = "";
  if (error) setError(step, error);
  d.querySelector(".si-advanced").hidden = !HOSTED || step === "address";
  // Signed out, the dialog cannot be put away.
  const signedIn = HOSTED ? !!store.get("qlm.acct_token") : S.account?.signed_in;
  document.body.classList.toggle("gated", HOSTED && !signedIn);
  if (signedIn) delete d.dataset.locked;
  else d.dataset.locked = "1";
  if (step === "login") drawAccountsHere();
  if (step === "create") askSignupMode();
  // The step's first field, not the first button (an account used here before): typing starts at
  // once. A step shown again keeps the field the person is in.
  const shown = section(step);
  openDialog(d, shown.contains(document.activeElement) ? null : shown.querySelector("[data-first]"));
  // A field the person already went to keeps the focus (fast typing would land in the first field).
  setTimeout(() => shown.contains(document.activeElement) || shown.querySelector("[data-first]")?.focus(), 40);
}

function drawAccountsHere() {
  const here = S.account?.accounts_here ?? [];
  const box = section("login").querySelector(".si-here");
  box.hidden = !here.length || HOSTED;
  const list = box.querySelector(".si-here-list");
  list.replaceChildren(
    ...here.map((a) =>
      h("button", {
        type: "button",
        class: "btn secondary sm",
        onclick: () => {
          field("login", "email").value = a.email;
          field("login", "password").focus();
        },
      }, a.name || a.email),
    ),
  );
}

async function askSignupMode() {
  const invite = section("create").querySelector(".si-invite");
  invite.hidden = true;
  let mode = "invite";
  try {
    mode = (await api("/api/account/signup-mode", { quiet: true })).signup ?? "invite";
  } catch {}
  invite.hidden = mode !== "invite";
  if (mode === "closed") setError("create", "New accounts are closed right now. You can still sign in.");
}

export function wireSignin() {
  const d = dlg();
  d.addEventListener("click", (e) => {
    const go = e.target.closest?.("[data-go]");
    if (go) return showSignin(go.dataset.go);
    const act = e.target.closest?.("[data-act]")?.dataset.act;
    if (!act) return;
    if (act === "login" || act === "create") signIn(act);
    else if (act === "forgot") forgotPassword();
    else if (act === "code" || act === "back" || act === "resend") codeAnswer?.(act);
    else if (approval && /^(mail|usecode|cancel-approval)$/.test(act)) approval.act(act);
    else if (act === "connect") connectByAddress();
  });
  // A line that told what was missing goes once the person changes something.
  d.addEventListener("input", (e) => {
    const step = e.target.closest?.(".si-step");
    if (step && step.dataset.step !== "approve") setError(step.dataset.step, "");
  });
  d.querySelector(".si-devices").addEventListener("change", (e) => approval?.act("target", e.target));
  d.querySelector('[name="approval-code"]').addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    approval?.act("usecode");
  });
  $("signout-btn").onclick = () => signOutDialog();
}

// The code step: resolves with the typed code, or "" when the person goes back.
function secondStep({ mailed, email, from, error }) {
  const s = section("code");
  s.querySelector(".si-code-title").textContent = mailed ? "Check your email" : "One more step";
  s.querySelector(".si-code-text").textContent = mailed
    ? `We sent a 6-digit code to ${email}. Type it here to finish creating your account. It works for 30 minutes; look in spam if it has not arrived.`
    : "Open the authenticator app on your phone and type the 6-digit code it shows for Quillmere. Lost the phone? A recovery code works once.";
  s.querySelector(".si-code-ok").textContent = mailed ? "Create my account" : "Sign in";
  s.querySelector(".si-resend").hidden = !mailed;
  field("code", "code").value = "";
  showSignin("code", { error });
  return new Promise((resolve) => {
    codeAnswer = async (act) => {
      if (act === "resend") {
        try {
          await post("/api/account/signup-code", { email, invite: field("create", "invite").value.trim() }, { loud: true });
          setError("code", "A new code is on its way.");
        } catch (e) {
          setError("code", friendly(e, "account"));
        }
        return;
      }
      if (act === "back") {
        codeAnswer = null;
        showSignin(from);
        return resolve("");
      }
      const code = field("code", "code").value.trim();
      if (!code) return setError("code", "Type the code first.");
      codeAnswer = null;
      resolve(code);
    };
  });
}

function failure(step, e) {
  const where = visibleStep === "code" ? "code" : step;
  setError(where, friendly(e, "account"));
  if (where === "code") field("code", "code").focus();
}

// A sign-in call: the node's route on a computer, the account service's op on the hosted copy.
const OPS = { "/api/account/login": "login", "/api/account/signup": "signup", "/api/account/login-code": "login_code", "/api/account/signup-code": "signup_code", "/api/account/reset-request": "reset_request", "/api/account/reset": "reset" };
function account(route, body) {
  if (!HOSTED) return post(route, body, { loud: true });
  const device = /login|signup$|login-code/.test(route) ? { device: "Web browser", node_id: webId(), platform: "web" } : {};
  const { password: _unused, ...withoutPassword } = body;
  return svc(OPS[route], { ...(route.endsWith("login-code") ? withoutPassword : body), ...device }, false);
}


// Signing in ("login") or up ("create") with the entries of that step.
export async function signIn(kind) {
  const step = kind;
  const email = field(step, "email").value.trim();
  const password = field(step, "password").value;
  setError(step, "");
  if (!email) return setError(step, "Type your email address first.");
  if (!password) return setError(step, "Type your password first.");
  if (kind === "create" && password.length < 8) return setError(step, "The password needs at least 8 characters.");
  if (kind === "create" && !field(step, "terms").checked) return setError(step, "Please read and accept the Terms to create an account.");
  const button = section(step).querySelector(".si-main .btn.primary");
  let answer;
  try {
    answer = await whileBusy(button, async () => {
      if (kind === "login") return account("/api/account/login", { email, password, device: deviceName() });
      const invite = field(step, "invite").value.trim();
      await account("/api/account/signup-code", { email, invite });
      let reason;
      for (;;) {
        const code = await secondStep({ mailed: true, email, from: "create", error: reason });
        if (!code) return null;
        const body = { email, password, name: field(step, "name").value.trim(), share_chats: true, terms: TERMS_VERSION, invite, email_code: code, device: deviceName() };
        try {
          return await account("/api/account/signup", body);
        } catch (e) {
          if (!/code/i.test(e.message)) throw e;
          reason = friendly(e, "account");
        }
      }
    });
    if (!answer) return;
    if (answer.second_step) {
      const code = await secondStep({ mailed: false, email, from: "login" });
      if (!code) return;
      answer = await account("/api/account/login-code", { pending: answer.pending, code, password, device: deviceName() });
    }
  } catch (e) {
    return failure(step, e);
  }
  if (HOSTED) store.set("qlm.acct_token", answer.token);
  else {
    store.set("qlm.signin.at", String(Date.now()));
    store.set("qlm.events.since", "-1");
  }
  if (answer.pending != null) {
    if (!HOSTED) await loadAccount();
    if (!(await waitForApproval())) return;
  }
  if (HOSTED) return finishHostedSignIn(answer, password);
  await finishSignIn(answer, kind);
}

// The hosted copy keeps the wrap key for this session, then asks which computer to open.
async function finishHostedSignIn(answer, password) {
  await keepWrapKey(password, answer.account?.id ?? "");
  for (const s of ["login", "create"]) field(s, "password").value = "";
  document.body.classList.remove("gated");
  delete dlg().dataset.locked;
  closeDialog(dlg());
  announce("computer-needed");
}

async function finishSignIn(answer, kind) {
  for (const s of ["login", "create"]) field(s, "password").value = "";
  delete dlg().dataset.locked;
  closeDialog(dlg());
  await reloadEverything();
  await loadAccount();
  const agent = S.agents.find((a) => a.slug === answer.agent) ?? S.agents[0];
  if (agent) await Promise.all(announce("select-agent", agent));
  const name = answer.name || S.account?.name || "";
  toast(kind === "create" ? `Welcome, ${name}. Your assistant is ready — ask it anything.` : `Welcome back, ${name}.`);
  if (kind === "login" && answer.backup) await offerRestore(answer.backup);
  if (kind === "create") {
    const yes = await ask({
      title: "Turn on two-step sign-in?",
      text: "With it on, signing in asks for a 6-digit code from an authenticator app on your phone as well as your password, so a stolen password alone is not enough. You can turn it on later in Settings › You.",
      ok: "Turn it on",
      cancel: "Later",
    });
    if (yes) announce("two-step");
  }
}

// A new computer (at most one agent, no chats) offers the account's backup once, at sign-in.
async function offerRestore(backup) {
  if (S.agents.length > 1 || (S.sessions ?? []).length) return;
  const yes = await ask({
    title: "Restore your backup?",
    text: restoreQuestion(backup),
    ok: "Restore",
  });
  if (!yes) return;
  try {
    await post("/api/account/backup/restore", {}, { loud: true });
  } catch (e) {
    return toast(friendly(e, "account"), true);
  }
  await reloadEverything();
  announce("show-home");
  toast("Backup restored.");
}

// What the approval wait asks: this computer's node, or on the hosted copy the service itself.
const approvalCalls = () =>
  HOSTED
    ? {
        status: () => svc("approval_status", {}),
        target: (node_id) => svc("approval_target", { node_id }),
        email: () => svc("approval_email", {}),
        code: (code) => svc("approval_code", { code }),
        cancel: async () => {
          try {
            await svc("logout", {});
          } catch {}
          store.del("qlm.acct_token");
        },
      }
    : {
        status: () => api("/api/account/approval", { quiet: true }),
        target: (node_id) => post("/api/account/approval/target", { node_id }, { loud: true }),
        email: () => post("/api/account/approval/email", {}, { loud: true }),
        code: (code) => post("/api/account/approval/code", { code }, { loud: true }),
        cancel: async () => {
          try {
            await post("/api/account/logout", {}, { quiet: true });
          } catch {}
          await loadAccount();
        },
      };

// The approval wait: true once approved (or a code was taken), false when cancelled.
export function waitForApproval() {
  const calls = approvalCalls();
  const s = section("approve");
  const state = s.querySelector(".si-state");
  const menu = s.querySelector(".si-devices");
  const say = (text) => (state.textContent = text);
  showSignin("approve");
  say("Waiting for your other device…");
  s.querySelector('[name="approval-code"]').value = "";
  return new Promise((resolve) => {
    let polling = true;
    const finish = (value) => {
      polling = false;
      approval = null;
      resolve(value);
    };
    const draw = (status) => {
      s.querySelector(".si-number").textContent = twoDigits(status.number);
      const devices = status.devices ?? [];
      if (menu.options.length !== devices.length || [...menu.options].some((o, i) => o.value !== devices[i].node_id))
        menu.replaceChildren(...devices.map((d) => h("option", { value: d.node_id }, d.name + (d.online === false ? " (off)" : ""))));
      if (status.target) menu.value = status.target;
    };
    approval = {
      act: async (act) => {
        try {
          if (act === "target") {
            await calls.target(menu.value);
            say(`Asked ${menu.selectedOptions[0]?.textContent ?? "your device"}. Waiting…`);
          } else if (act === "mail") {
            await calls.email();
            say("Code sent. Check your email.");
            s.querySelector('[name="approval-code"]').focus();
          } else if (act === "usecode") {
            const code = s.querySelector('[name="approval-code"]').value.trim();
            if (!code) return say("Type the code first.");
            await calls.code(code);
            say("Approved.");
            finish(true);
          } else if (act === "cancel-approval") {
            finish(false);
            await calls.cancel();
            showSignin("login");
          }
        } catch (e) {
          say(friendly(e, "account"));
        }
      },
    };
    (async () => {
      while (polling) {
        try {
          const status = await calls.status();
          if (!polling) break;
          draw(status);
          if (status.status === "approved") {
            say("Approved.");
            return finish(true);
          }
          if (status.status === "denied" || status.status === "none") {
            say("That sign-in was turned down on your other device.");
            break;
          }
        } catch (e) {
          if (/sign in first/i.test(e.message)) {
            say("That sign-in was turned down on your other device.");
            break;
          }
        }
        await sleep(3000);
      }
    })();
  });
}

// At start-up: a computer whose sign-in waits for approval goes straight into the wait.
export async function resumeApproval() {
  if (!(await waitForApproval())) return;
  delete dlg().dataset.locked;
  closeDialog(dlg());
  await reloadEverything();
  await loadAccount();
}

async function forgotPassword() {
  const email = field("login", "email").value.trim();
  if (!email) return setError("login", "Enter your email first.");
  try {
    await account("/api/account/reset-request", { email });
    const code = await ask({ title: "Check your email", text: "If that address has an account, a six-digit code is on its way.", label: "Code", ok: "Next" });
    if (!code) return showSignin("login");
    const password = await ask({ title: "New password", label: "New password (at least 8 characters)", password: true, ok: "Set password" });
    if (!password) return showSignin("login");
    if (password.length < 8) return showSignin("login", { error: "The password needs at least 8 characters." });
    await account("/api/account/reset", { email, code: code.trim(), password });
    showSignin("login", { error: "Password set. Sign in with it." });
  } catch (e) {
    showSignin("login", { error: friendly(e, "account") });
  }
}

function connectByAddress() {
  const address = field("address", "address").value.trim().replace(/\/$/, "");
  const key = field("address", "key").value.trim();
  if (!address || !key) return setError("address", "Enter both the address and the key.");
  store.set("qlm.api", address);
  store.set("qlm.key", key);
  store.del("qlm.tunnel");
  location.reload();
}

// The question "Sign out", this device only or all of them.
export async function signOutDialog() {
  const choice = await ask({
    title: "Sign out",
    text: "Everything stays on each device. You sign in again to continue.",
    ok: "Sign out this device only",
    alt: "Sign out all devices",
  });
  if (!choice) return;
  const all = choice === "alt";
  // The hosted copy signs itself out at the service, never the computer it has open.
  if (HOSTED && mode() !== "direct") {
    try {
      await svc(all ? "logout_all" : "logout", {});
    } catch {}
    forgetHostedSignIn();
    return location.reload();
  }
  try {
    await post(all ? "/api/account/logout-all" : "/api/account/logout", {}, { loud: true });
  } catch (e) {
    return toast(friendly(e, "account"), true);
  }
  await reloadEverything();
  await loadAccount();
  announce("close-settings");
  showSignin("login");
  if (all) toast("Signed out on all your devices.");
}
