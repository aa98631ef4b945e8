// Pure pieces of the sign-in screens and the account poll, checked by node's test runner.

// The version of the Terms that every sign-in and sign-up accepts.
export const TERMS_VERSION = "2026-11-15-2";

// Two digits, zero-padded, as the approval number shows.
export const twoDigits = (n) => String(Math.max(0, Math.trunc(Number(n) || 0)) % 100).padStart(2, "0");

// An authenticator key to type by hand, in groups of four.
export const groupSecret = (secret) => String(secret ?? "").replace(/\s+/g, "").replace(/(.{4})(?=.)/g, "$1 ");

// A "new_device" event worth a notice: not approved by this device, and made after this device's
// own sign-in and less than 2 days ago (an event without a time counts as fresh).
export function freshDeviceEvent(event, { nodeId, signedInAt = 0, nowSec = Date.now() / 1000 }) {
  if (event?.kind !== "new_device") return false;
  if (event.data?.approved_by && event.data.approved_by === nodeId) return false;
  if (event.created == null) return true;
  return event.created >= signedInAt && nowSec - event.created < 2 * 86400;
}

// The private-range test of an address such as "192.168.1.20:7788" or "[fe80::1]:7788".
function isPrivate(address) {
  const host = String(address).replace(/^\[|\](:\d+)?$/g, "").replace(/:\d+$/, "");
  const m = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(host);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
}

// The address "Open on this network" offers: the first in a private range, else the first.
export const networkAddress = (addresses = []) => addresses.find(isPrivate) ?? addresses[0] ?? null;

// "just now" within 120 seconds, else how long ago with the date and time in brackets.
export function signedInWhen(created, agoText, nowSec = Date.now() / 1000) {
  if (created == null || nowSec - created < 120) return "just now";
  return `${agoText} (${new Date(created * 1000).toLocaleString()})`;
}

// ---------------------------------------------------------------- the account's devices

export const STATE_WORD = {
  connected: "Connected",
  needs_password: "Needs your password once, on that device",
  waiting: "Waiting for approval",
  signed_out: "Signed out",
  old: "Old sign-in (not seen since an update or reinstall)",
};

export const KIND_WORD = { computer: "Computer", phone: "Phone", browser: "Browser" };
export const kindWord = (kind) => KIND_WORD[kind] ?? "Device";

// The line under a device's name on Your devices: its kind, its state and its version. `agoText`
// turns a time in seconds into "3 days ago".
export function deviceLine(device, agoText) {
  const since = device.last_seen ? ` · it last checked in ${agoText(device.last_seen)}` : "";
  let state;
  if (device.state === "connected") {
    if (device.this) state = "This device";
    else if (device.online) state = "On now";
    else state = "Signed in · not answering now" + (device.last_seen ? `; it last checked in ${agoText(device.last_seen)}` : "");
  } else state = (STATE_WORD[device.state] ?? "Signed in") + since;
  const version = device.version ? ` · v${String(device.version).replace(/^v/, "")}` : "";
  return `${kindWord(device.kind)} · ${state}${version}`;
}

// The rows of Your devices: this device first, old sign-ins last, the service's order otherwise.
export function deviceRows(devices = []) {
  const rank = (d) => (d.this ? 0 : d.state === "old" ? 2 : 1);
  return devices.map((d, i) => [d, i]).sort(([a, i], [b, j]) => rank(a) - rank(b) || i - j).map(([d]) => d);
}

// A reach phrase on its own line, with a capital first letter.
export const reachLine = (reach) => {
  const t = String(reach ?? "").trim();
  return t ? t[0].toUpperCase() + t.slice(1) : "";
};

// The sidebar's device list: this device first (from the list, else made from the node), then
// the others. `here` is {id, name, phone}.
export function switchRows(nodes = [], here) {
  const own = nodes.find((n) => n.node_id === here.id);
  const first = {
    node_id: here.id,
    name: own?.name || here.name,
    kind: own?.kind === "phone" || (!own && here.phone) ? "phone" : "computer",
    here: true,
    online: true,
    opens: false,
    state: "this device",
  };
  const others = nodes
    .filter((n) => n.node_id !== here.id)
    .map((n) => ({
      node_id: n.node_id,
      name: n.name || "Computer",
      kind: n.kind === "phone" ? "phone" : "computer",
      here: false,
      online: !!n.online,
      opens: !!n.wrapped_key,
      state: n.online ? "on" : "off or asleep",
    }));
  return [first, ...others];
}

// "You can invite 2 more people." and the state of an invitation code.
export const inviteLine = (remaining) =>
  `You can invite ${remaining} more ${remaining === 1 ? "person" : "people"}. Each code works once, for 30 days.`;

export function inviteState(code, nowSec = Date.now() / 1000) {
  if (code.used) return "used";
  if (code.disabled) return "switched off";
  if (code.expires && code.expires < nowSec) return "expired";
  return "not used yet";
}

// One included model's use today, in words (a token counts as three quarters of a word).
export function allowanceLine(model, format = (n) => new Intl.NumberFormat().format(n)) {
  const words = (n) => format(Math.round(Number(n) * 0.75));
  if (model.limit) return `${model.label}: about ${words(model.tokens ?? 0)} of ${words(model.limit)} words used today`;
  return `${model.label}: no daily limit`;
}

export function requestsLine(today, format = (n) => new Intl.NumberFormat().format(n)) {
  if (!today?.limit) return "no daily limit";
  return `${format(today.requests ?? 0)} of ${format(today.limit)} ${today.limit === 1 ? "message" : "messages"} used today`;
}

// Names joined with ", " and " or " before the last.
export const orList = (names) => (names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} or ${names.at(-1)}`);

// The home screen's sync note, from GET /api/sync/status's devices: none while no named device
// exists or one has ever sent its changes; else the words and the first failure seen.
export function syncNote(devices) {
  const named = (devices ?? []).filter((d) => d?.name);
  if (!named.length || named.some((d) => d.status?.last_ok)) return null;
  return {
    text: `Your agents and chats come from your other devices. Nothing has arrived from ${orList(named.map((d) => d.name))} yet; they arrive as soon as one of them is switched on and online.`,
    error: named.map((d) => d.status?.last_error).find(Boolean) ?? null,
  };
}

// The restore question after a login: the date from `updated` in seconds, the size in MB without
// decimals. A service that gives no time gets no date, rather than the first day of 1970.
export function restoreQuestion(backup, dateText = (ms) => new Date(ms).toLocaleDateString()) {
  const updated = Number(backup?.updated);
  const from = backup?.updated != null && updated > 0 ? ` from ${dateText(updated * 1000)}` : "";
  const size = Math.round(Number(backup?.size ?? 0) / 1048576);
  return `This account has a backup${from} (${size} MB). Restore it onto this computer? Models and engines are downloaded again as needed.`;
}
