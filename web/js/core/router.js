// The hash routes: a table of address patterns and the screen each opens, with the parts of the
// address (percent-decoded) as its parameters.

import { S } from "./state.js";
import { agentBySlug } from "../ui/pictures.js";
import { showHome } from "../screens/home.js";
import { selectAgent, selectProject } from "../screens/sidebar.js";
import { openSession } from "../screens/chat.js";

async function openAgent([slug, project]) {
  const a = agentBySlug(slug);
  if (!a) return;
  await selectAgent(a, true);
  if (project) {
    const p = S.projects.find((x) => x.slug === project);
    if (p) selectProject(p, true);
  }
}

function openChat([id]) {
  const s = S.sessions.find((x) => x.id === id);
  if (s) openSession(s, true);
}

const ROUTES = [
  { pattern: /^(?:#\/?)?$/, screen: () => showHome() },
  { pattern: /^#\/c\/(.+)$/, screen: openChat },
  { pattern: /^#\/a\/([^/]+)(?:\/p\/(.+))?$/, screen: openAgent },
];

export async function route() {
  for (const { pattern, screen } of ROUTES) {
    const m = pattern.exec(location.hash);
    if (m) return screen(m.slice(1).map((part) => (part === undefined ? undefined : decodeURIComponent(part))));
  }
}
