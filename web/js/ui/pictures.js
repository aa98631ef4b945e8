// Pictures of agents and people.

import { h } from "../core/dom.js";
import { S } from "../core/state.js";
import { mode, pictureUrl } from "../core/requests.js";

export function avatarEl(agent, size = "") {
  const name = agent?.spec?.name ?? agent?.name ?? "";
  const el = h("span", { class: `avatar${size ? " " + size : ""}`, "aria-hidden": "true" });
  if (agent?.has_avatar && mode() !== "tunnel") {
    const img = h("img", { alt: "", src: pictureUrl(`/api/agents/${encodeURIComponent(agent.slug)}/avatar?t=${agent.avatar_v ?? 0}`) });
    img.onerror = () => {
      img.remove();
      el.textContent = (name[0] || "?").toUpperCase();
    };
    el.append(img);
  } else el.textContent = agent ? (name[0] || "?").toUpperCase() : "?";
  return el;
}

export function myAvatarEl() {
  if (!S.node?.me_avatar || mode() === "tunnel") return null;
  const el = h("span", { class: "avatar sm", "aria-hidden": "true" });
  el.append(h("img", { alt: "", src: pictureUrl(`/api/me/avatar?t=${S.node.me_avatar}`) }));
  return el;
}


export const agentName = (a) => a?.spec?.name ?? a?.slug ?? "";
