// The page's state: what it has read from the node and what is open.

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
};
