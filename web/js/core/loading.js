// Loading what the page shows, and watching the node for changes. What was read is announced; the
// screens that draw it are wired to the announcements in app.js.

import { asList, friendly } from "../lib/wording.js";
import { store } from "./dom.js";
import { S, agentBySlug, announce, set } from "./state.js";
import { api, expectShape, via } from "./requests.js";

export async function loadAll() {
  const v = via();
  const readNode = async () => expectShape(await api("/api/node"), "/api/node");
  try {
    S.node = await readNode();
  } catch (e) {
    if (!v) throw e;
    const name = store.get("qlm.via_name") || "The other computer";
    store.del("qlm.via");
    store.del("qlm.via_name");
    announce("notice", { title: `${name} did not answer`, text: `${friendly(e)}\n\nYou are back on this device.` });
    S.node = await readNode();
  }
  set("nodeState", "");
  api("/api/speech/config", { quiet: true })
    .then((c) => (S.speechOwn = !!(c && (c.tts_kind || c.tts_url))))
    .catch(() => {});
  announce("node-read");
  if ((via() ?? null) !== S.loadedVia) {
    S.agents = [];
    S.sessions = [];
    S.agent = null;
    S.session = null;
  }
  if (!S.agents.length) {
    S.loadingAgents = true;
    announce("agents-loading");
  }
  // The stamp is read beside the lists, so that the cards drawn from them already count as current.
  const stamp = api("/api/changes", { quiet: true }).then(
    (c) => c?.stamp ?? 0,
    () => lastStamp,
  );
  try {
    const list = async (path) => expectShape(await api(path), path, true);
    [S.agents, S.models, S.sessions] = await Promise.all([list("/api/agents"), list("/api/models"), list("/api/sessions"), readToolNames()]);
    S.loadError = null;
    S.loadedVia = via() ?? null;
    lastStamp = await stamp;
  } catch (e) {
    S.loadError = friendly(e);
    throw e;
  } finally {
    S.loadingAgents = false;
    announce("agents-read");
  }
  if (S.agent) S.agent = agentBySlug(S.agent.slug) ?? null;
  await loadElsewhere(false);
  startWatching();
}

// The names the person gave the tool servers, for the cards and the agent editor.
export async function readToolNames() {
  try {
    const servers = await api("/api/mcp", { quiet: true });
    if (Array.isArray(servers)) S.toolNames = Object.assign(Object.create(null), Object.fromEntries(servers.filter((x) => x.config?.label).map((x) => [x.id, x.config.label])));
  } catch {}
}

let watchTimer = 0;
let lastStamp = 0;
let watching = false;

// Each agent's projects, read once until the node's change stamp moves (or the page turns to
// another computer) or this page writes something: the home cards, the sidebar and the move
// dialog all ask for them.
const projectCache = new Map();
let projectCacheStamp = null;

export function agentProjects(slug, quiet = true) {
  const stamp = `${via() ?? ""} ${lastStamp} ${S.writes}`;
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

export async function watchChanges() {
  if (document.hidden || !S.node || watching) return;
  watching = true;
  try {
    const stamp = expectShape(await api("/api/changes", { quiet: true }), "/api/changes").stamp ?? 0;
    set("nodeState", "");
    if (stamp !== lastStamp && lastStamp !== 0) refreshLists();
    lastStamp = stamp;
  } catch {
    // The screen stays as it is and the next poll tries again; the dot says the node is away.
    set("nodeState", "off");
  } finally {
    watching = false;
  }
}

const lastLists = {};
let refreshing = false;

function changed(name, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    text = Math.random();
  }
  const differs = lastLists[name] !== text;
  lastLists[name] = text;
  return differs;
}

async function refreshLists() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [node, agents, models, sessions] = await Promise.all([
      api("/api/node", { quiet: true }),
      api("/api/agents", { quiet: true }),
      api("/api/models", { quiet: true }),
      api("/api/sessions", { quiet: true }),
      readToolNames(),
    ]);
    if (![agents, models, sessions].every(Array.isArray)) return;
    // The node's record holds the services' labels and the default model.
    if (node && typeof node === "object" && !Array.isArray(node)) S.node = node;
    S.agents = agents;
    S.models = models;
    S.sessions = sessions;
    if (S.agent) S.agent = agentBySlug(S.agent.slug) ?? S.agent;
    if (S.session) S.session = S.sessions.find((x) => x.id === S.session.id) ?? S.session;
    if (S.agent) {
      try {
        S.projects = await agentProjects(S.agent.slug);
        if (S.project) S.project = S.projects.find((p) => p.slug === S.project.slug) ?? S.project;
      } catch {}
    }
    try {
      const list = await api("/api/models/elsewhere", { quiet: true });
      if (Array.isArray(list)) S.elsewhere = list;
    } catch {}
    const cA = changed("agents", S.agents);
    const cCur = changed("agent", S.agent);
    const cP = changed("projects", S.projects);
    const cS = changed("sessions", S.sessions);
    const cChat = changed("session", S.session);
    const cM = changed("models", [S.models, S.elsewhere, S.node?.providers, S.node?.default_model]);
    announce("lists-changed", { agents: cA, agent: cCur, projects: cP, sessions: cS, session: cChat, models: cM });
  } catch {
    // The screen stays as it was.
  } finally {
    refreshing = false;
  }
}

export async function reloadEverything() {
  try {
    await loadAll();
  } catch (e) {
    S.loadError = friendly(e);
  }
  announce("reloaded");
}

export async function reloadSessions() {
  try {
    S.sessions = expectShape(await api("/api/sessions", { quiet: true }), "/api/sessions", true);
    if (S.session) S.session = S.sessions.find((x) => x.id === S.session.id) ?? S.session;
  } catch {}
  announce("sessions-read");
}

// The account record of GET /api/account into S.account; a failure keeps the old one. Either way
// "account-read" tells what shows the sign-in state.
export async function loadAccount() {
  try {
    S.account = await api("/api/account", { quiet: true });
  } catch {}
  announce("account-read", S.account);
  return S.account;
}

// The models of the person's other computers; fresh asks them again, and reads this node's too.
export async function loadElsewhere(fresh) {
  try {
    const list = await api("/api/models/elsewhere" + (fresh ? "?fresh=1" : ""), { quiet: !fresh });
    S.elsewhere = Array.isArray(list) ? list : [];
  } catch {
    S.elsewhere = [];
  }
  if (fresh)
    try {
      S.models = await api("/api/models");
    } catch {}
  announce("models-read");
  return S.elsewhere;
}
