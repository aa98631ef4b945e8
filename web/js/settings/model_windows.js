// The windows of a model's card on Your models: the built-in prompt of a model on this computer
// (saved as a version of it), the instructions of an Ollama model (saved as a new Ollama model),
// and a model file's details.

import { readableFile } from "../lib/model_names.js";
import { fmtBytes, friendly, num } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask, closeDialog, infoWindow, notice } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { licenceWords, parameterText, settingLines } from "../lib/model_words.js";
import { field, formWindow } from "./computer.js";
import { loadButton } from "./tools.js";

const textBox = (value, rows = 4, attrs = {}) => h("textarea", { rows: String(rows), ...attrs }, value ?? "");
const numberOrNull = (input) => (input.value.trim() === "" ? null : Number(input.value));
const fold = (title, ...children) => h("details", { class: "set-fold" }, h("summary", {}, title), ...children);

// What the maker built into a file, as the window says it.
function makerPart(f) {
  if (f.builtin_prompt) return h("div", { class: "show-box maker-prompt" }, f.builtin_prompt);
  if (!f.has_template) return h("p", { class: "muted" }, "This file carries no template; the runtime uses a plain one.");
  return h("p", { class: "muted" }, f.has_system_role ? "None — this model's template adds no text of its own." : "This model has no place for instructions in its template; yours are folded into the first message instead.");
}

// The built-in prompt of the model file `file` among `files` (GET /api/local's installed), or of
// one of its versions.
export function openInstructions(files, file, version, redraw) {
  const f = files.find((x) => x.file === file);
  if (!f) return toast("That model file is no longer on this computer.", true);
  const model = readableFile(f.name ?? f.file);
  const remove = h("input", { type: "checkbox", checked: !!version?.remove_builtin });
  const mine = textBox(version?.system, 5, { placeholder: "For example: Answer in short, plain sentences." });
  // The node keeps single-precision numbers: 0.3 comes back as 0.30000001192092896.
  const creativity = h("input", { type: "number", min: "0", max: "2", step: "0.1", placeholder: "0.7", value: version?.temperature == null ? "" : String(Number(version.temperature.toPrecision(6))) });
  const context = h("input", { type: "number", min: "512", step: "512", placeholder: "8192", value: version?.ctx ?? "" });
  const saveAs = h("input", { value: version ? version.label || version.name : `${model} (mine)`, disabled: !!version });
  const notes = textBox(version?.notes, 2);
  const fields = [
    h("h3", { "data-tip": "From the model file: the text its template sends before yours. Remove it and only your instructions are sent." }, "Built in by the maker"),
    makerPart(f),
    f.builtin_prompt ? h("label", { class: "check" }, remove, " Remove the maker's text when this version is used") : null,
    f.builtin_prompt ? h("p", { class: "faint" }, "The model may still speak of its maker by name: that is trained into it, not written here. Training is the tool for that.") : null,
    field("Your built-in prompt", mine, "Sent at the start of every chat with this version, before the agent's and project's instructions. For one agent's behaviour, use its instructions."),
    fold("Advanced",
      field("Creativity", creativity, "0 = exact and repeatable, 1 = free. Blank keeps the model's default."),
      field("Context size, tokens", context)),
    field("Save as", saveAs, "The original stays; this saves a version under a new name in the picker."),
    field("Notes", notes),
  ].filter(Boolean);
  formWindow(version ? `Built-in prompt: ${version.label || version.name}` : `Built-in prompt of ${model}`, fields, "Save", async () => {
    if (!mine.value.trim() && !remove.checked) {
      toast(`Write a built-in prompt, or tick "Remove the maker's text".`, true);
      return false;
    }
    const name = version?.name ?? saveAs.value.trim();
    const answer = await post("/api/local/variants", {
      name,
      label: version ? version.label || version.name : saveAs.value.trim(),
      base_file: f.file,
      system: mine.value.trim(),
      temperature: numberOrNull(creativity),
      top_p: null,
      ctx: numberOrNull(context),
      notes: notes.value.trim(),
      remove_builtin: remove.checked,
    });
    await reloadEverything();
    redraw?.();
    const left = answer?.not_removed ?? [];
    if (left.length) notice("Partly removed", "Saved. These lines are computed by the template rather than written in it, so they could not be taken out:", left.join("\n"));
    else toast("Your changes are saved.");
  }, "model");
}

// The instructions Ollama keeps for one of its models `m` (an entry of S.models).
export function openOllamaDialog(m, redraw) {
  const facts = h("p", { class: "muted" }, "Reading…");
  const system = textBox("", 5);
  const template = textBox("", 5, { class: "mono" });
  const params = textBox("", 3, { class: "mono" });
  const saveAs = h("input", { value: `${String(m.model).split(":")[0]}-mine` });
  const dlg = formWindow(`Instructions for ${m.model} (Ollama)`, [
    facts,
    field("Built-in instructions (as Ollama stores them)", system),
    fold("Advanced", field("Chat template (Ollama's form)", template), field("Settings, one per line (name value)", params)),
    field("Save as (new model name; the original stays untouched)", saveAs),
  ], "Save", async () => {
    const name = saveAs.value.trim();
    await post("/api/models/derive", { base_model: m.model, new_name: name, template: template.value, system: system.value, params: settingLines(params.value) });
    toast(`It is saved as ${name}.`);
    await reloadEverything();
    redraw?.();
  }, "ollama");
  post("/api/models/show", { provider: m.provider, model: m.model }).then((shown) => {
    if (!dlg.open) return;
    const d = shown?.details ?? {};
    facts.textContent = [d.family, d.parameter_size, d.quantization_level].filter(Boolean).join(" · ");
    system.value = shown?.system ?? "";
    template.value = shown?.template ?? "";
    params.value = parameterText(shown?.parameters);
  }, (e) => (facts.textContent = friendly(e)));
}

// A model file's details: what it is, where it came from, and what can be done with it.
export function openModelDetails(files, f, redraw) {
  const seesWords = f.sees_images ? "yes" : f.can_see_images ? `it can, once "Let it see pictures" has added the small extra file` : "no";
  const fact = (label, value) => h("div", { class: "set-fact" }, h("dt", {}, label), h("dd", {}, value));
  const parts = [
    h("dl", { class: "set-facts" },
      fact("File", h("span", { class: "mono" }, f.file)),
      fact("Size", fmtBytes(f.size_bytes ?? 0)),
      fact("Licence", f.license ? licenceWords(f.license) : "not stated in the file"),
      fact("Sees pictures", seesWords),
      f.origin?.source === "trained" ? fact("Trained from", `${f.origin.trained_from}, round ${num(f.origin.generation)}`) : null),
    h("h3", { class: "details-head", "data-tip": "The model's own starting prompt, from its maker." }, "Built-in prompt"),
    h("p", { class: "muted" }, "The model's own starting prompt, from its maker. Changing it makes a new version of the model; the original stays."),
    f.can_see_images && !f.sees_images
      ? h("section", {}, h("h3", {}, "Seeing pictures"), h("p", { class: "muted" }, "A small extra file, the picture part, lets this model see screenshots and pictures."), loadButton({ req: { what: "picture-part", id: f.file }, pick: "file", label: "its picture part" }, "Use a picture part I have"))
      : null,
  ];
  // DOM append writes a null as the word "null".
  const dlg = infoWindow(readableFile(f.name ?? f.file), "", (box) => box.append(...parts.filter(Boolean)), [
    { label: "Built-in prompt…", onClick: () => (closeDialog(dlg), openInstructions(files, f.file, null, redraw)) },
    { label: "Remove from this computer", onClick: async () => {
      if (!(await ask({ title: "Remove", text: "Remove this model file from this computer? Versions built on it go too.", ok: "Remove", danger: true }))) return;
      try {
        await post("/api/local/models/delete", { file: f.file });
      } catch (e) {
        return toast(e, true);
      }
      closeDialog(dlg);
      await reloadEverything();
      redraw?.();
    } },
  ]);
}
