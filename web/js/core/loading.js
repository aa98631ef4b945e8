// Loading what the page shows, and watching the node for changes. What was read goes into the
// state's slices; the screens that draw them subscribe in app.js.

import { ABILITIES, learnAbilities } from "../lib/identity.js";
import { asList, friendly } from "../lib/wording.js";
import { oneAtATime } from "../lib/one_at_a_time.js";
import { store } from "./dom.js";
import { S, announce, set, setMany } from "./state.js";
import { api, expectShape, via } from "./requests.js";

export async function loadAll() {
  const v = via();
  const readNode = async () => expectShape(await api("/api/node"), "/api/node");
  try {
    set("node", await readNode());
  } catch (e) {
    if (!v) throw e;
    const name = store.get("qlm.via_name") || "The other computer";
    store.del("qlm.via");
    store.del("qlm.via_name");
    announce("notice", { title: `${name} did not answer`, text: `${friendly(e)}\n\nYou are back on this device.` });
    set("node", await readNode());
  }
  set("nodeState", "");
  api("/api/speech/config", { quiet: true })
    .then((c) => set("speechOwn", !!(c?.config?.tts_kind || c?.config?.tts_url)))
    .catch(() => {});
  // Another computer's lists are not this one's.
  if ((via() ?? null) !== S.loadedVia) setMany({ agents: [], sessions: [], agent: null, session: null });
  if (!S.agents.length) set("loadingAgents", true);
  // The stamp is read beside the lists, so that the cards drawn from them already count as current.
  const stamp = api("/api/changes", { quiet: true }).then(
    (c) => c?.stamp ?? 0,
    () => S.changeStamp,
  );
  try {
    const list = async (path) => expectShape(await api(path), path, true);
    const [agents, models, sessions] = await Promise.all([list("/api/agents"), list("/api/models"), list("/api/sessions"), readToolNames()]);
    const changeStamp = await stamp;
    const agent = S.agent ? (agents.find((a) => a.slug === S.agent.slug) ?? null) : null;
    setMany({ agents, models, sessions, agent, changeStamp, loadError: null, loadedVia: via() ?? null, loadingAgents: false });
  } catch (e) {
    setMany({ loadError: friendly(e), loadingAgents: false });
    throw e;
  }
  await loadElsewhere(false);
  startWatching();
}

// The names the person gave the tool servers, for the cards and the agent editor, and once the
// built-in abilities as the node describes them.
export async function readToolNames() {
  const groups = ABILITIES.length ? null : api("/api/tools/groups", { quiet: true }).then((answer) => learnAbilities(answer?.builtin), () => {});
  try {
    const servers = await api("/api/mcp", { quiet: true });
    if (Array.isArray(servers)) set("toolNames", Object.assign(Object.create(null), Object.fromEntries(servers.filter((x) => x.config?.label).map((x) => [x.id, x.config.label]))));
  } catch {}
  await groups;
}

let watchTimer = 0;

// Each agent's projects, read once until the node's change stamp moves (or the page turns to
// another computer) or this page writes something: the home cards, the sidebar and the move
// dialog all ask for them.
const projectCache = new Map();
let projectCacheStamp = null;

export function agentProjects(slug, quiet = true) {
  const stamp = `${via() ?? ""} ${S.changeStamp} ${S.writes}`;
  if (projectCacheStamp !== stamp) {
    projectCache.clear();
    projectCacheStamp = stamp;
  }
  let list = projectCache.get(slug);
  if (!list) {
    list = api(`/api/agents/${encodeURIComponent(slug)}/projects`, { quiet }).then(asList);
    projectCache.set(slug, list);
    list.catch(() => projectCache.get(slug) === list && projectCache.delete(slug));
  }
  return list;
}

function startWatching() {
  clearInterval(watchTimer);
  watchTimer = setInterval(watchChanges, via() ? 6000 : 2000);
}

// A look asked for while one runs is not lost: it follows the one under way.
export const watchChanges = oneAtATime(async () => {
  if (document.hidden || !S.node) return;
  try {
    const stamp = expectShape(await api("/api/changes", { quiet: true }), "/api/changes").stamp ?? 0;
    set("nodeState", "");
    const moved = stamp !== S.changeStamp && S.changeStamp !== 0;
    // What the page draws from the node's lists (each card's projects) is read again after this.
    set("changeStamp", stamp);
    if (moved || listsUnread) refreshLists();
  } catch {
    // The screen stays as it is and the next poll tries again; the dot says the node is away.
    set("nodeState", "off");
  }
});

// The lists could not be read: the next poll reads them again without waiting for another change.
let listsUnread = false;

// Whether a fresh read differs from what the page holds: what has not changed is not drawn again.
function differs(a, b) {
  try {
    return JSON.stringify(a) !== JSON.stringify(b);
  } catch {
    return true;
  }
}

// A change that comes while the lists are read may be newer than that read: they are read again.
const refreshLists = oneAtATime(async () => (listsUnread = !(await readLists())));

// Reads the node's lists and draws what changed; false when they could not be read.
async function readLists() {
  try {
    const [node, agents, models, sessions] = await Promise.all([
      api("/api/node", { quiet: true }),
      api("/api/agents", { quiet: true }),
      api("/api/models", { quiet: true }),
      api("/api/sessions", { quiet: true }),
      readToolNames(),
    ]);
    if (![agents, models, sessions].every(Array.isArray)) return false;
    const slug = S.agent?.slug;
    let projects = null;
    if (slug)
      try {
        projects = await agentProjects(slug);
      } catch {}
    let elsewhere = null;
    try {
      const list = await api("/api/models/elsewhere", { quiet: true });
      if (Array.isArray(list)) elsewhere = list;
    } catch {}
    // What is open now, found again in the fresh lists: the person may have moved on meanwhile.
    const fresh = { agents, models, sessions };
    // The node's record holds the services' labels and the default model.
    if (node && typeof node === "object" && !Array.isArray(node)) fresh.node = node;
    if (elsewhere) fresh.elsewhere = elsewhere;
    if (S.agent) fresh.agent = agents.find((a) => a.slug === S.agent.slug) ?? S.agent;
    if (S.session) fresh.session = sessions.find((x) => x.id === S.session.id) ?? S.session;
    if (projects && S.agent?.slug === slug) {
      fresh.projects = projects;
      if (S.project) fresh.project = projects.find((p) => p.slug === S.project.slug) ?? S.project;
    }
    const changed = Object.fromEntries(Object.entries(fresh).filter(([name, value]) => differs(S[name], value)));
    // The open agent, chat and project stay the objects of the lists they are in.
    for (const [one, list] of [["agent", "agents"], ["session", "sessions"], ["project", "projects"]]) if (list in changed && one in fresh) changed[one] = fresh[one];
    setMany(changed);
    return true;
  } catch {
    // The screen stays as it was until the next poll reads them again.
    return false;
  }
}

export async function reloadEverything() {
  try {
    await loadAll();
  } catch (e) {
    set("loadError", friendly(e));
  }
}

export async function reloadSessions() {
  try {
    const sessions = expectShape(await api("/api/sessions", { quiet: true }), "/api/sessions", true);
    setMany({ sessions, session: S.session ? (sessions.find((x) => x.id === S.session.id) ?? S.session) : null });
  } catch {}
}

// The account record of GET /api/account into S.account; a failure keeps the old one. Either way
// "account-read" tells what shows the sign-in state.
export async function loadAccount() {
  try {
    set("account", await api("/api/account", { quiet: true }));
  } catch {}
  announce("account-read", S.account);
  return S.account;
}

// The models of the person's other computers; fresh asks them again, and reads this node's too.
export async function loadElsewhere(fresh) {
  let elsewhere = [];
  try {
    const list = await api("/api/models/elsewhere" + (fresh ? "?fresh=1" : ""), { quiet: !fresh });
    if (Array.isArray(list)) elsewhere = list;
  } catch {}
  const models = {};
  if (fresh)
    try {
      models.models = await api("/api/models");
    } catch {}
  setMany({ elsewhere, ...models });
  return S.elsewhere;
}
