// Settings › RO Zezozo: the office as coming soon with its waiting list, or, where it is open to
// this account, the line to the office program and the name each agent answers to there. The
// stored line key is never read into the page; the line's details go onto the page as text.

import { APP } from "../lib/identity.js";
import { firstWordName, officeBadge, officeName } from "../lib/phone_words.js";
import { asList, friendly } from "../lib/wording.js";
import { fill, h } from "../core/dom.js";
import { api, expectShape, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { agentBySlug } from "../core/state.js";
import { toast } from "../ui/notices.js";
import { field } from "./computer.js";
import { badge, button, lead, section } from "./team.js";
import { goLink } from "./window.js";

// After a save the lines settle: the page is drawn once more this much later.
const SETTLE_MS = 6000;
const DEFAULT_ADDRESS = "http://localhost:8080";

const PICTURES = [
  ["conference", "A conference room with the whole team at the table"],
  ["studio", "An open studio with a desk for every agent"],
  ["retro", "A retro office, if that is your style"],
  ["alaska", "Your own brand on the walls and your own view out the window"],
];
const POINTS = [
  "Talk with your agents face to face, out loud.",
  "Put videos, documents and your desktop up on big screens.",
  "Hand over documents and assignments, and get the finished work back in your hand.",
  "Plan on whiteboards and hold briefings with the whole team.",
  "Choose the rooms, the furniture, the style and the view. Start from a theme and make it yours.",
];
// The picture shown large, kept across redraws.
const O = { picture: 0 };

const picturePath = (name) => `/brand/vr-office/${name}.webp`;

export async function renderOfficePage(pane, ctx) {
  const access = await api("/api/office/access", { quiet: true }).catch(() => null);
  if (access && !access.open) return comingSoon(pane, access, ctx);
  let office;
  try {
    office = expectShape(await api("/api/office", { quiet: true }), "/api/office");
  } catch (e) {
    pane.replaceChildren(h("p", { class: "set-error", role: "alert" }, friendly(e)));
    return;
  }
  officeForm(pane, office, ctx);
}

function comingSoon(pane, access, ctx) {
  const big = h("img", { class: "vr-big", alt: "" });
  const caption = h("figcaption", { class: "vr-caption" });
  const thumbs = PICTURES.map(([name, text], i) =>
    h("button", { type: "button", class: "vr-thumb", "aria-label": text, onclick: () => show(i) }, h("img", { src: picturePath(name), alt: "" })));
  const show = (i) => {
    O.picture = i;
    const [name, text] = PICTURES[i];
    big.src = picturePath(name);
    big.alt = text;
    caption.textContent = text;
    thumbs.forEach((t, j) => t.setAttribute("aria-pressed", String(i === j)));
  };
  show(O.picture);
  const join = async (leave) => {
    try {
      await post("/api/office/notify", leave ? { leave: true } : {}, { loud: true });
      if (!leave) toast("You are on the list. We will email you when it is ready.");
      ctx.redraw();
    } catch (e) {
      toast(e, true);
    }
  };
  let list;
  if (!access.signed_in) list = h("p", { class: "vr-list muted" }, "Sign in (", goLink("account"), ") to be told when it is ready.");
  else if (access.notified)
    list = h("div", { class: "vr-list set-inline" }, badge("ON THE LIST", "ok"), h("span", {}, "We will email you when the RO Zezozo is ready."), button("Leave the list", () => join(true)));
  else list = h("div", { class: "vr-list set-actions" }, button("Notify me when it's ready", () => join(false), "primary sm"));
  pane.replaceChildren(h("div", { class: "vr-soon" },
    h("figure", { class: "vr-hero" }, h("div", { class: "vr-frame" }, big, h("span", { class: "badge choice vr-badge" }, "COMING SOON")), caption),
    h("div", { class: "vr-thumbs", role: "group", "aria-label": "Pictures of the office" }, ...thumbs),
    h("h2", { class: "vr-title" }, "Your own office, 100% custom, where you and your agents actually work together"),
    h("p", {}, "Put on a headset and walk into an office built exactly the way you want it. Your agents are there at their desks, and you work with them the way you would with a real team:"),
    h("ul", { class: "vr-points" }, ...POINTS.map((p) => h("li", {}, p))),
    h("p", { class: "vr-tagline" }, "A whole new world for virtual assistants. Literally."),
    list));
}

function officeForm(pane, office, ctx) {
  const config = office.config ?? {};
  const on = h("input", { type: "checkbox", checked: !!config.enabled });
  const address = h("input", { value: config.address || DEFAULT_ADDRESS, class: "mono", spellcheck: "false", autocomplete: "off" });
  const key = h("input", { type: "password", autocomplete: "new-password", spellcheck: "false", placeholder: office.key_set ? "Saved. Type a new one to replace it." : "Not needed on this computer" });
  const rows = asList(office.agents).map((a) => agentRow(a, !!config.enabled));

  const save = async (clear) => {
    try {
      await post("/api/office", { config: { address: address.value.trim(), enabled: on.checked }, key: clear ? null : key.value.trim() || null, clear_key: clear }, { loud: true });
      for (const row of rows) {
        if (row.elsewhere) continue;
        const wanted = row.wanted();
        if (wanted === (row.agent.office || null)) continue;
        const spec = agentBySlug(row.agent.slug)?.spec ?? (await api(`/api/agents/${encodeURIComponent(row.agent.slug)}`, { quiet: true }))?.spec;
        if (!spec) continue;
        await api(`/api/agents/${encodeURIComponent(row.agent.slug)}`, { method: "PUT", body: JSON.stringify({ ...spec, office: wanted }), loud: true });
      }
      key.value = "";
      await reloadEverything();
      toast("The RO Zezozo settings are saved.");
      ctx.redraw();
      ctx.redrawLater(SETTLE_MS);
    } catch (e) {
      toast(e, true);
    }
  };

  fill(pane,
    lead("When you talk to a team member in the RO Zezozo, the agent here with the same name answers out loud there, and can hand you documents, play videos and put things on the screens. Its answers also appear in its chat called “RO Zezozo”."),
    h("label", { class: "check", "data-tip": "Switch on on one computer only, the one with these agents' models, so each ask is answered once." }, on, " Answer questions from the RO Zezozo on this computer"),
    field("Office address", address, `Where the office runs (serve-office.py). Here: ${DEFAULT_ADDRESS}.`),
    field("Line key", key, "Only when the office runs on another computer: the contents of office-line-key.txt beside serve-office.py. Kept here only, never shown again."),
    office.local ? null : h("p", { class: "set-warn office-remote" }, `The office runs on another computer. ${APP.name} talks to it only once the office protects its files and desktop with the line key too.`),
    section("Who answers in the office",
      rows.length ? h("div", { class: "set-list office-agents" }, ...rows.map((r) => r.el)) : h("p", { class: "muted" }, "No agents yet.")),
    h("div", { class: "set-actions office-acts" },
      office.key_set ? button("Forget the line key", () => save(true)) : null,
      button("Save", () => save(false), "primary sm")));
}

// One agent's row: its box, name, office name and the line's badge.
function agentRow(a, officeOn) {
  const elsewhere = !!a.elsewhere;
  const box = h("input", { type: "checkbox", checked: !!a.office, disabled: elsewhere, "aria-label": `${a.name || a.slug} answers in the office` });
  const name = h("input", { value: a.office || firstWordName(a.name || a.slug), class: "mono office-name", disabled: elsewhere, spellcheck: "false", autocomplete: "off", "aria-label": `Office name of ${a.name || a.slug}` });
  const state = a.line?.state;
  const detail = a.line?.detail ?? "";
  const [text, look] = officeBadge({ elsewhere, ticked: !!a.office, officeOn, state });
  const tip = elsewhere ? "It lives on another computer. Switch it on there." : look === "warn" ? detail : undefined;
  const el = h("div", { class: "set-row office-agent", dataset: { slug: a.slug } },
    box,
    h("div", { class: "set-row-main" },
      h("div", { class: "set-row-title" }, a.name || a.slug),
      !elsewhere && officeOn && a.office && state === "refused" && detail ? h("div", { class: "set-error office-detail" }, detail) : null),
    h("label", { class: "office-name-field", "data-tip": "Its name in the office: lowercase letters and digits, such as ava." }, name),
    badge(text, look, tip));
  const wanted = () => {
    const typed = officeName(name.value);
    return box.checked && typed ? typed : null;
  };
  return { el, agent: a, elsewhere, wanted };
}
