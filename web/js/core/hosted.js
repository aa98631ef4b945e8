// The hosted copy's transport: the account service's ops (`svc`), requests carried to the chosen
// computer through the service's tunnel (`tunnelFetch`), and the wrap key made from the password.

import { HOSTED, store } from "./dom.js";

const base = () => (HOSTED && window.QLM_HOSTED?.account) || "";

// The browser's own device id, made once.
export function webId() {
  let id = store.get("qlm.webid");
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(8));
    id = "web-" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
    store.set("qlm.webid", id);
  }
  return id;
}

export async function svc(op, body = {}, withToken = true) {
  const headers = { "content-type": "application/json" };
  const token = store.get("qlm.acct_token");
  if (withToken && token) headers.authorization = "Bearer " + token;
  const r = await fetch(base() + "api.php?op=" + op, { method: "POST", headers, body: JSON.stringify(body) });
  let answer = {};
  try {
    answer = await r.json();
  } catch {}
  if (!r.ok) throw Object.assign(new Error(typeof answer?.error === "string" ? answer.error : "The sign-in service did not answer."), { status: r.status });
  return answer;
}

const fromBase64 = (text) => Uint8Array.from(atob(text ?? ""), (c) => c.charCodeAt(0));

// One API request to the computer of tunnel mode, answered as a Response.
export async function tunnelFetch(path, options = {}) {
  const started = await svc("tunnel_request", {
    node_id: store.get("qlm.tunnel"),
    method: options.method ?? "GET",
    path,
    headers: options.headers ?? {},
    body: typeof options.body === "string" ? options.body : "",
  });
  let chunks = started.chunks ?? [];
  for (let i = 0; !chunks.length && i < 4; i++) chunks = (await svc("tunnel_more", { id: started.id, after: -1 })).chunks ?? [];
  if (!chunks.length) throw new Error("Your computer did not answer through the web host. Is it on and signed in?");
  const parts = [];
  let seq = -1;
  let done = false;
  for (;;) {
    for (const c of chunks) {
      parts.push(fromBase64(c.body));
      seq = Math.max(seq, c.seq);
      done ||= c.done;
    }
    if (done) break;
    chunks = (await svc("tunnel_more", { id: started.id, after: seq })).chunks ?? [];
  }
  const head = started.chunks?.[0] ?? chunks[0];
  return new Response(new Blob(parts), { status: head.status, headers: head.headers ?? {} });
}

const hex = (bytes) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
const unhex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));

// The wrap key, kept for this browser session only.
export async function keepWrapKey(password, accountId) {
  const material = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt: new TextEncoder().encode(`qlm:${accountId}:wrap`), iterations: 600000 }, material, 256);
  sessionStorage.setItem("qlm.wrapkey", hex(bits));
}

// A computer's connection key from its wrapped key.
export async function openWrappedKey(wrapped) {
  if (!wrapped) throw new Error("That computer has not shared its connection key yet. Sign in again on it.");
  let keyHex = null;
  try {
    keyHex = sessionStorage.getItem("qlm.wrapkey");
  } catch {}
  if (!keyHex) throw new Error("Sign in again so the key can be opened.");
  const bytes = fromBase64(wrapped);
  const key = await crypto.subtle.importKey("raw", unhex(keyHex), "AES-GCM", false, ["decrypt"]);
  const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes.slice(0, 12) }, key, bytes.slice(12));
  return new TextDecoder().decode(plain);
}

export function forgetHostedSignIn() {
  store.del("qlm.acct_token");
  store.del("qlm.tunnel");
  store.del("qlm.key");
  try {
    sessionStorage.removeItem("qlm.wrapkey");
  } catch {}
}
