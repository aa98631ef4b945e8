// Voice's outside parts on 127.0.0.1: a speaking service that answers the OpenAI-compatible speech
// call and Cartesia's voice list, a hearing command that checks the recording it is given, and the
// WAV files Chromium's fake microphone plays.
import { createServer } from "node:http";
import { writeFile } from "node:fs/promises";

// A mono 16-bit WAV at `rate` from a list of [seconds, loud] pieces: a rising and falling hum when
// loud, true silence when not.
export function wavOf(pieces, rate = 48000) {
  const n = Math.round(pieces.reduce((t, [s]) => t + s, 0) * rate);
  const bytes = Buffer.alloc(44 + n * 2);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + n * 2, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(n * 2, 40);
  let i = 0;
  for (const [seconds, loud] of pieces) {
    const end = i + Math.round(seconds * rate);
    for (; i < end && i < n; i++) {
      const t = i / rate;
      const s = loud ? 0.4 * Math.sin(2 * Math.PI * (180 + 60 * Math.sin(2 * Math.PI * 1.5 * t)) * t) : 0;
      bytes.writeInt16LE(Math.round(s * 32767), 44 + i * 2);
    }
  }
  return bytes;
}

export const writeWav = (path, pieces, rate) => writeFile(path, wavOf(pieces, rate));

// What the hearing command prints, and the program: it reads the recording's header, notes what it
// found in the log file named second, and prints the text only for a 16 kHz mono 16-bit WAV.
export const HEARD = "Windermere is calm today";
export const HEARING_COMMAND = `
import { appendFileSync, readFileSync } from "node:fs";
const [file, log] = process.argv.slice(2);
const b = readFileSync(file);
const fact = { bytes: b.length, riff: b.toString("latin1", 0, 4), wave: b.toString("latin1", 8, 12), channels: b.readUInt16LE(22), rate: b.readUInt32LE(24), bits: b.readUInt16LE(34), data: b.readUInt32LE(40) };
let peak = 0;
for (let i = 44; i + 1 < b.length; i += 2) peak = Math.max(peak, Math.abs(b.readInt16LE(i)));
fact.peak = peak;
appendFileSync(log, JSON.stringify(fact) + "\\n");
if (fact.riff !== "RIFF" || fact.wave !== "WAVE" || fact.rate !== 16000 || fact.channels !== 1 || fact.bits !== 16 || fact.data !== b.length - 44) {
  console.error("not a 16 kHz mono WAV");
  process.exit(1);
}
console.log(${JSON.stringify(HEARD)});
`;

// The speaking service: POST {base}/v1/audio/speech answers `seconds` of WAV sound; GET /voices
// (Cartesia's list) answers `voices`. Every request is kept.
export async function startSpeechService({ seconds = 6 } = {}) {
  const requests = [];
  const fake = { requests, voices: [], audio: wavOf([[seconds, true]], 16000) };
  const server = createServer(async (req, res) => {
    let text = "";
    for await (const c of req) text += c;
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {}
    requests.push({ method: req.method, path: req.url, body, key: req.headers["authorization"] ?? req.headers["x-api-key"] ?? "" });
    if (req.method === "POST" && req.url.endsWith("/audio/speech")) {
      res.writeHead(200, { "content-type": "audio/wav" });
      return res.end(fake.audio);
    }
    if (req.method === "GET" && req.url.startsWith("/voices")) {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(fake.voices));
    }
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: "no such route" }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  fake.url = `http://127.0.0.1:${server.address().port}`;
  fake.speaks = () => requests.filter((r) => r.method === "POST" && r.path.endsWith("/audio/speech"));
  fake.close = () => new Promise((r) => server.close(r));
  return fake;
}
