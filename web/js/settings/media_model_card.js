// Settings › Picture, video, music: a catalogue model's card, with its fit on the computer and its
// actions, and its window: what it makes, what it takes, its licence.

import { KIND, fetchedOf, mediaActions, mfitOf } from "../lib/media_words.js";
import { gbs } from "../lib/wording.js";
import { h, pressable } from "../core/dom.js";
import { closeDialog, infoWindow } from "../ui/windows.js";
import { loadButton } from "./tools.js";
import { badge, button } from "./team.js";
import { LIBRARY, choiceKey } from "./media_common.js";

const local = (m) => String(m.repo ?? "").startsWith("local/");
const keptOf = (m) => gbs((m.kept_bytes ?? 0) / 1e9);

export function modelCard(m, config, cat, where, act) {
  const chosen = config[choiceKey(m.kind)] === m.id;
  const fit = mfitOf(m.fit);
  const a = mediaActions(m, chosen, cat.hw);
  const run = { Download: act.pick, Resume: act.pick, "Download and use": act.pick, Use: act.pick, Discard: act.discard };
  const actions = (inWindow) => {
    const shown = a.buttons.map((b, i) => button(b, () => run[b](m), i === 0 && b !== "Discard" ? "primary sm" : "secondary sm"));
    if (inWindow && fetchedOf(m) && !local(m)) shown.push(button(`Remove its files (${keptOf(m)})`, () => act.discard(m)));
    return shown;
  };
  const facts = `${gbs(m.size_gb ?? 0)} download · ${m.license || "licence not stated"}${m.commercial === false ? " · private use" : ""}${m.legacy ? " · no longer offered" : ""}`;
  const el = h("div", { class: "set-card model-card media-model", dataset: { id: m.id, repo: m.repo ?? "" } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, m.label ?? m.id),
      m.gated ? badge("TERMS FIRST", "neutral", "Its maker requires accepting its terms on Hugging Face first, and the app needs your Hugging Face key.") : null,
      ...a.badges.map((b) => badge(b, b === "IN USE" ? "ok" : "choice")), badge(fit.badge, fit.look, fit.words)),
    m.kind === "image" ? h("div", { class: "cap-icons" }, h("span", { class: "cap" }, "makes pictures from words"), h("span", { class: "cap" }, m.pictures === "edits" ? "also edits pictures" : "also redraws a picture")) : null,
    h("p", { class: "muted" }, m.blurb ?? ""),
    h("p", { class: "faint" }, facts),
    a.note ? h("p", { class: "set-note" }, a.note) : null,
    a.buttons.length ? h("div", { class: "set-actions" }, ...actions(false)) : null);
  return pressable(el, (e) => {
    if (e.target.closest("button, a, input")) return;
    modelWindow(m, where, fit, a, actions, act);
  });
}

// A catalogue model's window: what it makes, what it takes, its licence and its actions.
function modelWindow(m, where, fit, a, actions, act) {
  const fact = (label, ...value) => h("div", { class: "set-fact" }, h("dt", {}, label), h("dd", {}, ...value));
  const makes = m.kind === "image"
    ? [KIND.image.title, ". Describe a picture and it makes it. ", m.pictures === "edits"
      ? "It can also edit: give it up to four pictures and say what to change; it keeps what you do not mention."
      : "It can also redraw a picture you give it the way you describe. How far it strays is set by the strength (0.2 stays close, 0.9 changes a lot)."]
    : [KIND[m.kind]?.title ?? ""];
  const kept = m.kept_bytes > 0 ? ` ${keptOf(m)} of it is already on ${where}${fetchedOf(m) ? "." : "; the rest resumes from there."}` : "";
  const page = h("a", { href: m.page || LIBRARY + (m.repo ?? ""), target: "_blank", rel: "noopener" }, "Read it on the model's page");
  const nothingKept = !(m.kept_bytes > 0);
  const buttons = actions(true);
  const copy = nothingKept && !local(m) ? loadButton({ req: { what: "media-model", repo: m.repo }, pick: "folder", label: m.label }) : null;
  if (copy) buttons.push(copy);
  if (m.custom && !local(m)) buttons.push(button("Remove from the list", () => (closeDialog(dlg), act.unlist(m))));
  for (const b of buttons) if (b !== copy) b.addEventListener("click", () => closeDialog(dlg));
  const body = h("div", { class: "media-window" }, h("p", {}, m.blurb ?? ""),
    h("dl", { class: "set-facts" },
      fact("Makes", ...makes),
      fact("Download", `${gbs(m.size_gb ?? 0)}.${kept}`),
      fact("Memory it needs", `${gbs(m.total_gb ?? 0)} for all its parts, the biggest part ${gbs(m.part_gb ?? 0)}.`),
      fact(`On ${where}`, badge(fit.badge, fit.look), " ", fit.words),
      fact("Licence", `${m.license || "not stated"}. `, m.commercial === false ? "It is free for private use; its maker restricts paid work." : "It may be used for paid work too.", " ", page),
      m.gated ? fact("Before downloading", `Open ${m.page || LIBRARY + m.repo}, sign in to Hugging Face and accept the terms, then save your Hugging Face key on this page.`) : null,
      fact("Publisher's name", h("span", { class: "mono" }, m.repo ?? ""))),
    a.note ? h("p", { class: "set-note" }, a.note) : null,
    buttons.length ? h("div", { class: "set-actions media-window-actions" }, ...buttons) : null,
    copy ? h("p", { class: "faint" }, '"Use a copy I have" takes the model\'s folder from a disk or another computer instead of downloading it again.') : null);
  const dlg = infoWindow(m.label ?? m.id, "", (box) => box.append(body));
}
