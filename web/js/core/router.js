// The hash routes.

import { S } from "./state.js";
import { agentBySlug } from "../ui/pictures.js";
import { showHome } from "../screens/home.js";
import { selectAgent, selectProject } from "../screens/sidebar.js";
import { openSession } from "../screens/chat.js";

export async function route() {
  const hash = location.hash;
  if (hash === "" || hash === "#/") return showHome();
  let m;
  if ((m = /^#\/c\/(.+)$/.exec(hash))) {
    const s = S.sessions.find((x) => x.id === decodeURIComponent(m[1]));
    if (s) openSession(s, true);
  } else if ((m = /^#\/a\/([^/]+)(?:\/p\/(.+))?$/.exec(hash))) {
    const a = agentBySlug(decodeURIComponent(m[1]));
    if (!a) return;
    await selectAgent(a, true);
    if (m[2]) {
      const p = S.projects.find((x) => x.slug === decodeURIComponent(m[2]));
      if (p) selectProject(p, true);
    }
  }
}
