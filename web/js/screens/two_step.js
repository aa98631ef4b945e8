// Two windows that sign-up and start-up open: turning two-step sign-in on, and linking this
// computer to the account with the password.

import { friendly } from "../lib/wording.js";
import { groupSecret } from "../lib/account_words.js";
import { post } from "../core/requests.js";
import { ask, closeDialog, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { markBusy } from "../ui/busy.js";

function qrSvg(text) {
  try {
    const qr = window.qrcode(0, "M");
    qr.addData(text);
    qr.make();
    return qr.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  } catch {
    return "";
  }
}

// Three steps: the password, the authenticator's code, the recovery codes. `after` runs once it
// is on.
export function twoStepDialog(after) {
  let step = 1;
  let main;
  const dlg = infoWindow(
    "Two-step sign-in",
    `<div class="ts-step" data-n="1"><p>Type your password first, to confirm it is you.</p>
       <label class="field"><span class="field-label">Password</span><input type="password" name="ts-password" autocomplete="current-password"></label></div>
     <div class="ts-step" data-n="2" hidden><p>On your phone, open the authenticator app, choose to add an account, and point the camera at this square.</p>
       <div class="ts-qr"></div><p>No camera? Choose to enter the key by hand and type:</p><p class="show-box ts-secret"></p>
       <p>Then type the 6-digit code the app shows:</p>
       <label class="field"><span class="field-label">Code</span><input name="ts-code" inputmode="numeric" autocomplete="one-time-code"></label></div>
     <div class="ts-step" data-n="3" hidden><p><b>Two-step sign-in is on.</b> These recovery codes each sign you in once if the phone is lost. They are shown only now: keep them somewhere safe.</p>
       <pre class="show-box ts-codes"></pre><button type="button" class="btn secondary sm ts-copy">Copy</button></div>
     <p class="si-error ts-error" role="alert"></p>`,
    (body) => body.querySelector('[name="ts-password"]'),
    [{ label: "Next", primary: true, onClick: (body, button) => ((main = button), advance(body)) }],
  );
  const body = dlg.querySelector(".dlg-body");
  const show = (n) => {
    step = n;
    for (const s of body.querySelectorAll(".ts-step")) s.hidden = Number(s.dataset.n) !== n;
  };
  const error = (text) => (body.querySelector(".ts-error").textContent = text ?? "");
  body.querySelector(".ts-copy").onclick = async () => {
    try {
      await navigator.clipboard.writeText(body.querySelector(".ts-codes").textContent);
      toast("The recovery codes are copied.");
    } catch {
      toast("Select the codes and copy them.");
    }
  };
  async function advance() {
    error("");
    const done = markBusy(main);
    try {
      if (step === 1) {
        const begun = await post("/api/account/totp/begin", { password: body.querySelector('[name="ts-password"]').value }, { loud: true });
        body.querySelector('[name="ts-password"]').value = "";
        body.querySelector(".ts-qr").innerHTML = qrSvg(begun.uri ?? "");
        body.querySelector(".ts-secret").textContent = groupSecret(begun.secret);
        show(2);
        main.textContent = "Turn on";
        body.querySelector('[name="ts-code"]').focus();
      } else if (step === 2) {
        const done = await post("/api/account/totp/confirm", { code: body.querySelector('[name="ts-code"]').value.trim() }, { loud: true });
        body.querySelector(".ts-codes").textContent = (done.recovery ?? []).join("\n");
        show(3);
        main.textContent = "Done";
        dlg.querySelector('.dlg-buttons [data-role="close"]').hidden = true;
      } else {
        dlg.querySelector('.dlg-buttons [data-role="close"]').hidden = false;
        closeDialog(dlg);
        after?.();
      }
    } catch (e) {
      error(friendly(e, "account"));
    } finally {
      done();
    }
  }
  // The standing Close shows again for the next window that uses it.
  dlg.addEventListener("qlm-closed", () => (dlg.querySelector('.dlg-buttons [data-role="close"]').hidden = false), { once: true });
  return dlg;
}

// The password once, so the account's other computers can reach this one. Gives true once linked.
export async function linkThisComputer({ atStart = false, after } = {}) {
  const password = await ask({
    title: "Link this computer to your account",
    text: "Your phone and your other computers can reach this computer once it is linked. Enter your account password once to link it.",
    label: "Account password",
    password: true,
    ok: "Link",
    cancel: atStart ? "Not now" : "Cancel",
  });
  if (!password) {
    if (atStart) {
      try {
        sessionStorage.setItem("qlm.link-later", "1");
      } catch {}
    }
    return false;
  }
  try {
    await post("/api/account/unlock", { password }, { loud: true });
  } catch (e) {
    toast(friendly(e, "account"), true);
    return false;
  }
  await after?.();
  toast("Linked. Your other devices can reach this computer now.");
  return true;
}
