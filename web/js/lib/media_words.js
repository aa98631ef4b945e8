// The words of Settings › Picture, video, music: kinds, fit badges, when a model counts as
// downloaded, why one is too big, the line of what is chosen, and a card's actions by state.

import { gbs } from "./wording.js";

export const KIND = {
  image: { title: "Pictures", one: "picture" },
  video: { title: "Video", one: "video clip" },
  music: { title: "Music", one: "music track" },
};
export const KINDS = Object.keys(KIND);

export const MFIT = {
  gpu: { badge: "FITS", look: "ok", words: "It runs entirely on your graphics card: the quickest way." },
  offload: { badge: "FITS: CARD + MEMORY", look: "ok", words: "Its parts take turns on the graphics card while the rest waits in memory. It is nearly as quick." },
  split: { badge: "FITS: SLOWER", look: "neutral", words: "It is bigger than the graphics card, so it streams through the card from memory piece by piece. It works, and it takes longer." },
  ram: { badge: "FITS: PROCESSOR", look: "neutral", words: "There is no graphics card the engine can use, so it runs on the processor. It is slow." },
  tight: { badge: "TOO BIG", look: "warn", words: "It needs more graphics and system memory than this computer has." },
};
export const mfitOf = (fit) => MFIT[fit] ?? MFIT.tight;

export const fetchedOf = (m) => (m?.kept_bytes ?? 0) > 0 && !m.partial && (!(m.size_gb > 0) || m.kept_bytes >= 0.85 * m.size_gb * 1e9);

export function tooBigWhy(m, hw = {}) {
  const room = m.kind === "video" ? 3 : 1.5;
  const ram = gbs(hw.ram_gb ?? 0);
  if (!(hw.gpu_gb > 0) && m.cpu_ok) return `On the processor it needs about ${gbs(2 * (m.total_gb ?? 0) + 4)} of memory; this computer has ${ram}.`;
  if (!(hw.gpu_gb > 0)) return `It needs a graphics card with at least ${gbs((m.part_gb ?? 0) + room)} of its own memory, and this computer has no such card.`;
  return `It needs a graphics card with at least ${gbs((m.part_gb ?? 0) + room)} and ${gbs((m.total_gb ?? 0) + 4)} of memory; this computer has ${gbs(hw.gpu_gb)} on its card and ${ram} of memory.`;
}

const kept = (m) => gbs((m.kept_bytes ?? 0) / 1e9);

// The first line of a kind's block: {text, warn}.
export function chosenLine(kind, { cloud, inUse, chosen }) {
  const k = KIND[kind].title;
  if (cloud) return { text: `Chosen for ${k}: ${cloud.label}, on the service's computers.` };
  if (inUse) return { text: `Chosen for ${k}: ${inUse.model.label}, ready on ${inUse.computer}.` };
  if (chosen) {
    const why = chosen.fit === "tight" && !fetchedOf(chosen)
      ? "it is too big for this device, so nothing can be made until another model is chosen or it is downloaded to another of your computers"
      : chosen.partial || chosen.kept_bytes > 0
        ? `only ${kept(chosen)} of ${gbs(chosen.size_gb ?? 0)} has arrived; press Resume on its card below`
        : "it is not downloaded yet; press Download on its card below";
    return { text: `Chosen for ${k}: ${chosen.label}, but ${why}.`, warn: true };
  }
  return { text: `Nothing is chosen for ${k} yet. Press Use on a model that is here, or Download and use on one from the list below.` };
}

// What a catalogue card offers: {badges, note, buttons} with buttons among
// "Download", "Resume", "Discard", "Use", "Download and use".
export function mediaActions(m, chosen, hw) {
  const fetched = fetchedOf(m);
  const partial = !fetched && (m.partial || m.kept_bytes > 0);
  const canDiscard = !String(m.repo ?? "").startsWith("local/");
  const arrived = `${kept(m)} of ${gbs(m.size_gb ?? 0)} arrived.`;
  if (m.fit === "tight" && !fetched)
    return { badges: chosen ? ["CHOSEN"] : [], note: [partial ? arrived : "", tooBigWhy(m, hw), 'Choose another of your computers under "Download to" above.'].filter(Boolean).join(" "), buttons: partial && canDiscard ? ["Discard"] : [] };
  if (chosen && fetched) return { badges: ["IN USE"], note: "", buttons: [] };
  if (chosen && partial) return { badges: ["CHOSEN"], note: arrived, buttons: canDiscard ? ["Resume", "Discard"] : ["Resume"] };
  if (chosen) return { badges: ["CHOSEN"], note: "Not downloaded yet.", buttons: ["Download"] };
  if (partial) return { badges: [], note: arrived, buttons: canDiscard ? ["Resume", "Discard"] : ["Resume"] };
  if (fetched) return { badges: [], note: "", buttons: ["Use"] };
  return { badges: [], note: "", buttons: ["Download and use"] };
}

const PIPELINES = {
  "image-to-image": "It changes pictures you give it.",
  "image-to-video": "It turns a picture into a clip.",
  "text-to-video": "It makes clips from words.",
  "text-to-audio": "It makes sound or music from words.",
};
export const pipelineWords = (p) => PIPELINES[p] ?? "It makes pictures from words.";
