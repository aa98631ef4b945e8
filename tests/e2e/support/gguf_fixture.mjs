// A small GGUF model file as a maker ships one: the head with its name, licence and chat template,
// no tensors, padded to `size` bytes. The node reads only the head, so it lists, probes and copies
// it like any model file.
import { writeFile } from "node:fs/promises";

// A template whose maker's prompt the node finds before the first user turn.
export const MAKER_PROMPT = "You are Tarn, a helpful assistant made by Tarnwick Labs.";
const TEMPLATE = `{{ '<|system|>\n${MAKER_PROMPT}\n' }}{% for m in messages %}<|{{ m.role }}|>\n{{ m.content }}\n{% endfor %}<|assistant|>\n`;

function text(value) {
  const bytes = Buffer.from(value, "utf8");
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(bytes.length));
  return Buffer.concat([length, bytes]);
}

function pair(key, type, value) {
  const code = Buffer.alloc(4);
  code.writeUInt32LE(type);
  return Buffer.concat([text(key), code, value]);
}

const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};

// The file's bytes; `template` false leaves the chat template out.
export function ggufBytes({ name = "Tarn 1B Instruct", license = "apache-2.0", template = true, size = 4096 } = {}) {
  const pairs = [
    pair("general.architecture", 8, text("llama")),
    pair("general.name", 8, text(name)),
    pair("general.license", 8, text(license)),
    pair("general.file_type", 4, u32(15)),
    pair("llama.context_length", 4, u32(8192)),
    pair("llama.block_count", 4, u32(16)),
    ...(template ? [pair("tokenizer.chat_template", 8, text(TEMPLATE))] : []),
  ];
  const head = Buffer.alloc(24);
  head.write("GGUF", 0);
  head.writeUInt32LE(3, 4);
  head.writeBigUInt64LE(0n, 8);
  head.writeBigUInt64LE(BigInt(pairs.length), 16);
  const bytes = Buffer.concat([head, ...pairs]);
  return Buffer.concat([bytes, Buffer.alloc(Math.max(0, size - bytes.length))]);
}

export const writeGguf = (path, options) => writeFile(path, ggufBytes(options));
