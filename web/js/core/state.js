// The page's state: what it has read from the node and what is open, and who is told of a change.
// A slice is one named part of it (get, set, setMany, update); an event is a name announced with a
// detail and kept nowhere. Subscribers of either are told in the order they subscribed. The state
// changes only here: the page reads S and writes through set.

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
  // The node's change stamp when the page last looked: it moves with every change on the node.
  changeStamp: 0,
  // Whether the node answers: "" yes, "off" not now, "bad" never; null before the first look.
  nodeState: null,
  // Whether the node speaks with a voice of its own.
  speechOwn: false,
  // The interface files the person replaced.
  overrides: null,
  // The chats shared with people of other accounts, and the one open.
  sharedChats: [],
  shared: null,
};

const subscribers = new Map();

// Tells each subscriber of a name, none twice; one that throws is reported and the rest are still
// told. Returns what each answered, so that a caller can wait on the ones that answer with a promise.
function tell(name, value, told = new Set()) {
  const answers = [];
  for (const entry of [...(subscribers.get(name) ?? [])]) {
    if (told.has(entry)) continue;
    told.add(entry);
    try {
      answers.push(entry(value));
    } catch (e) {
      console.error(e);
    }
  }
  return answers;
}

export const get = (slice) => S[slice];

// Sets several slices at once: all are stored before anyone is told, and a subscriber of several of
// them is told once. A slice given the value it holds tells no one.
export function setMany(values) {
  const changed = Object.keys(values).filter((slice) => !Object.is(S[slice], values[slice]));
  for (const slice of changed) S[slice] = values[slice];
  const told = new Set();
  for (const slice of changed) tell(slice, S[slice], told);
}

export const set = (slice, value) => setMany({ [slice]: value });

export const update = (slice, fn) => set(slice, fn(S[slice]));

// `names` is one slice or event, or a list of them; a subscriber of a list is told once per change
// and given no value. Returns the function that ends the subscription.
export function subscribe(names, fn) {
  const many = Array.isArray(names);
  const entry = many ? () => fn() : (value) => fn(value);
  const lists = (many ? names : [names]).map((name) => {
    if (!subscribers.has(name)) subscribers.set(name, new Set());
    return subscribers.get(name).add(entry);
  });
  return () => lists.forEach((list) => list.delete(entry));
}

export const announce = (event, detail) => tell(event, detail);

export const agentBySlug = (slug) => S.agents.find((a) => a.slug === slug);

// Whether a chat lives on another of the person's computers.
export const chatHomeElsewhere = (s) => s && s.home && s.home !== S.node?.node?.id;
