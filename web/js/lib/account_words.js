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
