// The request layer: every call to the node goes through here.

import { esc } from "../lib/wording.js";
import { viaPath } from "../lib/frames.js";
import { HOSTED, store } from "./dom.js";
import { S, announce, update } from "./state.js";

export const via = () => (HOSTED ? null : store.get("qlm.via"));

export function mode() {
  if (!HOSTED) return "local";
  if (store.get("qlm.tunnel")) return "tunnel";
  if (store.get("qlm.api")) return "direct";
  return "none";
}

function withBase(path) {
  if (mode() === "direct" && path.startsWith("/")) return store.get("qlm.api") + path;
  return viaPath(path, via());
}

export function authHeaders(headers = {}) {
  const key = store.get("qlm.key");
  return key ? { ...headers, authorization: "Bearer " + key } : { ...headers };
}

// The raw fetch every call goes through.
export async function afetch(path, options = {}) {
  if (mode() === "none") {
    await Promise.all(announce("computer-needed"));
    if (mode() === "none") throw new Error("Choose one of your computers first.");
  }
  if ((options.method ?? "GET") !== "GET") update("writes", (n) => n + 1);
  if (mode() === "tunnel") return (await import("./hosted.js")).tunnelFetch(path, { ...options, headers: authHeaders(options.headers) });
  return fetch(withBase(path), { ...options, headers: authHeaders(options.headers) });
}

// How many calls a person waits for are under way; the loading bar follows it.
const busy = (on) => update("inflight", (n) => Math.max(0, n + (on ? 1 : -1)));

export async function failureText(response) {
  const type = response.headers.get("content-type") || "";
  if (type.includes("json")) {
    try {
      const body = await response.json();
      if (body && typeof body.error === "string") return body.error;
    } catch {}
  }
  return response.statusText || `HTTP ${response.status}`;
}

// The call every screen uses: JSON in and out, failures as Errors with the node's own text.
export async function api(path, { method = "GET", body, headers = {}, quiet, loud } = {}) {
  const isQuiet = !loud && (quiet || performance.now() - S.userActAt >= 1500);
  if (!isQuiet) busy(true);
  try {
    const allHeaders = typeof body === "string" ? { "content-type": "application/json", ...headers } : { ...headers };
    let response = await afetch(path, { method, body, headers: allHeaders });
    if (response.status === 423 && via() && (await Promise.all(announce("unlock-needed"))).some(Boolean))
      response = await afetch(path, { method, body, headers: allHeaders });
    // The hosted copy's key no longer opens that computer: offer the others, and try once more.
    if (response.status === 401 && HOSTED) {
      announce("computer-needed", { force: true });
      response = await afetch(path, { method, body, headers: allHeaders });
    }
    if (!response.ok) throw Object.assign(new Error(await failureText(response)), { status: response.status });
    const type = response.headers.get("content-type") || "";
    // A node that lacks the route may answer with the page itself: that is no answer of the API.
    if (type.includes("text/html")) throw Object.assign(new Error(`its answer to ${path} is not what this page reads`), { status: response.status });
    return type.includes("json") ? response.json() : response.text();
  } finally {
    if (!isQuiet) busy(false);
  }
}

// A list or record the page reads, or a failure that says which call gave something else (a node
// that lacks the route answers with the page itself).
export function expectShape(value, path, list) {
  if (list ? Array.isArray(value) : value && typeof value === "object" && !Array.isArray(value)) return value;
  throw Object.assign(new Error(`its answer to ${path} is not what this page reads`), { status: 200 });
}

export const post = (path, value, options = {}) => api(path, { method: "POST", body: JSON.stringify(value ?? {}), ...options });

// Markdown to clean HTML; the plain text when a library is missing or throws.
export function md(text) {
  const source = String(text ?? "");
  let html;
  try {
    html = window.DOMPurify.sanitize(window.marked.parse(source, { breaks: true, gfm: true }));
  } catch {
    return esc(source).replace(/\n/g, "<br>");
  }
  const v = via();
  if (v) html = html.replace(/(src|href)="\/api\/(?!via\/)/g, `$1="/api/via/${encodeURIComponent(v)}/api/`);
  return html;
}

// Pictures cannot carry headers: the key goes in the query in direct mode.
export function pictureUrl(path) {
  const key = store.get("qlm.key");
  const url = withBase(path);
  return mode() === "direct" && key ? `${url}&key=${encodeURIComponent(key)}` : url;
}

export function fileUrl(sessionId, name) {
  const key = store.get("qlm.key");
  const url = withBase(`/api/sessions/${encodeURIComponent(sessionId)}/files/${encodeURIComponent(name)}`);
  return key ? `${url}?key=${encodeURIComponent(key)}` : url;
}
