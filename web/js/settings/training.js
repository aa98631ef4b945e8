// Settings › Training: lesson books made from an agent's chats, imported from files or combined,
// the check of a model against the computer that will train it, the first setup of the training
// engine, and the rounds that run, here or on another computer of the account.

import { viaPath } from "../lib/frames.js";
import { fmtBytes, friendly, plural } from "../lib/wording.js";
import { h, isPhone } from "../core/dom.js";
import { S } from "../core/state.js";
import { api, expectShape, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask, infoWindow } from "../ui/windows.js";
import { keepFocus } from "../ui/focus.js";
import { toast } from "../ui/notices.js";
import { installIn } from "./downloads.js";
import { openSettings } from "./window.js";
import { badge, button, lead, section } from "./team.js";
import { loadButton } from "./tools.js";
import { combine, fromChats, fromFile, lessons, option, previewBody } from "./lesson_books.js";
import { markBusy } from "../ui/busy.js";

const NODES_WAIT_MS = 2500;
const REDRAW_MS = 4000;

// The menu entries of "2. Teach it with" that are not lesson books.
const FROM_CHATS = "\u0000chats";
const FROM_FILE = "\u0000file";
const COMBINE = "\u0000combine";

// The computer the rounds run on ("" for this one), a model passed from a card for the next
// drawing only, and what the form held when the page draws itself again.
const T = { target: "", once: null, keep: null, timer: 0 };

// "Train" on a model card: the page opens with that model chosen, once.
export function trainFrom(file) {
  T.target = "";
  T.once = file;
  T.keep = null;
  return openSettings("training");
}

const phoneDevice = () => isPhone() || /^(android|ios)$/.test(S.node?.os ?? "");
const here = (path) => viaPath(path, T.target || null);
const call = (path, options) => api(here(path), options);
const send = (path, value) => post(here(path), value);
const remove = (path) => api(here(path), { method: "DELETE" });

// The account's other computers that can train, or none when the account does not answer in time.
async function accountComputers() {
  const own = S.node?.node?.id;
  const asked = api("/api/account/nodes", { quiet: true }).then(
    (answer) => (Array.isArray(answer?.nodes) ? answer.nodes : []),
    () => [],
  );
  const late = new Promise((resolve) => setTimeout(() => resolve([]), NODES_WAIT_MS));
  const nodes = await Promise.race([asked, late]);
  return nodes.filter((n) => n?.node_id && n.node_id !== own && n.kind !== "phone");
}

const computerName = (computers, id) => {
  const found = computers.find((c) => c.node_id === id);
  return found?.name || id;
};

const stem = (file) => String(file ?? "").replace(/\.gguf$/i, "");

export async function renderTrainingPage(pane, ctx) {
  clearTimeout(T.timer);
  const computers = await accountComputers();
  if (T.target && !computers.some((c) => c.node_id === T.target)) T.target = "";
  const phone = phoneDevice();
  if (phone && !T.target && computers.length) T.target = (computers.find((c) => c.online) ?? computers[0]).node_id;
  if (phone && !computers.length) {
    pane.replaceChildren(lead("A phone cannot train models itself. Add a computer to your account, then start training on it from here."));
    return;
  }
  const target = T.target;
  const targetName = target ? computerName(computers, target) : "this computer";
  const keep = T.keep?.target === target ? T.keep : null;
  T.keep = null;
  const once = T.once;
  T.once = null;

  const blocks = [];
  if (computers.length) blocks.push(trainOn(computers, phone, ctx));
  let data;
  try {
    data = expectShape(await call("/api/training"), "/api/training");
  } catch (e) {
    const reason = friendly(e);
    blocks.push(h("p", { class: "set-error train-unreachable", role: "alert" }, target ? `${targetName} does not answer right now. ${reason}` : reason));
    pane.replaceChildren(...blocks);
    return;
  }
  if (!ctx.current()) return;
  const form = trainingForm(data, { target, targetName, keep, once, ctx });
  blocks.push(lead("Teach a model you have with examples of the answers you want. Pick a model, pick the lessons, name the result, press Train. The result appears in Your models the moment it finishes, and can itself be trained again."));
  const now = h("div", { class: "train-now" });
  const past = h("div", { class: "train-past" });
  const jobs = { now, past };
  const runningNames = drawJobs(jobs, data, ctx, form);
  blocks.push(section("Training now", now), form.element, section("Earlier rounds", past));
  pane.replaceChildren(...blocks);
  form.check();
  if (runningNames.length) follow(pane, jobs, runningNames, ctx, form);
}

// "Train on": this computer (off a phone) and each computer of the account.
function trainOn(computers, phone, ctx) {
  const menu = h("select", { "aria-label": "Train on", class: "train-on" },
    phone ? null : h("option", { value: "" }, "this computer"),
    ...computers.map((c) => h("option", { value: c.node_id }, (c.name || c.node_id) + (c.online ? "" : " (off right now)"))));
  menu.value = T.target;
  menu.onchange = () => {
    T.target = menu.value;
    T.keep = null;
    ctx.redraw();
  };
  return section("Train on", h("div", { class: "field train-field" }, menu), h("p", { class: "muted train-hint" }, "The training runs on that computer; its progress shows here."));
}

// Redraws the page keeping what the form holds, with another lesson book chosen when given.
function redrawKeeping(ctx, form, book) {
  T.keep = { ...form.values(), target: T.target, ...(book ? { book } : {}) };
  ctx.redraw();
}

// ---------------------------------------------------------------- the rounds

// Draws the unfinished rounds and the earlier ones; gives the names of those that run.
function drawJobs({ now, past }, data, ctx, form) {
  const jobs = Array.isArray(data.jobs) ? data.jobs : [];
  const running = jobs.filter((j) => !j.finished);
  const finished = jobs.filter((j) => j.finished);
  const first = data.engine_ready
    ? null
    : h("div", { class: "train-first" }, badge("FIRST RUN", "warn"), h("p", {}, "The first time you press Train, the app sets up its training engine before it starts (one time, several gigabytes; keep the app open)."));
  // Drawn again every few seconds while a round runs: a button the keyboard is on keeps the focus.
  const back = [keepFocus(now), keepFocus(past)];
  now.replaceChildren(running.length ? h("div", { class: "set-list" }, ...running.map((j) => jobRow(j, ctx, form))) : h("p", { class: "muted" }, "Nothing is training right now."), ...(first ? [first] : []));
  past.replaceChildren(finished.length ? h("div", { class: "set-list" }, ...finished.map((j) => jobRow(j, ctx, form))) : h("p", { class: "muted" }, "No rounds yet."));
  for (const give of back) give();
  return running.map((j) => j.name);
}

function jobBadge(job) {
  if (job.finished) return job.error ? badge("FAILED", "danger") : badge("DONE", "ok");
  return badge(job.stage ? String(job.stage).toUpperCase() : "RUNNING", "choice");
}

function jobRow(job, ctx, form) {
  const req = job.request ?? {};
  const act = job.finished
    ? button("Clear", async () => {
        try {
          await remove(`/api/training/jobs/${encodeURIComponent(job.name)}`);
        } catch (e) {
          toast(e, true);
        }
        redrawKeeping(ctx, form);
      })
    : button("Stop", async () => {
        if (!(await ask({ title: "Stop", text: "Stop this training round?", ok: "Stop", danger: true }))) return;
        try {
          await send("/api/training/stop", { name: job.name });
        } catch (e) {
          toast(e, true);
        }
        redrawKeeping(ctx, form);
      });
  let detail;
  if (job.finished && job.error) detail = h("p", { class: "set-error" }, job.error);
  else if (job.finished) detail = h("p", { class: "muted" }, `${job.msg ?? ""} · the new model is in Your models and in the picker.`);
  else
    detail = h("div", { class: "train-progress" },
      h("div", { class: "dl-bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(Math.round(job.pct ?? 0)) }, h("i", { style: `width:${Math.max(0, Math.min(100, Number(job.pct) || 0))}%` })),
      h("span", { class: "muted" }, job.msg ?? ""));
  return h("div", { class: "set-row train-job", dataset: { job: job.name } },
    h("div", { class: "set-row-main" },
      h("div", { class: "set-row-title" }, req.name || job.name, jobBadge(job)),
      h("p", { class: "muted train-from" }, `from ${stem(req.start_file)} with ${req.dataset ?? ""}`),
      detail),
    h("div", { class: "set-row-acts" }, act));
}

// While a round runs and Training is the page on screen, the rounds are drawn again every 4 s;
// once one ends the whole page is drawn again, since a new model may have arrived.
function follow(pane, jobs, runningNames, ctx, form) {
  T.timer = setTimeout(async () => {
    if (!ctx.current() || !pane.isConnected) return;
    let data;
    try {
      data = expectShape(await call("/api/training", { quiet: true }), "/api/training");
    } catch {
      return follow(pane, jobs, runningNames, ctx, form);
    }
    if (!ctx.current() || !pane.isConnected) return;
    const stillRunning = (data.jobs ?? []).filter((j) => !j.finished).map((j) => j.name);
    if (runningNames.some((name) => !stillRunning.includes(name))) {
      if (!T.target) reloadEverything();
      return redrawKeeping(ctx, form);
    }
    drawJobs(jobs, data, ctx, form);
    if (stillRunning.length) follow(pane, jobs, stillRunning, ctx, form);
  }, REDRAW_MS);
}

// ---------------------------------------------------------------- the form

const LEARNING_RATE_TIP = "Size of each adjustment step. Too high: it forgets what it knew. Too low: nothing changes.";
const EPOCHS_TIP = "How many times it reads the whole lesson book. More for small books.";
const RANK_TIP = "How much of the model may change. 8 for small lesson books, 16 for larger.";
const QUANT_TIP = "How much the file is shrunk. Q8 keeps most; Q4_K_M is usual for big models.";
const MAKE_TIP = "A model works and shares on its own. An add-on is small but works only with the model it was trained on, and is not in the picker by itself.";
const MAKES = ["A new model", "A new model and the lesson as an add-on file", "The add-on file only (smaller, faster to make)"];

const labelled = (label, input, tip, cls = "") => h("label", { class: `field ${cls}` }, h("span", { class: "field-label", "data-tip": tip }, label), input);
const step = (label, input) => labelled(label, input, undefined, "train-step");

function startLabel(start) {
  let text = `${start.name || stem(start.file)} · ${fmtBytes(start.size_bytes ?? 0)}`;
  if (start.origin?.generation) text += ` · round ${start.origin.generation}`;
  if (!start.trainable_here) text += " · too big to train here";
  return text;
}

// The model chosen first: the one passed from a card, else the largest that trains here, else the
// first.
function firstStart(starts, wanted) {
  if (wanted && starts.some((s) => s.file === wanted)) return wanted;
  const trainable = starts.filter((s) => s.trainable_here);
  if (trainable.length) return trainable.reduce((a, b) => ((b.params_b ?? 0) > (a.params_b ?? 0) ? b : a)).file;
  return starts[0]?.file ?? "";
}

function trainingForm(data, { target, targetName, keep, once, ctx }) {
  const starts = Array.isArray(data.starts) ? data.starts : [];
  const books = Array.isArray(data.datasets) ? data.datasets : [];
  const agents = (Array.isArray(data.agents) ? data.agents : []).filter((a) => (a.chats ?? 0) > 0);

  const start = startPart(starts, keep, once, targetName);
  // 3. Name the result.
  const nameInput = h("input", { id: "train-name", type: "text", required: true, placeholder: "for example ada-writer-2", autocomplete: "off", "data-self-saving": "" });
  nameInput.value = keep?.name ?? "";
  const advanced = advancedPart(keep);
  const installBox = h("div", { class: "install-box" });
  const trainButton = h("button", { type: "submit", class: "btn primary", disabled: true }, "Train");
  const trainNote = h("p", { class: "muted train-needs" }, starts.length ? "" : "Train needs a model on this computer to start from.");

  let book = null;
  const values = () => ({ start: start.menu.value, book: book.chosen()?.name ?? "", name: nameInput.value, ...advanced.values() });
  book = bookPart(books, agents, keep, {
    again: (name) => redrawKeeping(ctx, { values }, name),
    deleted: () => {
      T.keep = { ...values(), target: T.target, book: "" };
      ctx.redraw();
    },
  });
  const check = checker(start, book.chosen, trainButton);
  start.menu.onchange = check;
  book.menu.onchange = () => book.show() && check();

  const copies = target
    ? null
    : h("details", { class: "set-fold" }, h("summary", {}, "Advanced: use copies you have"),
        h("p", { class: "muted" }, "For a computer without internet: the training engine and the model converter can be loaded from copies brought on a drive."),
        h("div", { class: "set-actions" },
          data.engine_ready ? null : loadButton({ req: { what: "engine", parts: ["training"] }, pick: "folder", label: "the training engine" }, "Use a training engine I have"),
          loadButton({ req: { what: "converter" }, pick: "file", label: "the model converter" }, "Use a model converter I have")));

  const element = h("form", { class: "train-form", novalidate: true },
    h("section", { class: "set-section" }, start.block, start.checkLine),
    book.section,
    h("section", { class: "set-section" }, step("3. Name the result", nameInput)),
    advanced.element,
    h("div", { class: "set-actions train-go" }, trainButton, trainNote),
    installBox,
    copies);

  element.onsubmit = async (e) => {
    e.preventDefault();
    const chosen = book.chosen();
    if (!chosen) return toast("Choose or build a lesson book first.", true);
    if (!nameInput.value.trim()) {
      nameInput.reportValidity();
      return nameInput.focus();
    }
    const request = { name: nameInput.value.trim(), start_file: start.menu.value, dataset: chosen.name, ...advanced.request() };
    const done = markBusy(trainButton);
    try {
      if (!data.engine_ready && !(await installIn(installBox, here("/api/runtime/install"), { component: "engine", parts: ["training"] }, "Setting up the training engine (one time)"))) return;
      await send("/api/training/start", request);
    } catch (err) {
      toast(err, true);
      return;
    } finally {
      done();
    }
    toast("Training started. It keeps going while you do other things.");
    T.keep = { ...values(), target: T.target, name: "" };
    ctx.redraw();
  };

  book.show();
  return { element, check, values };
}

// 1. Start from: the menu of models, and the line that says whether the chosen one trains here.
function startPart(starts, keep, once, targetName) {
  const menu = h("select", { id: "train-start", "aria-label": "Start from" }, ...starts.map((s) => option(s.file, startLabel(s))));
  menu.value = keep?.start && starts.some((s) => s.file === keep.start) ? keep.start : firstStart(starts, once);
  const block = starts.length
    ? step("1. Start from", menu)
    : h("div", { class: "field train-step" }, h("span", { class: "field-label" }, "1. Start from"), h("p", { class: "muted" }, `There is no model on ${targetName} yet. Get one under Local models first, then come back here.`));
  return { menu, block, checkLine: h("p", { class: "train-check", "aria-live": "polite" }) };
}

// 2. Teach it with: a lesson book, or one of the ways to make one. `again` draws the page with a
// new book chosen; `deleted` after the chosen book is deleted.
function bookPart(books, agents, keep, { again, deleted }) {
  const named = (name) => books.find((b) => b.name === name);
  const menu = h("select", { id: "train-book", "aria-label": "Teach it with" },
    books.length ? null : option("", "No lesson book yet"),
    ...books.map((b) => option(b.name, `${b.name} · ${lessons(b.conversations)}`)),
    option(FROM_CHATS, "Your chats with an agent…"),
    option(FROM_FILE, "A file or folder…"),
    books.length >= 2 ? option(COMBINE, "Combine lesson books…") : null);
  const firstBook = books[0]?.name ?? "";
  menu.value = keep?.book && named(keep.book) ? keep.book : firstBook;
  const facts = h("p", { class: "muted train-book-facts" });
  const builder = h("div", { class: "train-builder" });
  const note = h("span", { class: "set-error train-note", role: "status" });
  const chosen = () => named(menu.value) ?? null;
  // Draws what the chosen entry needs; true when a lesson book (or none) is chosen.
  const show = () => {
    note.textContent = "";
    const book = chosen();
    facts.textContent = book ? `${lessons(book.conversations)} · ${Math.round((book.bytes ?? 0) / 1024)} KB` : "";
    if (menu.value === FROM_CHATS && !agents.length) {
      toast("No chats yet. Talk with an agent first; rated answers count more.", true);
      menu.value = firstBook;
      return show();
    }
    const sub = { [FROM_CHATS]: () => fromChats(agents, again, send), [FROM_FILE]: () => fromFile(again, send), [COMBINE]: () => combine(books, again, send) }[menu.value];
    builder.replaceChildren(...(sub ? [sub()] : []));
    return !sub;
  };
  // The chosen book, or a word beside the buttons that one is needed.
  const picked = () => {
    const book = chosen();
    note.textContent = book ? "" : "Pick a lesson book first.";
    return book;
  };
  const preview = button("Preview", () => {
    const book = picked();
    if (book) infoWindow(`What it will learn: ${book.name}`, "", (body) => body.append(previewBody(book)));
  });
  const del = button("Delete this lesson book", async () => {
    const book = picked();
    if (!book) return;
    if (!(await ask({ title: "Delete", text: `Delete the lesson book "${book.name}"?`, ok: "Delete", danger: true }))) return;
    try {
      await remove(`/api/training/dataset/${encodeURIComponent(book.name)}`);
    } catch (e) {
      toast(e, true);
    }
    deleted();
  });
  const section = h("section", { class: "set-section" }, step("2. Teach it with", menu), facts, builder, h("div", { class: "set-actions" }, preview, del, note));
  return { menu, chosen, show, section };
}

// Advanced: the numbers and choices left to the node unless given.
function advancedPart(keep) {
  const numberField = (value) => {
    const input = h("input", { type: "text", inputmode: "decimal", placeholder: "Chosen for you", autocomplete: "off", class: "set-number-field", "data-self-saving": "" });
    input.value = value ?? "";
    return input;
  };
  const lr = numberField(keep?.lr);
  const epochs = numberField(keep?.epochs);
  const rank = numberField(keep?.rank);
  const quant = h("select", {}, option("", "chosen for you"), ...["Q8_0", "Q4_K_M", "Q5_K_M", "F16"].map((q) => option(q, q)));
  quant.value = keep?.quant ?? "";
  const make = h("select", {}, ...MAKES.map((m, i) => option(String(i), m)));
  make.value = keep?.make ?? "0";
  const element = h("details", { class: "set-fold train-advanced", open: keep?.advanced || null },
    h("summary", {}, "Advanced — use the defaults unless you know what you're doing"),
    h("div", { class: "train-grid" },
      labelled("Learning rate", lr, LEARNING_RATE_TIP),
      labelled("Epochs", epochs, EPOCHS_TIP),
      labelled("LoRA rank", rank, RANK_TIP),
      labelled("File size (quantisation)", quant, QUANT_TIP),
      labelled("What to make", make, MAKE_TIP)));
  const number = (input) => {
    const text = input.value.trim();
    if (!text) return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : null;
  };
  return {
    element,
    values: () => ({ lr: lr.value, epochs: epochs.value, rank: rank.value, quant: quant.value, make: make.value, advanced: element.open }),
    request: () => ({
      epochs: number(epochs),
      lr: number(lr),
      rank: number(rank) == null ? null : Math.round(number(rank)),
      quant: quant.value || null,
      keep_adapter: make.value === "1",
      adapter_only: make.value === "2",
    }),
  };
}

// The check line: after every change of model or lesson book, and only the latest answer counts.
function checker({ menu, checkLine }, chosenBook, trainButton) {
  let checks = 0;
  return async () => {
    const seq = ++checks;
    trainButton.disabled = true;
    if (!menu.value) {
      checkLine.replaceChildren();
      return;
    }
    const book = chosenBook();
    let plan;
    try {
      plan = expectShape(await send("/api/training/check", { start_file: menu.value, lessons: book?.conversations ?? 0, epochs: null }), "/api/training/check");
    } catch (e) {
      if (seq === checks) checkLine.replaceChildren(h("span", { class: "set-error" }, friendly(e)));
      return;
    }
    if (seq !== checks) return;
    if (plan.ok) {
      checkLine.className = "train-check ok";
      checkLine.replaceChildren(`It will train on the ${plan.device} in about ${plural(plan.minutes ?? 0, "minute")} (${plural(plan.steps ?? 0, "step")}) and needs about ${fmtBytes(plan.disk_needed_bytes ?? 0)} of disk; ${fmtBytes(plan.free_disk_bytes ?? 0)} is free.`);
      trainButton.disabled = false;
    } else {
      checkLine.className = "train-check refused";
      const smaller = (Array.isArray(plan.smaller) ? plan.smaller : []).map((s) => s.name).filter(Boolean);
      checkLine.replaceChildren(h("span", { class: "set-error" }, String(plan.reason ?? "") + (smaller.length ? ` Sizes that would work here: ${smaller.join(", ")}. They are on Local models.` : "")));
    }
  };
}
