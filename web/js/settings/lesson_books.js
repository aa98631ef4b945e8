// Settings › Training's lesson books: building one from an agent's chats, importing one from a
// file or folder, combining several, and the preview of what a model will learn from one.

import { plural } from "../lib/wording.js";
import { h } from "../core/dom.js";
import { toast } from "../ui/notices.js";
import { button } from "./team.js";
import { whileBusy } from "../ui/busy.js";

export const lessons = (n) => plural(n ?? 0, "lesson");
export const option = (value, text, selected) => h("option", { value, selected }, text);

// "What it will learn": the first three lessons as text.
export function previewBody(book) {
  const items = (Array.isArray(book.preview) ? book.preview : []).slice(0, 3);
  return h("div", { class: "train-preview" },
    h("p", {}, `${lessons(book.conversations)}. The first three:`),
    ...items.map((item) => h("div", { class: "train-lesson" },
      h("div", { class: "train-q" }, h("span", { class: "field-label" }, "Question"), h("p", {}, String(item.user ?? ""))),
      h("div", { class: "train-a" }, h("span", { class: "field-label" }, "Answer the model should give"), h("p", {}, String(item.assistant ?? ""))))));
}

const textInput = (placeholder, label) => h("input", { type: "text", placeholder, "aria-label": label ?? placeholder, autocomplete: "off", "data-self-saving": "" });

async function building(button, work) {
  try {
    await whileBusy(button, work);
  } catch (e) {
    toast(e, true);
  }
}

// `send` posts to the computer the rounds run on; `again` draws the page with the new book chosen.
export function fromChats(agents, again, send) {
  const agent = h("select", { "aria-label": "Agent" }, ...agents.map((a) => option(a.agent, `${a.name || a.agent} · ${plural(a.chats, "chat")}`)));
  const name = textInput("A name for the lesson book");
  const system = h("input", { type: "checkbox", checked: true });
  const build = button("Build", () => {
    if (!name.value.trim()) return toast("Give the lesson book a name first.", true);
    return building(build, async () => {
      const made = await send("/api/training/dataset", { name: name.value.trim(), agent: agent.value, include_system: system.checked });
      toast(`${lessons(made.conversations)} in the lesson book.`);
      again(made.name);
    });
  }, "primary sm");
  return h("div", { class: "set-card train-sub", dataset: { builder: "chats" } },
    h("div", { class: "set-inline" }, h("div", { class: "field" }, agent), name),
    h("div", { class: "set-inline" }, h("label", { class: "switch" }, system, "include the agent's instructions"), build),
    h("p", { class: "muted" }, "Takes every chat of that agent. A thumbs-down on the final answer leaves the chat out; a thumbs-up counts it twice."));
}

export function fromFile(again, send) {
  const source = textInput("A file or folder, for example ~/Downloads/lessons.jsonl");
  const name = textInput("A name for the lesson book");
  const go = button("Import", () => {
    if (!source.value.trim() || !name.value.trim()) return toast("Choose the file and give it a name first.", true);
    return building(go, async () => {
      const made = await send("/api/training/dataset/import", { name: name.value.trim(), source: source.value.trim() });
      toast(`${lessons(made.conversations)} are imported into the lesson book.`);
      again(made.name);
    });
  }, "primary sm");
  return h("div", { class: "set-card train-sub", dataset: { builder: "file" } },
    h("div", { class: "set-inline" }, source),
    h("div", { class: "set-inline" }, name, go),
    h("p", { class: "muted" }, "Accepted: JSONL (messages, or prompt and completion, or instruction and output), CSV with prompt and response columns, or a folder of .txt/.md files (first line the question, the rest the answer)."));
}

export function combine(books, again, send) {
  const ticks = books.map((b) => ({ book: b, box: h("input", { type: "checkbox", value: b.name }) }));
  const name = textInput("Name the combined lesson book");
  const go = button("Combine", () => {
    const parts = ticks.filter((t) => t.box.checked).map((t) => t.book.name);
    if (!name.value.trim() || parts.length < 2) return toast("Give the combined lesson book a name and tick at least two lesson books.", true);
    return building(go, async () => {
      const made = await send("/api/training/dataset/merge", { name: name.value.trim(), parts });
      toast(`${lessons(made.conversations)} in the combined lesson book.`);
      again(made.name);
    });
  }, "primary sm");
  return h("div", { class: "set-card train-sub", dataset: { builder: "combine" } },
    h("p", {}, "Tick the lesson books to combine into one (for re-teaching from the original with everything learnt so far)."),
    h("div", { class: "train-ticks" }, ...ticks.map((t) => h("label", { class: "switch" }, t.box, `${t.book.name} · ${lessons(t.book.conversations)}`))),
    h("div", { class: "set-inline" }, name, go));
}
