// Recording the microphone in the page as a 16 kHz mono 16-bit WAV file, with no audio encoder:
// the resampling and the file are plain arithmetic, and `WavRecorder` wraps them in the shape of the
// browser's own recorder.

export const WAV_RATE = 16000;

// The samples at 16 kHz: each output sample is the average of the input samples it covers.
export function resampleTo16k(samples, rate) {
  if (rate === WAV_RATE) return Float32Array.from(samples);
  const ratio = rate / WAV_RATE;
  const n = Math.floor(samples.length / ratio);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const from = Math.floor(i * ratio);
    const to = Math.min(samples.length, Math.max(from + 1, Math.floor((i + 1) * ratio)));
    let sum = 0;
    for (let j = from; j < to; j++) sum += samples[j];
    out[i] = to > from ? sum / (to - from) : 0;
  }
  return out;
}

// One sample as a 16-bit integer.
export const pcm16 = (s) => Math.max(-32768, Math.min(32767, Math.round(s * 32767)));

// The file: a 44-byte header and the samples, at 16 kHz.
export function wavFile(samples16k) {
  const n = samples16k.length;
  const bytes = new Uint8Array(44 + n * 2);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + n * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, WAV_RATE, true);
  view.setUint32(28, WAV_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, n * 2, true);
  for (let i = 0; i < n; i++) view.setInt16(44 + i * 2, pcm16(samples16k[i]), true);
  return bytes;
}

export function peakOf(chunks) {
  let peak = 0;
  for (const chunk of chunks) for (const s of chunk) peak = Math.max(peak, Math.abs(s));
  return peak;
}

// The root-mean-square of the newest `count` samples of the kept blocks.
export function levelOf(chunks, count = 1024) {
  let sum = 0;
  let seen = 0;
  for (let c = chunks.length - 1; c >= 0 && seen < count; c--) {
    const chunk = chunks[c];
    for (let i = chunk.length - 1; i >= 0 && seen < count; i--, seen++) sum += chunk[i] * chunk[i];
  }
  return seen ? Math.sqrt(sum / seen) : 0;
}

// What one recording made: the file, its loudest sample (0 to 1) and its length in seconds.
export function finishRecording(chunks, rate) {
  const length = chunks.reduce((n, c) => n + c.length, 0);
  const joined = new Float32Array(length);
  let at = 0;
  for (const c of chunks) joined.set(c, at), (at += c.length);
  const samples = resampleTo16k(joined, rate);
  return { bytes: wavFile(samples), peak: peakOf(chunks), seconds: samples.length / WAV_RATE };
}

// The microphone's stream recorded block by block: start, stop, ondataavailable, onstop, as the
// browser's recorder, with type "audio/wav". `level()` is the newest 1,024 samples' loudness.
export class WavRecorder {
  constructor(stream) {
    this.stream = stream;
    this.mimeType = "audio/wav";
    this.state = "inactive";
    this.chunks = [];
    this.ondataavailable = null;
    this.onstop = null;
    this.peak = 0;
    this.seconds = 0;
  }

  start() {
    if (this.state === "recording") return;
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    this.context = new Context();
    this.source = this.context.createMediaStreamSource(this.stream);
    this.node = this.context.createScriptProcessor(4096, 1, 1);
    this.node.onaudioprocess = (e) => {
      if (this.state === "recording") this.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    };
    this.source.connect(this.node);
    this.node.connect(this.context.destination);
    this.state = "recording";
  }

  level() {
    return levelOf(this.chunks);
  }

  stop() {
    if (this.state !== "recording") return;
    this.state = "inactive";
    this.node.disconnect();
    this.source.disconnect();
    const rate = this.context.sampleRate;
    this.context.close().catch(() => {});
    const done = finishRecording(this.chunks, rate);
    this.peak = done.peak;
    this.seconds = done.seconds;
    const data = new Blob([done.bytes], { type: this.mimeType });
    this.ondataavailable?.({ data });
    this.onstop?.({ data });
  }
}

// m:ss of a count of seconds.
export const clock = (seconds) => `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, "0")}`;
