// Tables of the sign-in screens' pure helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as A from "../../web/js/lib/account_words.js";

test("approval numbers are two digits", () => {
  for (const [n, shown] of [[7, "07"], [42, "42"], [0, "00"], [undefined, "00"], ["9", "09"]]) assert.equal(A.twoDigits(n), shown, String(n));
});

test("an authenticator key is typed in groups of four", () => {
  assert.equal(A.groupSecret("ABCDEFGHIJKLMNOPQ"), "ABCD EFGH IJKL MNOP Q");
  assert.equal(A.groupSecret("ABCD"), "ABCD");
  assert.equal(A.groupSecret(""), "");
});

test("only fresh new devices that this device did not approve raise a notice", () => {
  const now = 1_800_000_000;
  const at = { nodeId: "me", signedInAt: now - 3600, nowSec: now };
  const cases = [
    [{ kind: "new_device", data: { approved_by: "" }, created: now - 60 }, true],
    [{ kind: "new_device", data: {} }, true],
    [{ kind: "new_device", data: { approved_by: "me" }, created: now - 60 }, false],
    [{ kind: "new_device", data: {}, created: now - 7200 }, false],
    [{ kind: "new_device", data: {}, created: now - 3 * 86400 }, false],
    [{ kind: "renamed", data: {}, created: now }, false],
  ];
  for (const [event, fresh] of cases) assert.equal(A.freshDeviceEvent(event, at), fresh, JSON.stringify(event));
  // Signed in long ago, an event of three days ago is still too old.
  assert.equal(A.freshDeviceEvent({ kind: "new_device", created: now - 3 * 86400 }, { nodeId: "me", signedInAt: 0, nowSec: now }), false);
});

test("Open on this network prefers a private address", () => {
  const cases = [
    [["[fe80::1]:7788", "192.168.1.20:7788"], "192.168.1.20:7788"],
    [["203.0.113.5:7788", "10.0.0.4:7788"], "10.0.0.4:7788"],
    [["172.32.0.1:7788", "172.20.1.1:7788"], "172.20.1.1:7788"],
    [["[2001:db8::1]:7788"], "[2001:db8::1]:7788"],
    [[], null],
  ];
  for (const [addresses, chosen] of cases) assert.equal(A.networkAddress(addresses), chosen, addresses.join(" "));
});

test("when a new device signed in", () => {
  const now = 1_800_000_000;
  assert.equal(A.signedInWhen(now - 30, "x", now), "just now");
  assert.equal(A.signedInWhen(undefined, "x", now), "just now");
  assert.match(A.signedInWhen(now - 3600, "1 hour ago", now), /^1 hour ago \(.+\)$/);
});
