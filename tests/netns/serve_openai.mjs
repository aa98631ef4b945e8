// The node's OpenAI-compatible endpoint as other programs use it: the official "openai" client
// against /api/serve/v1 of a real node, whose runtime is the fake llama-server. Run by
// serve_openai_test.cpp, once from the node's own loopback and once from another computer's
// network namespace with an access key; it names the endpoint, the key and the fake's folder in
// QLM_SERVE_URL, QLM_SERVE_KEY and QLM_LLAMA_DIR, and sets QLM_SERVE_REMOTE for the other computer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import OpenAI from "openai";

const { QLM_SERVE_URL: baseURL, QLM_SERVE_KEY: apiKey, QLM_LLAMA_DIR: llama, QLM_SERVE_REMOTE: remote } = process.env;
assert.ok(baseURL && apiKey && llama, "QLM_SERVE_URL, QLM_SERVE_KEY and QLM_LLAMA_DIR are set");

const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 60000 });
const HI = [{ role: "user", content: "Hi" }];

// What the fake llama-server does on its next start, and what it has been sent and started with.
const script = (value) => writeFileSync(join(llama, "fake-llama.json"), JSON.stringify(value));
const lines = (name) => {
  const text = readFileSync(join(llama, name), { encoding: "utf8", flag: "a+" }).trim();
  return text ? text.split("\n").map((line) => JSON.parse(line)) : [];
};
const lastSent = () => lines("fake-llama-requests.jsonl").at(-1);
const starts = () => lines("fake-llama-starts.jsonl").length;

// The error answer of a request, as the client reports it.
async function refusal(request) {
  try {
    await client.chat.completions.create(request);
  } catch (error) {
    return error;
  }
  assert.fail(`${JSON.stringify(request)} was answered`);
}

test("the models of this computer are listed under their model names", async () => {
  script({ runs: [{}], chat: [{ pieces: ["Hel", "lo"] }] });
  const models = [];
  for await (const model of client.models.list()) models.push(model);
  assert.deepEqual(models, [
    { id: "big.gguf", object: "model", owned_by: "this computer" },
    { id: "m.gguf", object: "model", owned_by: "this computer" },
    { id: "variant:terse", object: "model", owned_by: "this computer" },
  ]);
});

test("a completion on a variant reaches llama-server with the variant's file, system text and temperature", async () => {
  const completion = await client.chat.completions.create({ model: "variant:terse", messages: HI });
  assert.equal(completion.choices[0].message.content, "Hello");
  const sent = lastSent();
  assert.equal(sent.model, "m.gguf");
  assert.deepEqual(sent.messages, [{ role: "system", content: "Be terse." }, ...HI]);
  assert.equal(sent.temperature, 0.20000000298023224);
  assert.notEqual(sent.stream, true);
});

test("a streamed completion comes chunk by chunk, and the caller's stream and temperature go on", async () => {
  const before = starts();
  const stream = await client.chat.completions.create({
    model: "variant:terse",
    messages: [{ role: "system", content: "Mine." }, ...HI],
    temperature: 1,
    stream: true,
  });
  const deltas = [];
  for await (const chunk of stream) deltas.push(chunk.choices[0]?.delta?.content ?? null);
  assert.deepEqual(deltas, ["Hel", "lo", null]);
  const sent = lastSent();
  assert.equal(sent.stream, true);
  assert.equal(sent.temperature, 1);
  assert.equal(sent.messages[0].content, "Be terse.\n\nMine.");
  assert.equal(starts(), before, "the loaded model is used again");
});

test("an unknown variant, a missing model file and no model are refused with 400", async () => {
  const before = starts();
  const cases = [
    [{ model: "variant:nope", messages: HI }, "version nope not found"],
    [{ model: "gone.gguf", messages: HI }, "The model file gone.gguf is not on this computer any more."],
    [{ model: "", messages: HI }, "model is required"],
  ];
  for (const [request, text] of cases) {
    const error = await refusal(request);
    assert.ok(error instanceof OpenAI.BadRequestError, `${request.model}: ${error}`);
    assert.equal(error.status, 400);
    assert.equal(error.error, text);
  }
  assert.equal(starts(), before);
});

test("a model that fits on no attempt ends in the memory message", async () => {
  const before = starts();
  script({ runs: [{ lines: ["0.01.000.000 E ggml: failed to allocate buffer"], exit: 1 }] });
  const error = await refusal({ model: "big.gguf", messages: HI, stream: true });
  assert.ok(error instanceof OpenAI.BadRequestError, String(error));
  assert.equal(
    error.error,
    "big.gguf does not fit in this computer's memory, even on the processor alone with a short context. " +
      "Pick a smaller model (Get models marks what fits this computer). Details: ggml: failed to allocate buffer",
  );
  assert.equal(starts(), before + 3, "the full context, the short one, then the processor alone");
});

test("a key that is none of the node's is refused from another computer, never on loopback", async () => {
  const stranger = new OpenAI({ baseURL, apiKey: "not-a-key", maxRetries: 0 });
  if (remote) {
    await assert.rejects(stranger.models.list(), (error) => error instanceof OpenAI.AuthenticationError && error.status === 401);
  } else {
    assert.equal((await stranger.models.list()).data.length, 3);
  }
});
