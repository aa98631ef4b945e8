// Settings › Picture, video, music: models beyond the catalogue: found in the Hugging Face library,
// added from a folder or file of this computer, and the library key that models with terms need.

import { KIND, KINDS, pipelineWords } from "../lib/media_words.js";
import { friendly, gbs, num } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { api, post } from "../core/requests.js";
import { infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { filePicker } from "./downloads.js";
import { field } from "./computer.js";
import { badge, button, section } from "./team.js";
import { LIBRARY, at, Kind } from "./media_common.js";
import { markBusy } from "../ui/busy.js";

export function librarySearch(tid, cat, redraw) {
  const kind = h("select", { "aria-label": "Kind" }, ...KINDS.map((k) => h("option", { value: k }, Kind(k))));
  const input = h("input", { type: "search", placeholder: "For example: flux, qwen image, wan, stable audio", "aria-label": "Search the Hugging Face library" });
  const out = h("div", { class: "lib-results" });
  const listed = new Set((cat.models ?? []).map((m) => m.repo));
  const run = async () => {
    const q = input.value.trim();
    if (!q) return;
    out.replaceChildren(h("p", { class: "muted" }, "Searching…"));
    let results;
    try {
      results = await api(at(tid, `/api/media/search?kind=${encodeURIComponent(kind.value)}&q=${encodeURIComponent(q)}`), { quiet: true });
    } catch (e) {
      return out.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    }
    if (!results?.length) return out.replaceChildren(h("p", { class: "muted" }, "Nothing was found. Try another word."));
    out.replaceChildren(h("div", { class: "set-cards" }, ...results.map((r) => {
      const owner = String(r.repo ?? "").split("/")[0];
      const add = async (_e) => {
        const b = _e.target;
        const done = markBusy(b, "Reading its sizes…");
        try {
          const answer = await post(at(tid, "/api/media/custom"), { repo: r.repo, kind: kind.value }, { loud: true });
          toast(`Added. It is a ${gbs(answer?.size_gb ?? 0)} download; choose it on its card.`);
          redraw();
        } catch (e) {
          toast(e, true);
          done();
        }
      };
      return h("div", { class: "set-card lib-card", dataset: { repo: r.repo ?? "" } },
        h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, String(r.repo ?? "").split("/").pop()), r.gated ? badge("TERMS FIRST", "neutral", "Its maker asks you to accept its terms first.") : null),
        h("p", { class: "muted" }, `From ${owner}. ${pipelineWords(r.pipeline)}`),
        h("p", { class: "faint" }, `${(r.downloads ?? 0) < 1000 ? "under 1k" : `${num(Math.round(r.downloads / 1000))}k`} downloads · licence: ${r.license || "not stated"} · `, h("a", { href: LIBRARY + r.repo, target: "_blank", rel: "noopener" }, "its page")),
        h("div", { class: "set-actions" }, listed.has(r.repo) ? badge("IN THE LIST", "ok") : button("Add to the list", add)));
    })));
  };
  input.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), run()));
  return section(null, h("h3", { "data-tip": "Every public picture, video and music model in the form the engine reads (diffusers). Each shows its licence; read it on the model's page." }, "Find more in the Hugging Face library"),
    h("div", { class: "set-inline" }, kind, input, button("Search", run, "primary sm")), out);
}

// A model folder or checkpoint file of this computer, listed where it is.
export function addLocal(redraw) {
  const open = () => {
    const dlg = infoWindow("Add a model from this computer", "", (box) => {
      const picker = h("div", { class: "local-pick" });
      box.append(h("p", { class: "muted" }, 'Open the folder that holds the model (it has a model_index.json inside) and press "Use this folder", or pick a Stable Diffusion checkpoint file (.safetensors).'), picker);
      const pickAgain = () => filePicker(picker, "", "either", chosen);
      async function chosen(path) {
        let seen;
        try {
          seen = await post("/api/media/local/inspect", { path }, { quiet: true });
        } catch (e) {
          return picker.replaceChildren(h("p", { class: "set-error" }, friendly(e)), button("Pick something else", pickAgain));
        }
        const label = h("input", { type: "text", value: seen.label ?? "" });
        const kind = h("select", { disabled: !!seen.is_file }, ...KINDS.map((k) => h("option", { value: k, selected: k === (seen.kind || "image") }, Kind(k))));
        const add = async () => {
          try {
            await post("/api/media/local", { path, kind: kind.value, label: label.value.trim() }, { loud: true });
            toast("It is on the list. Choose it on its card.");
            dlg.querySelector('[data-role="close"]').click();
            redraw();
          } catch (e) {
            toast(e, true);
          }
        };
        picker.replaceChildren(
          h("p", { class: "local-seen" }, `${seen.is_file ? "A checkpoint file" : "A model folder"}, ${gbs(seen.size_gb ?? 0)}; it looks like a ${KIND[seen.kind]?.one ?? "picture"} model${seen.class ? ` (${seen.class})` : ""}.`),
          h("div", { class: "set-form" }, field("Name", label), field("Kind", kind)),
          h("div", { class: "set-actions" }, button("Add to the list", add, "primary sm"), button("Pick something else", pickAgain)),
          h("p", { class: "muted" }, "The file stays where it is."));
        label.focus();
      }
      pickAgain();
    });
  };
  return section(null, h("div", { class: "set-actions" }, button("Add a model from this computer", open)));
}

export function hfKey(tid, cat, redraw) {
  const input = h("input", { type: "password", autocomplete: "off", "aria-label": "Hugging Face key", placeholder: cat.hf_key ? "Saved. Type a new one to replace it." : "hf_…" });
  const save = async () => {
    if (!input.value.trim()) return toast("Type the key first.", true);
    try {
      await post(at(tid, "/api/secrets"), { name: "huggingface_token", value: input.value.trim() }, { loud: true });
      await post(at(tid, "/api/runners/media-engine/stop"), {}, { quiet: true }).catch(() => {});
      input.value = "";
      toast("The Hugging Face key is saved.");
    } catch (e) {
      toast(e, true);
    }
    redraw();
  };
  return section(null, h("h3", { "data-tip": "Only for models marked TERMS FIRST: a read-only key made in the library's settings, stored here and sent only to the library." }, "Hugging Face key", cat.hf_key ? " " : null, cat.hf_key ? badge("SAVED", "ok") : null),
    h("div", { class: "set-inline" }, input, button("Save the key", save)));
}
