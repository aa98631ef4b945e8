// The address on its own: every route form the page uses, and the hashes the page sets itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isOwnHashChange, parseRoute, route, setHash } from "../../web/js/core/router.js";
import { subscribe } from "../../web/js/core/state.js";

test("parseRoute reads every address form the page uses", async (t) => {
  const cases = [
    ["", { name: "home", params: [] }],
    ["#", { name: "home", params: [] }],
    ["#/", { name: "home", params: [] }],
    ["#/c/s-1", { name: "chat", params: ["s-1"] }],
    ["#/c/a%20b%2Fc", { name: "chat", params: ["a b/c"] }],
    ["#/c/with/slash", { name: "chat", params: ["with/slash"] }],
    ["#/a/ada", { name: "agent", params: ["ada", undefined] }],
    ["#/a/ada/p/garden", { name: "agent", params: ["ada", "garden"] }],
    ["#/a/ad%C3%A9/p/big%20plan", { name: "agent", params: ["adé", "big plan"] }],
    ["#/a/ada/p/one/two", { name: "agent", params: ["ada", "one/two"] }],
    ["#/c/", null],
    ["#/a/", null],
    ["#/a/ada/", null],
    ["#/a/ada/x/y", null],
    ["#terms", null],
    ["#/settings", null],
    ["/c/s-1", null],
  ];
  for (const [hash, expected] of cases) await t.test(JSON.stringify(hash), () => assert.deepEqual(parseRoute(hash), expected));
});

test("parseRoute refuses a broken percent escape as no address at all", () => {
  assert.throws(() => parseRoute("#/c/%E0%A4%A"), URIError);
});

// The address as node has none: a stand-in the test owns, gone when the test ends.
function fakeLocation(t, hash) {
  const place = { hash };
  globalThis.location = place;
  t.after(() => delete globalThis.location);
  return place;
}

test("route announces the address's route and waits for the screens that open it", async (t) => {
  fakeLocation(t, "#/a/ada/p/garden");
  const opened = [];
  let finish;
  const stop = subscribe("route", (r) => new Promise((resolve) => (finish = () => (opened.push(r), resolve()))));
  const done = route();
  assert.deepEqual(opened, []);
  finish();
  await done;
  stop();
  assert.deepEqual(opened, [{ name: "agent", params: ["ada", "garden"] }]);
});

test("route announces nothing for an address that is no route", async (t) => {
  fakeLocation(t, "#privacy");
  const heard = [];
  const stop = subscribe("route", (r) => heard.push(r));
  await route();
  stop();
  assert.deepEqual(heard, []);
});

test("a hash the page set itself is its own change once; one typed by the person is not", (t) => {
  const place = fakeLocation(t, "");
  setHash("#/c/s-1");
  assert.equal(place.hash, "#/c/s-1");
  assert.equal(isOwnHashChange(), true);
  assert.equal(isOwnHashChange(), false);
  setHash("#/a/ada");
  place.hash = "#/a/bo";
  assert.equal(isOwnHashChange(), false);
});

test("setting the hash the address already has changes nothing and is no change of the page's", (t) => {
  const cases = [
    ["", "#/"],
    ["#/c/s-1", "#/c/s-1"],
  ];
  for (const [start, hash] of cases) {
    const place = fakeLocation(t, start);
    setHash(hash);
    assert.equal(place.hash, start);
    assert.equal(isOwnHashChange(), false);
  }
});
