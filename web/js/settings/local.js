// Settings › Local models: this computer's memory and graphics, the model runner, the catalogue
// with a fit badge each, a search of the public model library with one row per size, and
// "Use a copy I have".

import { CAP_ICONS, cardNote, fitOf, licenceWords, qualityWords, quantOf, recommendedFile, tooBigSentence } from "../lib/model_words.js";
import { versionWords } from "../lib/settings_words.js";
import { fmtBytes, friendly, num, plural } from "../lib/wording.js";
import { h, pressable } from "../core/dom.js";
import { api, expectShape, post } from "../core/requests.js";
import { reloadEverything } from "../core/loading.js";
import { ask, infoWindow } from "../ui/windows.js";
import { toast } from "../ui/notices.js";
import { dlCell, followDownloads, installIn, roomFor, startDownload } from "./downloads.js";
import { goLink } from "./window.js";
import { badge, button, lead, section } from "./team.js";
import { loadButton } from "./tools.js";

const LIBRARY = "https://huggingface.co/";

const fitBadge = (fit) => badge(fitOf(fit).badge, fitOf(fit).look, fitOf(fit).words);
const icons = (card) => h("div", { class: "cap-icons" }, ...CAP_ICONS.filter((c) => card?.[c.fact]).map((c) => h("span", { class: "cap", "data-tip": c.long }, c.short)));

function hardwareLine(local) {
  const hw = local.hardware ?? {};
  let line = `${((hw.ram_mb ?? 0) / 1024).toFixed(1)} GB memory`;
  const gpu = hw.gpu;
  if (gpu?.integrated) line += ` · ${gpu.name}, graphics built into the processor that shares that memory, so models run on the processor`;
  else if (gpu) line += ` · ${gpu.name} with ${((gpu.vram_mb ?? 0) / 1024).toFixed(1)} GB`;
  else line += " · no graphics card found, so models run on the processor";
  if (local.free_disk_bytes > 0) line += ` · ${fmtBytes(local.free_disk_bytes)} free on disk`;
  return line;
}

export async function renderLocalPage(pane, ctx) {
  const local = expectShape(await api("/api/local"), "/api/local");
  if (local.supported === false) {
    pane.replaceChildren(
      lead("Local models run on a computer, not on a phone. Download them on one of your computers: they then appear in this device's model menu under that computer's name, and chats that use them run there."),
      goLink("computers"));
    return;
  }
  const rerender = (ready) => {
    if (ready) reloadEverything();
    if (ctx.current()) ctx.redraw();
  };
  const rt = local.runtime ?? {};
  // The runner's card: its state beside the title, what that means, and what can be done.
  const runnerCard = (state, look, words, ...actions) =>
    h("div", { class: "set-card runner-card" },
      h("div", { class: "set-card-head" }, h("span", { class: "set-row-title", "data-tip": "Runs text models on this computer. Installed, updated and started by the app. Uses the graphics card if there is one." }, "Model runner"), badge(state, look)),
      ...words,
      actions.some(Boolean) ? h("div", { class: "set-actions" }, ...actions) : null);
  let runner;
  if (rt.running)
    runner = runnerCard("IN USE", "ok", [h("p", {}, `${String(rt.active ?? "").replace(/\.gguf$/i, "")} is loaded`)], button("Free the memory", async () => {
      try {
        await post("/api/local/unload", {});
      } catch (e) {
        toast(e, true);
      }
      ctx.redraw();
    }));
  else if (rt.installed) runner = runnerCard("READY", "ok", [h("p", { class: "muted" }, "starts when you use a local model")]);
  else if (rt.downloading) runner = runnerCard("SETTING UP", "neutral", [h("p", { class: "muted" }, "downloading"), rt.download ? dlCell(rt.download, "", rt.download.total, {}, null, rerender) : h("span", {}, " in the background")]);
  // Nothing is downloading now: the runner comes with the first local model used, whenever the
  // background look for it runs (a node may have it put off).
  else runner = runnerCard("NOT INSTALLED", "neutral", [h("p", { class: "muted" }, "installs itself the first time you use a local model (needs the internet once)")], loadButton({ req: { what: "runner" }, pick: "either", label: "the model runner" }));

  const catalog = local.catalog ?? [];
  const best = catalog.find((c) => c.best);
  const speed = (fit) => (fit === "gpu" ? "it runs whole on the graphics card, so replies come quickly" : fit === "moe" ? "a mixture model: it stays quick with the card and memory together" : "it runs on the processor, so replies come slowly but it is the best fit here");
  const recommended = best
    ? `Our pick for this computer: ${best.name} (${fmtBytes(best.size_bytes ?? 0)}); ${speed(best.fit)}.${best.installed ? " It is installed." : ""}`
    : "No model in the list runs well on this computer; the smallest ones may still work slowly.";

  const cards = catalog.map((entry) => catalogCard(entry, local, ctx, rerender));
  const search = librarySearch(local, rerender);
  pane.replaceChildren(
    section("This computer", h("p", { class: "hw-line" }, hardwareLine(local))),
    runner,
    section("Recommended", h("p", {}, recommended)),
    h("div", { class: "set-cards" }, ...cards),
    search,
    section(null, loadButton({ req: { what: "model-file" }, pick: "file", label: "a model file" }, "Use a model file I have (.gguf)"),
      h("p", { class: "muted" }, "Models download straight from their publishers into this app's folder. Nothing runs until you use one.")),
    h("details", { class: "set-fold" }, h("summary", {}, "Advanced: model runner"),
      h("p", {}, "Version: ", rt.installed ? versionWords(rt) : "It is not installed yet."),
      h("div", { class: "set-actions" }, button("Reinstall the model runner", async (e) => {
        const box = e.target.closest("details").querySelector(".install-box");
        if (await installIn(box, "/api/local/runtime/install", {}, "Reinstalling the model runner")) {
          toast("The model runner is ready.");
          ctx.redraw();
        }
      }), loadButton({ req: { what: "runner" }, pick: "either", label: "the model runner" })),
      h("div", { class: "install-box" })),
  );
  followDownloads(pane, rerender);
  // The facts of the cards, once the page shows; offline the cards stay plain.
  const repos = catalog.map((c) => c.repo).filter(Boolean);
  if (repos.length)
    api(`/api/local/cards?repos=${encodeURIComponent(repos.join(","))}`, { quiet: true }).then((facts) => {
      for (const el of pane.querySelectorAll("[data-repo]")) {
        const card = facts?.[el.dataset.repo];
        if (!card) continue;
        el._facts = card;
        el.querySelector(".cap-icons")?.replaceWith(icons(card));
      }
    }, () => {});
}

function catalogCard(entry, local, ctx, rerender) {
  const get = async () => {
    if (entry.fit === "tight") return toast(`${entry.name} needs more memory than this computer has.`, true);
    if (!(await roomFor(entry.size_bytes, local.free_disk_bytes))) return;
    startDownload("/api/local/models/get", { id: entry.id }, rerender, "The model is ready.");
  };
  let actions;
  if (entry.installed && entry.picture_download) actions = h("div", {}, "Picture part: ", dlCell(entry.picture_download, entry.file, 0, { onclick: get }, null, rerender));
  else if (entry.installed)
    actions = h("div", { class: "set-actions" }, badge("INSTALLED", "ok"), button("Remove", async () => {
      if (!(await ask({ title: "Remove", text: `Remove ${entry.name} from this computer? This frees about ${fmtBytes(entry.size_bytes ?? 0)}. A version you trained or renamed from it goes too; the model can be downloaded again at any time.`, ok: "Remove", danger: true }))) return;
      try {
        await post("/api/local/models/delete", { file: entry.file });
        toast(`${entry.name} is removed.`);
      } catch (e) {
        toast(e, true);
      }
      await reloadEverything();
      ctx.redraw();
    }, "secondary sm", { "data-tip": "Remove from this computer and free the space" }));
  else if (entry.fit === "tight" && !entry.download) actions = h("p", { class: "muted" }, tooBigSentence(entry, local.hardware));
  else actions = dlCell(entry.download ?? null, entry.file, entry.size_bytes, { onclick: get }, { req: { what: "text-model", id: entry.id }, pick: "either", label: entry.name }, rerender);
  const el = h("div", { class: "set-card model-card", dataset: { repo: entry.repo ?? "", id: entry.id } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title" }, entry.name), entry.best ? badge("BEST HERE", "ok", "The largest model that runs quickly on this computer.") : null, h("span", { class: "info-mark", "aria-hidden": "true" }, "i"), fitBadge(entry.fit)),
    icons(null),
    h("p", { class: "muted" }, entry.blurb ?? ""),
    h("p", { class: "faint" }, [fmtBytes(entry.size_bytes ?? 0), licenceWords(entry.license)].filter(Boolean).join(" · ") + (entry.sees_pictures ? " · can see pictures" : "")),
    actions);
  return pressable(el, (e) => {
    if (e.target.closest("button, a, input")) return;
    const fit = fitOf(entry.fit);
    const body = h("div", {}, h("p", {}, entry.blurb ?? ""), h("p", { class: "muted" }, cardNote(el._facts, fit.words)),
      h("dl", { class: "set-facts" },
        h("div", { class: "set-fact" }, h("dt", {}, "Download"), h("dd", {}, fmtBytes(entry.size_bytes ?? 0))),
        h("div", { class: "set-fact" }, h("dt", {}, "Licence"), h("dd", {}, licenceWords(entry.license))),
        h("div", { class: "set-fact" }, h("dt", {}, "On this computer"), h("dd", {}, fitBadge(entry.fit), " ", fit.words)),
        entry.repo ? h("div", { class: "set-fact" }, h("dt", {}, "Publisher's page"), h("dd", {}, h("a", { href: LIBRARY + entry.repo }, entry.repo))) : null));
    infoWindow(entry.name, "", (box) => box.append(body));
  });
}

function librarySearch(local, rerender) {
  const input = h("input", { type: "search", placeholder: "For example qwen3, gemma, phi or a maker's name", "aria-label": "Search the model library" });
  const out = h("div", { class: "lib-results" });
  const run = async () => {
    const q = input.value.trim();
    if (!q) return;
    out.replaceChildren(h("p", { class: "muted" }, `Searching the library for "${q}"…`));
    out.scrollIntoView({ block: "nearest" });
    let results;
    try {
      results = expectShape(await api(`/api/local/search?q=${encodeURIComponent(q)}`), "/api/local/search", true);
    } catch (e) {
      return out.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
    }
    if (!results.length) return out.replaceChildren(h("p", { class: "muted" }, "Nothing found. Try another word."));
    out.replaceChildren(
      h("p", { class: "lib-count" }, `${plural(results.length, "result")} for "${q}"${results.length > 20 ? ", the best 20 shown" : ""}.`),
      h("div", { class: "set-cards" }, ...results.slice(0, 20).map((r) => libraryCard(r, local, rerender))));
  };
  input.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), run()));
  return section(null, h("h3", { "data-tip": "Every public Hugging Face model in the form this app runs (GGUF). Pick one, then a size that fits." }, "Search the model library"),
    h("div", { class: "set-inline" }, input, button("Search", run, "primary sm")), out);
}

function libraryCard(r, local, rerender) {
  const [owner, second] = String(r.repo ?? "").split("/");
  const sizes = h("div", { class: "lib-sizes" });
  const card = r.card ?? null;
  let reads = 0;
  const showSizes = async () => {
    // A list already shown stays until the new one replaces it, and only the latest read draws.
    const read = ++reads;
    if (!sizes.querySelector(".size-row")) sizes.replaceChildren(h("p", { class: "muted" }, "Reading…"));
    let files;
    try {
      files = expectShape(await api(`/api/local/hub-files?repo=${encodeURIComponent(r.repo)}`), "/api/local/hub-files", true);
    } catch (e) {
      if (read === reads) sizes.replaceChildren(h("p", { class: "set-error" }, friendly(e)));
      return;
    }
    if (read !== reads) return;
    if (!files.length) return sizes.replaceChildren(h("p", { class: "muted" }, "No model file was found in it."));
    files = [...files].sort((a, b) => (a.size_bytes ?? 0) - (b.size_bytes ?? 0));
    const pick = recommendedFile(files);
    const again = (ready) => (ready ? rerender(true) : showSizes());
    sizes.replaceChildren(...files.map((f, i) => {
      const code = quantOf(f.file);
      const name = i === 0 ? "Smallest" : i === files.length - 1 ? "Largest" : `Size ${i + 1}`;
      const bits = [name, fmtBytes(f.size_bytes ?? 0), qualityWords(code)].filter(Boolean).join(" · ") + (f.parts?.length > 1 ? ` · in ${f.parts.length} pieces` : "") + (f.mmproj_url ? " · sees pictures" : "");
      const get = async () => {
        if (!(await roomFor(f.size_bytes, local.free_disk_bytes))) return;
        startDownload("/api/local/models/get-url", { url: f.url, file: f.file, size_bytes: f.size_bytes, repo: r.repo, mmproj_url: f.mmproj_url ?? null, parts: f.parts ?? [] }, again, "The model is ready.");
      };
      const pieces = f.parts?.length > 1;
      const action = f.installed ? badge("INSTALLED", "ok")
        : f.fit === "tight" && !f.download ? h("span", { class: "muted" }, "Too big for this computer.")
        : dlCell(f.download ?? null, f.file, f.size_bytes, { onclick: get }, { req: { what: "library-model", repo: r.repo, files: (pieces ? f.parts : [f]).map((p) => ({ file: p.file, size_bytes: p.size_bytes })) }, pick: pieces ? "folder" : "either", label: pieces ? f.file.replace(/-\d{5}-of-\d{5}/, "") : f.file }, again);
      return h("div", { class: "set-row size-row", title: f.file, dataset: { file: f.file } }, h("div", { class: "set-row-main" }, bits), f === pick ? badge("RECOMMENDED", "ok") : null, fitBadge(f.fit), action);
    }));
    followDownloads(sizes, again);
  };
  return h("div", { class: "set-card lib-card", dataset: { repo: r.repo } },
    h("div", { class: "set-card-head" }, h("span", { class: "set-row-title", title: r.repo }, r.name || second || r.repo), card?.fit_about ? fitBadge(card.fit_about) : null),
    icons(card),
    card ? h("p", { class: "muted" }, cardNote(card, card.fit_about ? fitOf(card.fit_about).words : null)) : null,
    h("p", { class: "faint" }, `from ${r.maker || owner}`, r.downloads != null ? ` · ${num(Math.round(r.downloads / 1000))}k downloads` : "", r.gated ? " · needs the maker's permission on their site" : ""),
    h("div", { class: "set-actions" }, button("Sizes", showSizes)), sizes);
}

