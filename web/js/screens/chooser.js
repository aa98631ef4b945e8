// The hosted copy's computer chooser: the account's computers, opened here through the web host
// or on this network by their address.

import { friendly } from "../lib/wording.js";
import { networkAddress } from "../lib/account_words.js";
import { h, store } from "../core/dom.js";
import { forgetHostedSignIn, openWrappedKey, svc } from "../core/hosted.js";
import { infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";

let open = null;

// Resolves when the window closes (at once with `force`).
export function chooseComputer({ force = false } = {}) {
  if (open) return open;
  const dlg = infoWindow(
    "Your computers",
    `<div class="ch-list"><p class="si-note">Looking…</p></div>
     <p class="si-note">The app on each computer registers itself when it signs in. "Open here" reaches it through the web host from anywhere; "Open on this network" is faster when you are on the same Wi-Fi.</p>`,
    (body) => list(body),
    [
      { label: "Refresh", onClick: (body) => list(body) },
      { label: "Sign out", onClick: () => (forgetHostedSignIn(), location.reload()) },
    ],
  );
  open = new Promise((resolve) => dlg.addEventListener("qlm-closed", () => ((open = null), resolve()), { once: true }));
  return force ? Promise.resolve() : open;
}

async function list(body) {
  const box = body.querySelector(".ch-list");
  let nodes;
  try {
    nodes = (await svc("nodes")).nodes ?? [];
  } catch (e) {
    box.replaceChildren(h("p", { class: "si-error" }, friendly(e, "account")));
    return;
  }
  if (!nodes.length) {
    box.replaceChildren(
      h("p", {}, "No computer is signed in to this account yet."),
      h("p", { class: "si-note" }, "Install Quillmere on a computer and sign in there with this account; it appears here within a minute."),
    );
    return;
  }
  box.replaceChildren(
    ...nodes.map((n) => {
      const address = networkAddress(n.addresses ?? []);
      return h(
        "div",
        { class: "ch-row" },
        h("span", { class: "dot" + (n.online ? "" : " off") }),
        h("span", { class: "ch-name" }, n.name || "Computer", h("span", { class: "ch-state" }, (n.online ? "on" : "not reachable right now") + (n.version ? ` · v${n.version}` : ""))),
        h("button", { type: "button", class: "btn primary sm", onclick: () => openHere(n) }, "Open here"),
        address && h("button", { type: "button", class: "btn secondary sm", onclick: () => openOnNetwork(n, address) }, "Open on this network"),
      );
    }),
  );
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
  location.reload();
}

async function openOnNetwork(node, address) {
  const key = await keyOf(node);
  if (!key) return;
  const url = (address.startsWith("http") ? address : "http://" + address) + "/?key=" + encodeURIComponent(key);
  window.open(url, "_blank", "noopener");
}
