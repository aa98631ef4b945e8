// Prints what the pinned @huggingface/gguf parser reads from local GGUF files, for the reader's
// differential test: one JSON list with, per file given on the command line, {"ok": true, "pairs":
// [{"key", "value"}]} or {"ok": false, "error"}. Values are written so that no precision is lost:
// {"i": "decimal"} for integers, {"f": number} for floats, {"b": bool}, {"s": text}, {"a": [...]}.
import { gguf } from "@huggingface/gguf";

function encode(value) {
  if (typeof value === "bigint") return { i: value.toString() };
  if (typeof value === "boolean") return { b: value };
  if (typeof value === "string") return { s: value };
  if (Array.isArray(value)) return { a: value.map(encode) };
  return null;
}

function encodeTyped(entry) {
  const { value, type } = entry;
  // Integer types are 0-5 and 10-11; floats 6 and 12.
  if (type === 6 || type === 12) return { f: value };
  if (typeof value === "number") return { i: String(value) };
  if (Array.isArray(value) && entry.subType !== undefined) {
    return { a: value.map((v) => encodeTyped({ value: v, type: entry.subType })) };
  }
  return encode(value);
}

const out = [];
for (const path of process.argv.slice(2)) {
  try {
    const { typedMetadata } = await gguf(path, { allowLocalFile: true, typedMetadata: true });
    const pairs = [];
    for (const [key, entry] of Object.entries(typedMetadata)) {
      if (key === "version" || key === "tensor_count" || key === "kv_count") continue;
      pairs.push({ key, value: encodeTyped(entry) });
    }
    out.push({ ok: true, pairs });
  } catch (error) {
    out.push({ ok: false, error: String(error) });
  }
}
process.stdout.write(JSON.stringify(out));
