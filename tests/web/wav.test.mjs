// The page's WAV recording: resampling to 16 kHz by averaging, the file's header and its samples,
// the level and the end-of-speech rule of voice mode.
import { test } from "node:test";
import assert from "node:assert/strict";
import { finishRecording, levelOf, pcm16, resampleTo16k, wavFile } from "../../web/js/lib/wav.js";
import { speechEnd } from "../../web/js/lib/voice_words.js";

test("48,000 samples at 48 kHz become 16,000 samples and a 32,044-byte file", () => {
  const chunks = [new Float32Array(4096 * 11), new Float32Array(48000 - 4096 * 11)];
  const done = finishRecording(chunks, 48000);
  assert.equal(done.bytes.length, 32044);
  assert.equal(done.seconds, 1);
  const view = new DataView(done.bytes.buffer);
  const ascii = (at, n) => new TextDecoder().decode(done.bytes.slice(at, at + n));
  assert.deepEqual([ascii(0, 4), view.getUint32(4, true), ascii(8, 4), ascii(12, 4), view.getUint32(16, true)], ["RIFF", 36 + 32000, "WAVE", "fmt ", 16]);
  assert.deepEqual([20, 22].map((at) => view.getUint16(at, true)), [1, 1]);
  assert.deepEqual([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)], [16000, 32000, 2, 16]);
  assert.deepEqual([ascii(36, 4), view.getUint32(40, true)], ["data", 32000]);
});

test("each output sample is the average of the input samples it covers", () => {
  for (const [input, rate, want] of [
    [[0.3, 0.6, 0.9, -0.3, -0.6, -0.9], 48000, [0.6, -0.6]],
    // 44.1 kHz: spans of two and three samples; a trailing part too short for one is dropped.
    [[1, 1, 1, 0, 0, 0, 0.5], 44100, [1, 1 / 3]],
    [[0.25, -0.25], 16000, [0.25, -0.25]],
    // Below 16 kHz each input sample is used again.
    [[0.5, -0.5], 8000, [0.5, 0.5, -0.5, -0.5]],
  ]) {
    const out = [...resampleTo16k(Float32Array.from(input), rate)];
    assert.equal(out.length, want.length, `${rate}: ${out}`);
    out.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-6, `${rate} sample ${i}: ${v} against ${want[i]}`));
  }
});

test("samples are scaled by 32,767, rounded and clamped", () => {
  for (const [s, want] of [[-1, -32767], [0.5, 16384], [1, 32767], [0, 0], [-2, -32768], [3, 32767], [0.00001, 0], [-0.5, -16383]])
    assert.equal(pcm16(s), want, String(s));
  const view = new DataView(wavFile(Float32Array.from([-1, 0.5])).buffer);
  assert.deepEqual([view.getInt16(44, true), view.getInt16(46, true)], [-32767, 16384]);
});

test("the level is the root-mean-square of the newest 1,024 samples, across blocks", () => {
  const old = new Float32Array(4096).fill(0.9);
  const half = new Float32Array(512).fill(0.5);
  assert.ok(Math.abs(levelOf([old, new Float32Array(512), half]) - Math.sqrt(0.125)) < 1e-6);
  assert.equal(levelOf([]), 0);
});

test("voice mode stops 2 s after the voice ends, or after 12 s with none", () => {
  const run = (levelAt, until = 20000) => {
    const end = speechEnd();
    for (let t = 0; t <= until; t += 20) if (end.feed(levelAt(t), t) === "stop") return { at: t, heard: end.heard };
    return null;
  };
  assert.deepEqual(run(() => 0.001), { at: 12000, heard: false });
  assert.deepEqual(run((t) => (t >= 1000 && t < 2500 ? 0.2 : 0.001)), { at: 4480, heard: true });
  // A room as loud as the first 600 ms does not count as voice: the floor is 1.8 times it.
  assert.deepEqual(run((t) => (t < 3000 ? 0.02 : 0.03)), { at: 12000, heard: false });
  assert.deepEqual(run((t) => (t >= 3000 && t < 4000 ? 0.04 : 0.02)), { at: 5980, heard: true });
  // Below the lowest threshold nothing is voice, however quiet the room.
  assert.deepEqual(run((t) => (t < 600 ? 0 : 0.011)), { at: 12000, heard: false });
});
