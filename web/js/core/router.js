// The address: the hash routes, a table of patterns with the parts of the address (percent-decoded)
// as their parameters. A route is announced; the screens it opens are wired to it in app.js.

import { announce } from "./state.js";

const ROUTES = [
  { name: "home", pattern: /^(?:#\/?)?$/ },
  { name: "chat", pattern: /^#\/c\/(.+)$/ },
  { name: "shared", pattern: /^#\/s\/(.+)$/ },
  { name: "agent", pattern: /^#\/a\/([^/]+)(?:\/p\/(.+))?$/ },
];

// The route of an address as { name, params }, or null for one that is no route.
export function parseRoute(hash) {
  for (const { name, pattern } of ROUTES) {
    const m = pattern.exec(hash);
    if (m) return { name, params: m.slice(1).map((part) => (part === undefined ? undefined : decodeURIComponent(part))) };
  }
  return null;
}

// Announces the address's route and waits for the screens that open it.
export async function route() {
  const found = parseRoute(location.hash);
  if (found) await Promise.all(announce("route", found));
}

// The hash the page set itself: its change event is not a route to follow.
let ownHash = null;
export function setHash(hash) {
  if (location.hash === hash || (hash === "#/" && location.hash === "")) return;
  ownHash = hash;
  location.hash = hash;
}

// Whether the hash change just seen is one the page made itself; forgets it either way.
export function isOwnHashChange() {
  const own = ownHash !== null && location.hash === ownHash;
  ownHash = null;
  return own;
}
