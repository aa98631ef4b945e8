// The phone and office form rules: a rule read from its row, hours for the pickers, stored values
// kept in the lists, office names, and the badge of an agent's row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PHONE_VOICES, firstWordName, hoursParts, officeBadge, officeName, ruleOf, splitList, withStored } from "../../web/js/lib/phone_words.js";

test("a rule from its row: hours only with both times, lists split at commas, weight at least 1", () => {
  const base = { agent: "ada", kind: "calls", tz: "", days: ["5", "1"], callers: "", ours: "", group: " day ", weight: "" };
  for (const [row, want] of [
    [{ from: "08:00", to: "" }, { hours: "", weight: 1 }],
    [{ from: "", to: "17:00" }, { hours: "", weight: 1 }],
    [{ from: "08:00", to: "17:00", weight: "3" }, { hours: "08:00-17:00", weight: 3 }],
    [{ from: "08:00", to: "17:00", weight: "0" }, { hours: "08:00-17:00", weight: 1 }],
    [{ from: "08:00", to: "17:00", weight: "-2" }, { hours: "08:00-17:00", weight: 1 }],
  ]) {
    const rule = ruleOf({ ...base, ...row });
    assert.deepEqual({ hours: rule.hours, weight: rule.weight }, want, JSON.stringify(row));
    assert.deepEqual([rule.days, rule.group, rule.label], [[1, 5], "day", ""]);
  }
  const rule = ruleOf({ ...base, callers: "+1907, , +1", ours: " +15551234 ,", from: "", to: "" });
  assert.deepEqual([rule.caller_prefixes, rule.our_numbers], [["+1907", "+1"], ["+15551234"]]);
  assert.deepEqual(splitList(" , ,"), []);
});

test("stored hours read back into the pickers only as two times joined by a dash", () => {
  for (const [hours, want] of [
    ["08:00-17:00", ["08:00", "17:00"]],
    ["8:05-9:30", ["08:05", "09:30"]],
    ["08:00", ["", ""]],
    ["", ["", ""]],
    ["mornings", ["", ""]],
    [undefined, ["", ""]],
  ])
    assert.deepEqual(hoursParts(hours), want, String(hours));
});

test("a stored voice not in the list is added under its own name, once", () => {
  assert.equal(withStored(PHONE_VOICES, "female"), PHONE_VOICES);
  assert.equal(withStored(PHONE_VOICES, ""), PHONE_VOICES);
  assert.deepEqual(withStored(PHONE_VOICES, "Polly.Brian").at(-1), ["Polly.Brian", "Polly.Brian"]);
  assert.equal(withStored(PHONE_VOICES, "Polly.Brian").length, PHONE_VOICES.length + 1);
});

test("office names: lower case letters and digits; the first word by default", () => {
  for (const [typed, want] of [["Ava-2", "ava2"], ["Ava Stone", "avastone"], ["  ", ""], ["Zoë_9", "zo9"]]) assert.equal(officeName(typed), want);
  for (const [name, want] of [["Ava Stone", "ava"], ["  Bram  the Gardener", "bram"], ["R2-D2 unit", "r2d2"], ["", ""]]) assert.equal(firstWordName(name), want);
});

test("an agent's badge by where it lives, its box, the office switch and the line", () => {
  for (const [row, want] of [
    [{ elsewhere: true, ticked: true, officeOn: true, state: "online" }, "ON ANOTHER COMPUTER"],
    [{ ticked: false, officeOn: true, state: "online" }, "OFF"],
    [{ ticked: true, officeOn: false, state: "online" }, "OFFICE OFF"],
    [{ ticked: true, officeOn: true, state: "online" }, "ON THE LINE"],
    [{ ticked: true, officeOn: true, state: "answering" }, "ANSWERING"],
    [{ ticked: true, officeOn: true, state: "unreachable" }, "NOT REACHABLE"],
    [{ ticked: true, officeOn: true, state: "refused" }, "REFUSED"],
    [{ ticked: true, officeOn: true }, "CONNECTING"],
  ])
    assert.equal(officeBadge(row)[0], want, JSON.stringify(row));
  assert.deepEqual([officeBadge({ ticked: true, officeOn: true, state: "online" })[1], officeBadge({ ticked: true, officeOn: true, state: "refused" })[1]], ["ok", "warn"]);
});
