// The page's state: what it has read from the node and what is open, and who is told of a change.
// A slice is one named part of it (get, set, update); an event is a name announced with a detail
// and kept nowhere. Subscribers of either are told in the order they subscribed.

export const S = {
  node: null,
  agents: [],
  models: [],
  sessions: [],
  projects: [],
  agent: null,
  project: null,
  session: null,
  streaming: false,
  inflight: 0,
  update: null,
  userActAt: -1e9,
  elsewhere: [],
  loadingAgents: false,
  loadError: null,
  loadedVia: null,
  pendingModel: null,
  participants: [],
  interview: false,
  resendHere: null,
  liveStamp: "",
  account: null,
  // A tool server's id → the name the person gave it (no inherited names).
  toolNames: Object.create(null),
  // How many writes this page has sent: a cache read before a write is stale after it.
  writes: 0,
  // Whether the node answers: "" yes, "off" not now, "bad" never; null before the first look.
  nodeState: null,
};

const subscribers = new Map();

// Tells each subscriber of a name; one that throws is reported and the rest are still told.
// Returns what each answered, so that a caller can wait on the ones that answer with a promise.
function tell(name, value) {
  const answers = [];
  for (const fn of [...(subscribers.get(name) ?? [])]) {
    try {
      answers.push(fn(value));
    } catch (e) {
      console.error(e);
    }
  }
  return answers;
}

export const get = (slice) => S[slice];

export function set(slice, value) {
  if (Object.is(S[slice], value)) return;
  S[slice] = value;
  tell(slice, value);
}

export const update = (slice, fn) => set(slice, fn(S[slice]));

// Returns the function that ends the subscription.
export function subscribe(name, fn) {
  if (!subscribers.has(name)) subscribers.set(name, new Set());
  const list = subscribers.get(name);
  const entry = (value) => fn(value);
  list.add(entry);
  return () => list.delete(entry);
}

export const announce = (event, detail) => tell(event, detail);

export const agentBySlug = (slug) => S.agents.find((a) => a.slug === slug);

// Whether a chat lives on another of the person's computers.
export const chatHomeElsewhere = (s) => s && s.home && s.home !== S.node?.node?.id;
