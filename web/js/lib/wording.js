// Wording: sentences, failures in plain words, counts, sizes and times.

const numberFormat = new Intl.NumberFormat();
export const num = (n) => numberFormat.format(n);

// A reason as a sentence: a capital first and a full stop unless it already ends like one.
export function sentence(text) {
  const t = String(text ?? "").trim();
  if (!t) return "No reason was given.";
  // A first word that is a file's name or path keeps its letters as written.
  const file = /^\S*([./\\~]\S)/.test(t.replace(/[.,;:!?…]+(\s|$)/, "$1"));
  const s = file ? t : t[0].toUpperCase() + t.slice(1);
  return /[.!?)…:"“”'’]$/.test(s) ? s : s + ".";
}

// The error or message member of a JSON object somewhere in the text, else null.
function jsonReason(text) {
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end <= start) return null;
  let value;
  try {
    value = JSON.parse(text.slice(start, end + 1));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  if (typeof value.error === "string") return value.error;
  if (typeof value.message === "string") return value.message;
  if (value.error && typeof value.error.message === "string") return value.error.message;
  return null;
}

// The sentences of the status rules (a refused key, too many requests, a wrong address), or null.
// `kept` is what an allowance text reads as.
function statusSentence(t, kept) {
  if (/\b401\b|unauthori[sz]ed|invalid.*key|authentication/i.test(t)) return "The key or sign-in was refused. Check it and try again.";
  if (/\b429\b|rate limit|allowance/i.test(t))
    return /allowance/i.test(t) ? kept : "The service asks for fewer requests for now. Try again in a minute.";
  if (/\b404\b/.test(t)) return "Nothing answers at that address. Check it; most cloud services need /v1 at the end.";
  return null;
}

// Any failure in the plain words the person reads.
export function friendly(reason, where) {
  const whole = reason instanceof Error ? reason.message : String(reason ?? "");
  let t = whole;
  const outer = jsonReason(t);
  if (outer !== null) {
    t = outer;
    const inner = jsonReason(t);
    if (inner !== null) t = inner;
  }
  // The browser's own words for a call that got no answer, and only those: "upload failed: …" is
  // the page's own text.
  if (/^(failed to fetch|networkerror\b|load failed$)/i.test(t.trim()))
    return "The app on this computer is not answering. If it was just started, wait a moment and try again.";
  if (/error sending request|connection refused|dns error|tcp connect/i.test(t))
    return where === "account"
      ? "Could not reach the account service. Check this computer's internet connection; your devices will show again when it is back."
      : "The app could not reach the service. Check its address and this computer's connection.";
  // The status is asked of the whole text first: a service's inner message ("Incorrect API key
  // provided.") must not hide the 401 around it.
  const status = statusSentence(whole, t) ?? statusSentence(t, t);
  if (status) return status;
  if (/insufficient_quota|billing|credit/i.test(t)) return "The service says the account is out of credit.";
  if (/no agent set/i.test(t)) return "Choose an agent first.";
  if (t.includes("engine-missing")) return "The training engine is not set up yet. Press Train again; the app sets it up first.";
  t = t
    .replace(/ \(not-installed:[A-Za-z]+\)/g, "")
    .replace(/^(?:(?:io|internal) )?error: /i, "")
    .replace(/[`{}]/g, "")
    .replace(/\bnode\.part\b/g, "the download");
  return sentence(t.slice(0, 300));
}

export function plural(n, one, many) {
  return `${num(n)} ${n === 1 ? one : many ?? one + "s"}`;
}

// t in seconds since the epoch.
export function ago(t, nowMs = Date.now()) {
  if (!t) return "never";
  const minutes = (nowMs / 1000 - t) / 60;
  if (minutes < 2) return "just now";
  if (minutes < 60) return plural(Math.floor(minutes), "minute") + " ago";
  if (minutes < 1440) return plural(Math.round(minutes / 60), "hour") + " ago";
  return plural(Math.round(minutes / 1440), "day") + " ago";
}

// What can truly be said of the update check after the version: `looked` is when the last check
// that got an answer was made and `failed` when the last one that got none was (milliseconds,
// 0 for never); `newer` is the version found, if any.
export function updateNote({ looked = 0, failed = 0, newer = null } = {}, nowMs = Date.now()) {
  if (newer) return ` · update available: version ${newer} — `;
  if (failed && failed >= looked) return looked ? ` · no update check could be made now; the last one, ${ago(looked / 1000, nowMs)}, found none` : " · no update check could be made";
  if (looked) return ` · up to date (checked ${ago(looked / 1000, nowMs)})`;
  return " · not checked for updates yet";
}

// About's line when no newer version is known: the latest only when a check said so.
export function aboutVersionLine(version, { looked = 0, failed = 0 } = {}) {
  if (looked && !(failed >= looked)) return `You have the latest version (${version}).`;
  if (failed) return `This is version ${version}. No update check could be made, so a newer one may be out.`;
  return `This is version ${version}. It has not looked for updates yet.`;
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const esc = (s) => String(s ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);

export const gb = (bytes) => (bytes / 1e9).toFixed(1) + " GB";
export const gbs = (size) => (size < 1 ? size.toFixed(2) : size.toFixed(1)) + " GB";
// A size in the largest unit that still shows it as at least 1 (a 4 KB file is never "0.0 MB");
// a size that rounds up to the next unit is told in that one ("1 MB", not "1000 KB").
export function fmtBytes(n) {
  const bytes = Math.max(0, Number(n) || 0);
  if (bytes >= 999.5e6) return (bytes / 1e9).toFixed(1) + " GB";
  if (bytes >= 999.5e3) return Math.round(bytes / 1e6) + " MB";
  if (bytes >= 999.5) return Math.round(bytes / 1e3) + " KB";
  return Math.round(bytes) + " B";
}

// A readable id made from a name, with four random characters so two of one name never meet.
export function newId(name, random = Math.random) {
  let stem = String(name ?? "")
    .toLowerCase()
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 24)
    .replace(/-+$/, "");
  if (!stem) stem = "item";
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `${stem}-${tail}`;
}

// How long a notice stays, in ms.
export function toastMs(text, isError) {
  return Math.min(isError ? 24000 : 14000, (isError ? 12000 : 7000) + 45 * String(text).length);
}

export const asList = (value) => (Array.isArray(value) ? value : []);
