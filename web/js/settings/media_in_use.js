// Settings › Picture, video, music: for each kind the model in use and where it is made, the
// models of every computer to choose from, and a sample made here to try the choice.

import { KIND, chosenLine } from "../lib/media_words.js";
import { friendly, gbs } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { post } from "../core/requests.js";
import { infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { field } from "./computer.js";
import { badge, button, section } from "./team.js";
import { Kind, choiceKey, saveConfig } from "./media_common.js";
import { cloudCard } from "./media_cloud.js";
import { markBusy } from "../ui/busy.js";

export function inUseBlock(kind, here, mine, have, ctx, redraw) {
  const cloud = here.catalog.cloud?.[kind];
  const cloudChosen = mine[choiceKey(kind)] === "cloud" && !mine.on?.[kind];
  const usedHere = (entry) => !cloudChosen && entry.model.kind === kind && entry.config[choiceKey(kind)] === entry.model.id
    && (mine.on?.[kind] ? entry.where?.node_id === mine.on[kind] : !entry.where);
  const inUse = have.find(usedHere);
  const chosen = !mine.on?.[kind] && (here.catalog.models ?? []).find((m) => m.kind === kind && m.id === mine[choiceKey(kind)]);
  const line = chosenLine(kind, { cloud: cloudChosen && cloud ? cloud : null, inUse: inUse && { model: inUse.model, computer: inUse.where?.name ?? "this device" }, chosen });
  const cards = have.filter((e) => e.model.kind === kind).map((e) => {
    const on = e.where?.name;
    const use = async () => {
      try {
        if (e.where) {
          await saveConfig(e.where.node_id, { ...e.config, [choiceKey(kind)]: e.model.id, share: true });
          await saveConfig(null, { ...mine, on: { ...(mine.on ?? {}), [kind]: e.where.node_id } });
        } else {
          const on2 = { ...(mine.on ?? {}) };
          delete on2[kind];
          await saveConfig(null, { ...mine, [choiceKey(kind)]: e.model.id, on: on2 });
        }
        toast(`${e.model.label} is now used for ${Kind(kind)}${on ? `, made on ${on}` : ""}.`);
      } catch (err) {
        toast(err, true);
      }
      redraw();
    };
    return h("div", { class: "set-card media-have", dataset: { id: e.model.id, on: e.where?.node_id ?? "" } },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, e.model.label ?? e.model.id),
        on ? badge(`ON ${on.toUpperCase()}`, "neutral", `The model's files are on ${on}; it makes ${Kind(kind)} there.`) : null,
        e === inUse ? badge("IN USE", "ok") : null),
      h("p", { class: "faint" }, `${gbs(e.model.size_gb ?? 0)} · ${on ? `made on ${on}, the result comes back here` : "made on this device"}`),
      e === inUse ? null : h("div", { class: "set-actions" }, button(`Use for ${Kind(kind)}`, use)));
  });
  return section(Kind(kind),
    h("p", { class: line.warn ? "set-warn chosen-line" : "chosen-line", dataset: line.warn ? { id: chosen.id } : {} }, line.text),
    mine[choiceKey(kind)] ? h("div", { class: "set-actions" }, button("Try it", () => tryMedia(kind))) : null,
    h("div", { class: "set-cards" }, ...cards, cloudCard(kind, cloud, cloudChosen, mine, redraw)));
}

// One sample made here, shown from a data URL.
function tryMedia(kind) {
  const one = KIND[kind].one;
  const prompt = h("textarea", { rows: 3, placeholder: kind === "music" ? "Calm acoustic guitar, slow, warm" : "A red canoe on a calm lake at sunrise" });
  const picture = kind === "image" ? h("input", { type: "file", accept: "image/*" }) : null;
  const out = h("div", { class: "try-out", role: "status" });
  const make = async (_, b) => {
    const text = prompt.value.trim();
    if (!text) return out.replaceChildren(h("p", { class: "set-error" }, "Say what to make first."));
    const started = Date.now();
    const working = h("p", { class: "muted" }, h("span", { class: "thinking-dots" }, "…"), " Working… 0 s");
    const timer = setInterval(() => (working.lastChild.textContent = ` Working… ${Math.round((Date.now() - started) / 1000)} s`), 1000);
    out.replaceChildren(working);
    const done = markBusy(b);
    try {
      const body = { kind, prompt: text, tags: text };
      const file = picture?.files?.[0];
      if (file) {
        const url = await new Promise((ok, no) => {
          const r = new FileReader();
          r.onload = () => ok(String(r.result));
          r.onerror = () => no(r.error);
          r.readAsDataURL(file);
        });
        body.picture_b64 = url.slice(url.indexOf(",") + 1);
        body.picture_name = file.name;
      }
      const answer = await post("/api/media/try", body, { quiet: true });
      const src = `data:${answer.mime};base64,${answer.b64}`;
      const shown = String(answer.mime).startsWith("video/") ? h("video", { src, controls: true }) : String(answer.mime).startsWith("audio/") ? h("audio", { src, controls: true }) : h("img", { src, alt: text });
      out.replaceChildren(shown, h("p", { class: "muted" }, `Made in ${Math.round((Date.now() - started) / 1000)} seconds.`), h("a", { class: "btn secondary sm", href: src, download: answer.name || `${kind}` }, "Save it"));
    } catch (e) {
      out.replaceChildren(h("p", {}, h("b", {}, "It was not made.")), h("p", { class: "set-error" }, friendly(e)));
    } finally {
      clearInterval(timer);
      done();
    }
  };
  infoWindow(`Try making a ${one}`, "", (box) => {
    box.append(h("div", { class: "set-form try-form" },
      field(kind === "image" ? "What to make, or what to change in your picture" : "What to make", prompt),
      picture ? field("A picture to start from (you can leave this out)", picture) : null,
      h("p", { class: "muted" }, "The first one takes longest, while the model loads." + (kind === "video" ? " A clip can take many minutes." : "")), out));
    return prompt;
  }, [{ label: "Make it", primary: true, onClick: make }]);
}
