// The page's store on its own: slices, announcements and who is told of them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { S, agentBySlug, announce, get, set, setMany, subscribe, update } from "../../web/js/core/state.js";

// Each test uses slice names of its own: the store is one per page, and so one per test file.
function recorder(name) {
  const seen = [];
  const stop = subscribe(name, (value) => seen.push(value));
  return { seen, stop };
}

test("a set is one notification with the new value, and get reads it back", () => {
  const { seen } = recorder("count");
  set("count", 1);
  set("count", 2);
  assert.deepEqual(seen, [1, 2]);
  assert.equal(get("count"), 2);
  assert.equal(S.count, 2);
});

test("setting the value a slice already holds tells no one", () => {
  const list = [1];
  set("same", list);
  const { seen } = recorder("same");
  set("same", list);
  set("same", NaN);
  set("same", NaN);
  assert.deepEqual(seen, [NaN]);
});

test("update gives the present value and stores what it returns, with one notification", () => {
  set("writesSeen", 0);
  const { seen } = recorder("writesSeen");
  update("writesSeen", (n) => n + 1);
  update("writesSeen", (n) => n + 1);
  assert.deepEqual(seen, [1, 2]);
  assert.equal(get("writesSeen"), 2);
});

test("a subscriber of one slice hears nothing of another", () => {
  const { seen } = recorder("left");
  set("right", "x");
  announce("right", "y");
  assert.deepEqual(seen, []);
});

test("unsubscribing stops the notifications of that subscriber only", () => {
  const first = recorder("gone");
  const second = recorder("gone");
  set("gone", "a");
  first.stop();
  set("gone", "b");
  assert.deepEqual(first.seen, ["a"]);
  assert.deepEqual(second.seen, ["a", "b"]);
});

test("the same function subscribed twice is told twice, and each stop ends one of them", () => {
  const seen = [];
  const fn = (v) => seen.push(v);
  const stopOne = subscribe("twice", fn);
  subscribe("twice", fn);
  announce("twice", 1);
  stopOne();
  announce("twice", 2);
  assert.deepEqual(seen, [1, 1, 2]);
});

test("a subscriber that throws does not stop the others, and the value is still stored", (t) => {
  const reported = [];
  t.mock.method(console, "error", (e) => reported.push(e.message));
  const before = recorder("shaky");
  subscribe("shaky", () => {
    throw new Error("drawing failed");
  });
  const after = recorder("shaky");
  set("shaky", 7);
  assert.deepEqual(before.seen, [7]);
  assert.deepEqual(after.seen, [7]);
  assert.equal(get("shaky"), 7);
  assert.deepEqual(reported, ["drawing failed"]);
});

test("a subscriber that unsubscribes while it is told leaves this round whole", () => {
  const seen = [];
  const stop = subscribe("round", () => (seen.push("first"), stop()));
  subscribe("round", () => seen.push("second"));
  announce("round");
  announce("round");
  assert.deepEqual(seen, ["first", "second", "second"]);
});

test("an announcement is kept nowhere and gives back what its subscribers answered", async () => {
  subscribe("asked", (detail) => detail.n * 2);
  subscribe("asked", async (detail) => detail.n + 1);
  const answers = await Promise.all(announce("asked", { n: 5 }));
  assert.deepEqual(answers, [10, 6]);
  assert.equal(get("asked"), undefined);
  assert.deepEqual(announce("nobody-listens", 1), []);
});

test("setMany stores every slice before anyone is told, and tells a subscriber of several once", () => {
  setMany({ pickedAgent: "ada", pickedChat: null });
  const seen = [];
  // Each subscriber sees both slices already set, whichever it hears of first.
  subscribe("pickedChat", (chat) => seen.push(["chat", chat, get("pickedAgent")]));
  subscribe(["pickedAgent", "pickedChat", "pickedOther"], (value) => seen.push(["both", value, get("pickedAgent"), get("pickedChat")]));
  setMany({ pickedAgent: "bo", pickedChat: "c1", pickedOther: undefined });
  assert.deepEqual(seen, [["both", undefined, "bo", "c1"], ["chat", "c1", "bo"]]);
  seen.length = 0;
  set("pickedChat", "c1");
  setMany({ pickedAgent: "bo" });
  assert.deepEqual(seen, []);
  set("pickedChat", "c2");
  assert.deepEqual(seen, [["chat", "c2", "bo"], ["both", undefined, "bo", "c2"]]);
});

test("a subscriber of a list ends with one stop for all of its slices", () => {
  let heard = 0;
  const stop = subscribe(["listA", "listB"], () => heard++);
  set("listA", 1);
  set("listB", 1);
  stop();
  setMany({ listA: 2, listB: 2 });
  assert.equal(heard, 2);
});

test("agentBySlug finds the agent the page read, or nothing", () => {
  set("agents", [{ slug: "ada" }, { slug: "bo" }]);
  assert.equal(agentBySlug("bo"), S.agents[1]);
  assert.equal(agentBySlug("cy"), undefined);
  assert.equal(agentBySlug(undefined), undefined);
});
