// The media page's words: when a model counts as downloaded, why one is too big, the chosen line
// and each card's actions by state.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chosenLine, fetchedOf, mediaActions, mfitOf, tooBigWhy } from "../../web/js/lib/media_words.js";

const GB = 1e9;

test("a model counts as downloaded from 85% of its size, never while partial", () => {
  for (const [m, want] of [
    [{ size_gb: 10, kept_bytes: 9 * GB, partial: false }, true],
    [{ size_gb: 10, kept_bytes: 8 * GB, partial: false }, false],
    [{ size_gb: 10, kept_bytes: 10 * GB, partial: true }, false],
    [{ size_gb: 0, kept_bytes: 1, partial: false }, true],
    [{ size_gb: 10, kept_bytes: 0, partial: false }, false],
  ])
    assert.equal(fetchedOf(m), want, JSON.stringify(m));
});

test("why a model is too big: head room by kind, the processor, and the card", () => {
  const hw = { ram_gb: 16, gpu_gb: 8 };
  assert.equal(tooBigWhy({ kind: "video", part_gb: 10, total_gb: 20 }, hw), "It needs a graphics card with at least 13.0 GB and 24.0 GB of memory; this computer has 8.0 GB on its card and 16.0 GB of memory.");
  assert.equal(tooBigWhy({ kind: "image", part_gb: 10, total_gb: 12 }, hw), "It needs a graphics card with at least 11.5 GB and 16.0 GB of memory; this computer has 8.0 GB on its card and 16.0 GB of memory.");
  assert.equal(tooBigWhy({ kind: "image", part_gb: 10, total_gb: 12 }, { ram_gb: 16, gpu_gb: 0 }), "It needs a graphics card with at least 11.5 GB of its own memory, and this computer has no such card.");
  assert.equal(tooBigWhy({ kind: "music", part_gb: 3, total_gb: 8, cpu_ok: true }, { ram_gb: 16 }), "On the processor it needs about 20.0 GB of memory; this computer has 16.0 GB.");
  assert.equal(mfitOf("unknown").badge, "TOO BIG");
});

test("a card's actions follow its state; a model added from this computer is never discarded", () => {
  const hw = { ram_gb: 16, gpu_gb: 8 };
  const partial = { kind: "image", size_gb: 4, kept_bytes: 2 * GB, partial: true, fit: "gpu", repo: "a/b" };
  const cases = [
    [{ kind: "image", size_gb: 4, kept_bytes: 0, fit: "gpu" }, false, [], ["Download and use"]],
    [{ kind: "image", size_gb: 4, kept_bytes: 0, fit: "gpu" }, true, ["CHOSEN"], ["Download"]],
    [{ kind: "image", size_gb: 4, kept_bytes: 4 * GB, fit: "gpu" }, false, [], ["Use"]],
    [{ kind: "image", size_gb: 4, kept_bytes: 4 * GB, fit: "gpu" }, true, ["IN USE"], []],
    [partial, false, [], ["Resume", "Discard"]],
    [partial, true, ["CHOSEN"], ["Resume", "Discard"]],
    [{ ...partial, repo: "local/mine" }, false, [], ["Resume"]],
    [{ ...partial, fit: "tight", part_gb: 10, total_gb: 12 }, true, ["CHOSEN"], ["Discard"]],
  ];
  for (const [m, chosen, badges, buttons] of cases) {
    const a = mediaActions(m, chosen, hw);
    assert.deepEqual([a.badges, a.buttons], [badges, buttons], JSON.stringify([m, chosen]));
  }
  assert.equal(mediaActions(partial, false, hw).note, "2.0 GB of 4.0 GB arrived.");
  assert.match(mediaActions({ ...partial, fit: "tight", part_gb: 10, total_gb: 12 }, false, hw).note, /^2\.0 GB of 4\.0 GB arrived\. It needs a graphics card .* Choose another of your computers under "Download to" above\.$/);
});

test("the chosen line names a cloud service, a ready model, a missing one, or nothing", () => {
  assert.equal(chosenLine("image", { cloud: { label: "fal.ai" } }).text, "Chosen for Pictures: fal.ai, on the service's computers.");
  assert.equal(chosenLine("video", { inUse: { model: { label: "Wan" }, computer: "Attic" } }).text, "Chosen for Video: Wan, ready on Attic.");
  const half = chosenLine("music", { chosen: { label: "Stable Audio", size_gb: 4, kept_bytes: 1 * GB, partial: true, fit: "gpu" } });
  assert.deepEqual(half, { text: "Chosen for Music: Stable Audio, but only 1.0 GB of 4.0 GB has arrived; press Resume on its card below.", warn: true });
  assert.equal(chosenLine("music", { chosen: { label: "S", size_gb: 4, kept_bytes: 0, fit: "gpu" } }).text, "Chosen for Music: S, but it is not downloaded yet; press Download on its card below.");
  assert.match(chosenLine("image", {}).text, /^Nothing is chosen for Pictures yet\./);
});
