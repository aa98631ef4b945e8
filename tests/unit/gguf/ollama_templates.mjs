// Prints, as one JSON list of {model, gguf}, every GGUF chat template of the real models that
// @huggingface/ollama-utils maps to Ollama templates (OLLAMA_CHAT_TEMPLATE_MAPPING). The package
// does not export the table, so its generated source file is read and evaluated on its own.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import vm from "node:vm";

const require = createRequire(import.meta.url);
const root = dirname(dirname(require.resolve("@huggingface/ollama-utils")));
let source = readFileSync(join(root, "src", "chat-template-automap.ts"), "utf8");
source = source
  .replace(/^import type .*$/m, "")
  .replace(/export const OLLAMA_CHAT_TEMPLATE_MAPPING:[^=]*=/, "module.exports =");
const module = { exports: null };
vm.runInNewContext(source, { module });
const entries = module.exports.filter((e) => typeof e.gguf === "string").map((e) => ({ model: e.model, gguf: e.gguf }));
process.stdout.write(JSON.stringify(entries));
