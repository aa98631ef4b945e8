// Where Tab goes at the ends of a window's stops.
import { test } from "node:test";
import assert from "node:assert/strict";
import { wrapTab } from "../../web/js/ui/focus.js";

test("Tab goes round a window's stops and never leaves them", async (t) => {
  const cases = [
    // [stops, at, back] → the stop to go to instead, or null where the browser's own move stays inside
    [[3, 2, false], 0],
    [[3, 0, true], 2],
    [[3, 0, false], null],
    [[3, 1, false], null],
    [[3, 1, true], null],
    [[3, 2, true], null],
    // The focus on none of them (the window itself, or lost): the first, or the last going back.
    [[3, -1, false], 0],
    [[3, -1, true], 2],
    // One stop: Tab stays on it either way.
    [[1, 0, false], 0],
    [[1, 0, true], 0],
    // No stops: nothing to go to.
    [[0, -1, false], null],
  ];
  for (const [args, expected] of cases) await t.test(JSON.stringify(args), () => assert.equal(wrapTab(...args), expected));
});
