// Cards in a reply.

import { describeAction, toolLabel, toolReason, toolResultText } from "../lib/chat_words.js";
import { $, h, icon, mayLoadFiles } from "../core/dom.js";
import { S, announce, set } from "../core/state.js";
import { post } from "../core/requests.js";
import { toast } from "./notices.js";
import { agentName } from "./pictures.js";
import { readFilesOn } from "./files_on.js";
import { markBusy } from "./busy.js";

export function toolCard(msgEl, name, input, id, isLast) {
  if (name === "builtin__ask__choices") return askCard(msgEl, input, id, isLast);
  const card = h("details", { class: "tool-card running", dataset: { id: id ?? "" } });
  const state = h("span", { class: "tc-state" }, "running");
  const result = h("pre", {}, "…");
  card.append(
    h("summary", {}, icon("spinner", "spin"), h("span", { class: "tc-name" }, toolLabel(name, S.toolNames)), state, h("span", { class: "tc-reason" })),
    h("div", { class: "tc-body" },
      h("div", { class: "tc-label" }, "Input"), h("pre", {}, JSON.stringify(input ?? {}, null, 1)),
      h("div", { class: "tc-label" }, "Result"), result),
  );
  card._state = state;
  card._result = result;
  msgEl._tools.append(card);
  return card;
}

export function finishToolCard(card, output, isError) {
  if (!card) return;
  if (card.classList.contains("ask-card")) {
    if (isError) card.append(h("pre", { class: "muted" }, toolResultText(output)));
    return;
  }
  card.classList.remove("running");
  card.classList.add(isError ? "failed" : "done");
  const spin = card.querySelector("summary .ico");
  spin?.replaceWith(icon(isError ? "x" : "check"));
  card._state.textContent = isError ? "not done" : "done";
  const text = typeof output === "string" ? output : JSON.stringify(output ?? "");
  if (isError) card.querySelector(".tc-reason").textContent = toolReason(text);
  card._result.textContent = toolResultText(output);
  if (!isError) return;
  const fix = (label, event) => h("button", { type: "button", class: "btn secondary sm tc-fix", onclick: () => announce(event) }, label);
  // Beside the folded card, so the way out shows without opening it.
  if (text.includes("is not downloaded yet")) card.after(h("div", { class: "btns tc-fixes" }, fix("Download it now", "media-download-now")));
  else if (text.includes("not-installed:engine") && mayLoadFiles(S.node?.os)) card.after(h("div", { class: "btns tc-fixes" }, fix("Install it now", "media-install-now")));
}

export function approvalCard(msgEl, data) {
  const agent = agentName(S.agent) || "The agent";
  const card = h("div", { class: "approval-card" });
  const answer = async (allow, label) => {
    const done = markBusy(card.querySelectorAll("button"));
    try {
      await post(`/api/approvals/${encodeURIComponent(data.id)}`, { allow, session: S.session?.id });
      card.innerHTML = "";
      card.append(h("div", {}, label));
    } catch (e) {
      toast(e, true);
      done();
    }
  };
  if (data.name === "files_elsewhere") {
    const computer = data.input?.computer || "the other computer";
    const here = S.node?.node?.name || "this device";
    card.append(
      h("div", {}, `${agent} wants to change files on ${computer}${data.input?.path ? ` (${data.input.path})` : ""}. This chat uses ${computer}'s folders.`),
      h("div", { class: "btns" },
        h("button", { type: "button", class: "btn primary sm", onclick: () => answer(true, `Allowed on ${computer}`) }, `Yes, on ${computer}`),
        h("button", { type: "button", class: "btn secondary sm", onclick: async () => {
          await answer(false, `This chat now uses ${here}'s folders; your message goes again from here.`);
          try {
            await post(`/api/sessions/${encodeURIComponent(S.session.id)}/files-on`, { where: "here" });
          } catch {}
          set("resendHere", S.session?.id);
          readFilesOn();
        } }, `No, use ${here}'s folders`)),
    );
  } else {
    card.append(
      h("div", {}, `${agent} wants to ${describeAction(data.name, data.input)} on this computer.`),
      h("div", { class: "btns" },
        h("button", { type: "button", class: "btn primary sm", onclick: () => answer(true, "Allowed") }, "Allow"),
        h("button", { type: "button", class: "btn secondary sm", onclick: () => answer(false, "Not allowed") }, "Don't allow")),
    );
  }
  msgEl._tools.append(card);
  return card;
}

function askCard(msgEl, input, id, isLast) {
  const questions = (input?.questions ?? []).slice(0, 3);
  const card = h("div", { class: "ask-card", dataset: { id: id ?? "" } });
  card._last = isLast;
  const hide = h("button", { type: "button", class: "btn link sm" }, "Hide");
  hide.onclick = () => {
    const tucked = card.classList.toggle("tucked");
    hide.textContent = tucked ? "Show the question" : "Hide";
  };
  card.append(h("div", { class: "ak-head" }, h("span", {}, questions.length === 1 ? "A question for you" : `${questions.length} questions for you`), hide));
  const body = h("div", { class: "ak-body" });
  const answers = new Array(questions.length).fill(null);
  const sendAll = h("button", { type: "button", class: "btn primary sm", disabled: true }, "Send answers");
  const finish = (text) => {
    card.classList.add("done");
    $("input").value = text;
    announce("send");
  };
  const submit = () => {
    if (card.classList.contains("done")) return;
    if (questions.length === 1) return finish(answers[0]);
    finish(questions.map((q, i) => `${q.question}\n→ ${answers[i]}`).join("\n\n"));
  };
  questions.forEach((q, i) => {
    const block = h("div", {});
    block.append(h("div", { class: "ak-q" }, q.question));
    const opts = h("div", { class: "opts" });
    for (const o of (q.options ?? []).slice(0, 4)) {
      const b = h("button", { type: "button", class: "opt" }, o.label, o.description ? h("small", {}, o.description) : null);
      b.onclick = () => {
        if (card.classList.contains("done")) return;
        answers[i] = o.label;
        opts.querySelectorAll(".opt").forEach((x) => x.classList.toggle("chosen", x === b));
        if (questions.length === 1) submit();
        else sendAll.disabled = answers.some((a) => !a);
      };
      opts.append(b);
    }
    const own = h("textarea", { rows: "2", placeholder: "Or give your own answer: type it, or press the microphone and speak" });
    const use = h("button", { type: "button", class: "btn secondary sm" }, "Use this");
    const take = () => {
      if (!own.value.trim()) return;
      answers[i] = own.value.trim();
      opts.querySelectorAll(".opt").forEach((x) => x.classList.remove("chosen"));
      if (questions.length === 1) submit();
      else sendAll.disabled = answers.some((a) => !a);
    };
    use.onclick = take;
    own.onkeydown = (e) => {
      if (e.key === "Enter" && e.ctrlKey) {
        e.preventDefault();
        take();
      }
    };
    block.append(opts, own, h("div", { class: "btns" }, use));
    body.append(block);
  });
  if (questions.length > 1) {
    sendAll.onclick = submit;
    body.append(h("div", { class: "btns" }, sendAll));
  }
  card.append(body);
  msgEl._tools.append(card);
  return card;
}
