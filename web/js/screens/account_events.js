// The account poll: every 15 s it asks for the account's events, opens the approve dialog for a
// sign-in waiting on another device, tells of new devices that signed in, and refetches the
// sidebar's device list.

import { ago, friendly } from "../lib/wording.js";
import { freshDeviceEvent, signedInWhen } from "../lib/account_words.js";
import { oneAtATime } from "../lib/one_at_a_time.js";
import { $, HOSTED, store } from "../core/dom.js";
import { S, announce } from "../core/state.js";
import { api, post } from "../core/requests.js";
import { closeDialog, notice, openDialog } from "../ui/windows.js";
import { loadAccount } from "../core/loading.js";
import { markBusy } from "../ui/busy.js";

const POLL_MS = 15000;
const seenApprovals = new Set();
const seenEvents = new Set();
// The sign-in the open approve dialog asks about: {id, close}.
let approving = null;
// The dialogs still to show, one at a time, and how to put away the one on screen.
const queue = [];
let showing = false;
let putAway = null;

export function startAccountPoll(firstInMs = 3000) {
  const both = () => {
    pollAccountEvents();
    announce("devices-changed", true);
  };
  setTimeout(pollAccountEvents, firstInMs);
  setInterval(() => !document.hidden && both(), POLL_MS);
  document.addEventListener("visibilitychange", () => !document.hidden && both());
}

// A look asked for while one runs follows it: the one under way may have read the events before
// what the new look is for.
export const pollAccountEvents = oneAtATime(async () => {
  if (HOSTED || !S.account?.signed_in || S.account.pending) return;
  if (approving) await checkStillWaiting(approving);
  else {
    queue.push(...(await pollOnce()));
    showInTurn();
  }
});

// A sign-in finished elsewhere (with the mailed code) or given up no longer waits: its dialog
// goes, so it does not cover the page for good.
async function checkStillWaiting(open) {
  const cursor = Math.max(0, Number(store.get("qlm.events.since") ?? "0"));
  let answer;
  try {
    answer = await api(`/api/account/events?since=${cursor}`, { quiet: true });
  } catch {
    return endedHere();
  }
  if (approving === open && !(answer.approvals ?? []).some((r) => r.id === open.id)) open.close();
}

// A failed look: the token may have ended elsewhere. Signed out, the dialogs of the account go.
async function endedHere() {
  await loadAccount();
  if (S.account?.signed_in) return;
  queue.length = 0;
  putAway?.();
  announce("close-settings");
  announce("show-signin", { step: "login", error: S.account?.signed_out_elsewhere ? "This device was signed out from another of your devices. Sign in again to use it." : undefined });
}

async function pollOnce() {
  const cursor = Number(store.get("qlm.events.since") ?? "-1");
  let answer;
  try {
    answer = await api(`/api/account/events?since=${Math.max(0, cursor)}`, { quiet: true });
  } catch {
    await endedHere();
    return [];
  }
  if (answer.release && store.get("qlm.release.seen") !== answer.release) store.set("qlm.release.seen", answer.release);
  // The first poll after a sign-in replays no history; sign-ins that wait are no history.
  const first = cursor < 0;
  let next = first ? Number(answer.last ?? 0) : cursor;
  // Kept in ms; events are dated in seconds.
  const signedInAt = Math.floor(Number(store.get("qlm.signin.at") ?? "0") / 1000);
  const notices = [];
  let relist = false;
  for (const event of answer.events ?? []) {
    next = Math.max(next, Number(event.id) || 0);
    if (seenEvents.has(event.id)) continue;
    seenEvents.add(event.id);
    if (!first && freshDeviceEvent(event, { nodeId: S.account.node_id, signedInAt })) notices.push(event);
    if (!first && (event.kind === "renamed" || event.kind === "signed_out")) relist = true;
  }
  if (relist) announce("devices-changed", true);
  store.set("qlm.events.since", String(next));
  const queue = [];
  for (const request of answer.approvals ?? []) {
    if (seenApprovals.has(request.id)) continue;
    seenApprovals.add(request.id);
    queue.push(() => approveDialog(request));
  }
  for (const event of notices) queue.push(() => newDeviceNotice(event));
  return queue;
}

async function showInTurn() {
  if (showing) return;
  showing = true;
  try {
    while (queue.length) await queue.shift()();
  } finally {
    showing = false;
  }
}

function dialogParts() {
  const dlg = $("dlg-approve");
  return {
    dlg,
    text: dlg.querySelector(".ap-text"),
    numberRow: dlg.querySelector(".ap-number-row"),
    number: dlg.querySelector(".ap-number"),
    keepRow: dlg.querySelector(".ap-keep"),
    keep: dlg.querySelector('[name="keep"]'),
    error: dlg.querySelector(".si-error"),
    no: dlg.querySelector('[data-act="no"]'),
    yes: dlg.querySelector('[data-act="yes"]'),
  };
}

// One at a time; Escape does not close it.
function approveDialog(request) {
  const p = dialogParts();
  p.dlg.querySelector(".dlg-title").textContent = "New sign-in";
  p.text.textContent = `Someone is signing in to your account on “${request.name}” (${request.kind}). If that is you, type the number shown on that screen.`;
  p.numberRow.hidden = p.keepRow.hidden = false;
  p.number.value = "";
  p.keep.checked = true;
  p.error.textContent = "";
  p.no.textContent = "Not me";
  p.yes.textContent = "Approve";
  p.dlg.dataset.locked = "1";
  openDialog(p.dlg, p.number);
  return new Promise((resolve) => {
    const done = () => {
      approving = putAway = null;
      p.yes.onclick = p.no.onclick = null;
      delete p.dlg.dataset.locked;
      closeDialog(p.dlg);
      resolve();
    };
    p.yes.onclick = async () => {
      const number = Number(p.number.value.trim());
      if (!/^\d{1,2}$/.test(p.number.value.trim())) return (p.error.textContent = "Type the two-digit number first.");
      const busy = markBusy(p.yes);
      try {
        await post("/api/account/approval/decide", { id: request.id, approve: true, number }, { loud: true });
        if (!p.keep.checked) await post("/api/account/approve-setting", { on: false }, { loud: true });
      } catch (e) {
        p.error.textContent = friendly(e, "account");
        return;
      } finally {
        busy();
      }
      done();
      notice(`${request.name} is signed in`, "");
    };
    p.no.onclick = async () => {
      try {
        await post("/api/account/approval/decide", { id: request.id, approve: false }, { loud: true });
      } catch {}
      done();
      notice("Sign-in turned down", `“${request.name}” was not let in. If you did not try to sign in there, change your password in Settings › You.`);
    };
    approving = { id: request.id, close: done };
    putAway = done;
  });
}

function newDeviceNotice(event) {
  const p = dialogParts();
  const name = event.data?.name || "A new device";
  p.dlg.querySelector(".dlg-title").textContent = "New sign-in";
  p.text.textContent = `“${name}” signed in to your account ${signedInWhen(event.created, ago(event.created))}.`;
  p.numberRow.hidden = p.keepRow.hidden = true;
  p.error.textContent = "";
  p.no.textContent = "No — sign it out";
  p.yes.textContent = "Yes, it was me";
  openDialog(p.dlg, p.yes);
  return new Promise((resolve) => {
    const done = () => {
      putAway = null;
      p.yes.onclick = p.no.onclick = null;
      closeDialog(p.dlg);
      resolve();
    };
    putAway = done;
    p.yes.onclick = done;
    p.no.onclick = async () => {
      try {
        await post("/api/account/devices/signout", { node_id: event.data?.node_id ?? "" }, { loud: true });
      } catch (e) {
        p.error.textContent = friendly(e, "account");
        return;
      }
      done();
      notice("Signed out", `“${name}” is signed out. Change your password in Settings › You so it cannot sign in again.`);
    };
    p.dlg.addEventListener("qlm-closed", () => resolve(), { once: true });
  });
}
