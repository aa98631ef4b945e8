// The hosted copy's computer chooser: the account's computers, opened here through the web host
// or on this network by their address.

import { friendly } from "../lib/wording.js";
import { networkAddress } from "../lib/account_words.js";
import { APP } from "../lib/identity.js";
import { $, h, store } from "../core/dom.js";
import { announce } from "../core/state.js";
import { mode, post } from "../core/requests.js";
import { forgetHostedSignIn, openWrappedKey, svc } from "../core/hosted.js";
import { ask, closeDialog, openDialog } from "../ui/windows.js";
import { toast } from "../ui/notices.js";

let open = null;

// Resolves when the window closes (at once with `force`). Without an account token it first asks
// for a sign-in.
export async function chooseComputer({ force = false } = {}) {
  if (open) return force ? undefined : open;
  if (!store.get("qlm.acct_token")) {
    announce("show-signin", { step: "login" });
    await new Promise((r) => $("dlg-signin").addEventListener("qlm-closed", r, { once: true }));
    if (!store.get("qlm.acct_token")) return;
    // The sign-in has opened the chooser already, or is about to.
    return chooseComputer({ force });
  }
  const dlg = $("dlg-computers");
  // Nothing to show behind it until a computer is chosen.
  const choosing = mode() === "none";
  if (choosing) dlg.dataset.locked = "1";
  else delete dlg.dataset.locked;
  document.body.classList.toggle("gated", choosing);
  dlg.querySelector('[data-role="close"]').hidden = choosing;
  dlg.querySelector('[data-act="refresh"]').onclick = () => list(dlg);
  dlg.querySelector('[data-act="signout"]').onclick = () => {
    forgetHostedSignIn();
    location.reload();
  };
  open = new Promise((resolve) => dlg.addEventListener("qlm-closed", () => ((open = null), resolve()), { once: true }));
  openDialog(dlg);
  list(dlg);
  return force ? undefined : open;
}

function say(box, ...lines) {
  box.replaceChildren(...lines);
  box.setAttribute("aria-busy", "false");
}

async function list(dlg) {
  const box = dlg.querySelector(".ch-list");
  box.setAttribute("aria-busy", "true");
  box.replaceChildren(h("p", { class: "si-note ch-looking" }, "Looking…"));
  let nodes;
  try {
    nodes = (await svc("nodes")).nodes ?? [];
  } catch (e) {
    return say(box, h("p", { class: "si-error" }, friendly(e, "account")));
  }
  if (!nodes.length) {
    return say(
      box,
      h(
        "div",
        { class: "ch-empty" },
        h("p", { class: "ch-empty-title" }, "No computer is signed in to this account yet."),
        h(
          "p",
          { class: "si-note" },
          `Install ${APP.name} on a computer and sign in there with this account; it appears here within a minute. `,
          h("a", { href: APP.downloads, target: "_blank", rel: "noopener" }, "Downloads"),
        ),
      ),
    );
  }
  say(
    box,
    ...nodes.map((n) => {
      const address = networkAddress(n.addresses ?? []);
      const name = n.name || "Computer";
      return h(
        "div",
        { class: "ch-row" + (n.online ? "" : " away") },
        h("span", { class: "dot" + (n.online ? "" : " off"), "aria-hidden": "true" }),
        h(
          "span",
          { class: "ch-name" },
          h("span", { class: "ch-title" }, name),
          h("span", { class: "ch-state" }, (n.online ? "on" : "not reachable right now") + (n.version ? ` · v${n.version}` : "")),
        ),
        h(
          "span",
          { class: "ch-actions" },
          address && h("button", { type: "button", class: "btn secondary sm", "data-act": "network", onclick: () => openOnNetwork(n, address) }, "Open on this network"),
          h("button", { type: "button", class: "btn primary sm", "data-act": "here", onclick: () => openHere(n) }, "Open here"),
        ),
      );
    }),
  );
  dlg.querySelector('.ch-row [data-act="here"]')?.focus();
}

async function keyOf(node) {
  try {
    return await openWrappedKey(node.wrapped_key);
  } catch (e) {
    toast(e.name === "OperationError" ? "That key does not open with this sign-in. Sign in again." : friendly(e), true);
    return null;
  }
}

async function openHere(node) {
  const key = await keyOf(node);
  if (!key) return;
  store.set("qlm.tunnel", node.node_id);
  store.set("qlm.key", key);
  store.del("qlm.api");
  const dlg = $("dlg-computers");
  delete dlg.dataset.locked;
  closeDialog(dlg);
  location.reload();
}

async function openOnNetwork(node, address) {
  const key = await keyOf(node);
  if (!key) return;
  const url = (address.startsWith("http") ? address : "http://" + address) + "/?key=" + encodeURIComponent(key);
  window.open(url, "_blank", "noopener");
}

// Another computer that is locked is opened with the account password once.
export async function unlockVia() {
  const name = store.get("qlm.via_name") || "your computer";
  const password = await ask({
    title: `Open ${name}`,
    text: "Type your account password once. This device keeps a key made from it, so it can open your other computers from now on.",
    label: "Account password",
    password: true,
    ok: "Open",
  });
  if (!password) return false;
  try {
    await post("/api/account/unlock", { password }, { loud: true });
    return true;
  } catch (e) {
    toast(friendly(e), true);
    return false;
  }
}
