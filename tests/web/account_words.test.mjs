// Tables of the sign-in screens' pure helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as A from "../../web/js/lib/account_words.js";
import { ago } from "../../web/js/lib/wording.js";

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

test("the line of a device on Your devices, for each state", () => {
  const now = 1_800_000_000;
  const agoText = (t) => ago(t, now * 1000);
  const threeDays = now - 3 * 86400;
  const cases = [
    [{ kind: "computer", state: "connected", this: true, online: true, version: "1.2.0" }, "Computer · This device · v1.2.0"],
    [{ kind: "phone", state: "connected", online: true, last_seen: now }, "Phone · On now"],
    [{ kind: "computer", state: "connected", online: false, last_seen: threeDays, version: "v1.1.0" }, "Computer · Signed in · not answering now; it last checked in 3 days ago · v1.1.0"],
    [{ kind: "computer", state: "connected", online: false }, "Computer · Signed in · not answering now"],
    [{ kind: "browser", state: "needs_password", last_seen: threeDays }, "Browser · Needs your password once, on that device · it last checked in 3 days ago"],
    [{ kind: "phone", state: "waiting", last_seen: threeDays }, "Phone · Waiting for approval · it last checked in 3 days ago"],
    [{ kind: "computer", state: "signed_out", last_seen: threeDays }, "Computer · Signed out · it last checked in 3 days ago"],
    [{ kind: "tablet", state: "old", last_seen: threeDays }, "Device · Old sign-in (not seen since an update or reinstall) · it last checked in 3 days ago"],
  ];
  for (const [device, line] of cases) assert.equal(A.deviceLine(device, agoText), line, JSON.stringify(device));
});

test("Your devices lists this device first and old sign-ins last", () => {
  const rows = A.deviceRows([
    { node_id: "old", state: "old" },
    { node_id: "lab", state: "connected" },
    { node_id: "me", state: "connected", this: true },
    { node_id: "gone", state: "signed_out" },
  ]);
  assert.deepEqual(rows.map((d) => d.node_id), ["me", "lab", "gone", "old"]);
  assert.equal(A.reachLine("reached directly on the network at 10.0.0.2:7788"), "Reached directly on the network at 10.0.0.2:7788");
  assert.equal(A.reachLine(undefined), "");
});

test("the sidebar's device list: this device first, made from the node when the service lacks it", () => {
  const here = { id: "me", name: "Desk", phone: false };
  const listed = A.switchRows(
    [
      { node_id: "lab", name: "Lab", kind: "desktop", online: true, wrapped_key: "sealed" },
      { node_id: "me", name: "Desk renamed", kind: "desktop", online: true },
      { node_id: "pocket", name: "", kind: "phone", online: false, wrapped_key: "" },
    ],
    here,
  );
  assert.deepEqual(
    listed.map((r) => [r.node_id, r.name, r.kind, r.here, r.opens, r.state]),
    [
      ["me", "Desk renamed", "computer", true, false, "this device"],
      ["lab", "Lab", "computer", false, true, "on"],
      ["pocket", "Computer", "phone", false, false, "off or asleep"],
    ],
  );
  assert.deepEqual(A.switchRows([], { id: "me", name: "Pocket", phone: true }).map((r) => [r.name, r.kind]), [["Pocket", "phone"]]);
});

test("invitations and the included allowance in words", () => {
  const now = 1_800_000_000;
  assert.equal(A.inviteLine(1), "You can invite 1 more person. Each code works once, for 30 days.");
  assert.equal(A.inviteLine(0), "You can invite 0 more people. Each code works once, for 30 days.");
  for (const [code, state] of [[{ used: true }, "used"], [{ disabled: true }, "switched off"], [{ expires: now - 1 }, "expired"], [{ expires: now + 60 }, "not used yet"], [{}, "not used yet"]])
    assert.equal(A.inviteState(code, now), state, JSON.stringify(code));
  const plain = (n) => String(n);
  assert.equal(A.allowanceLine({ label: "Starter", tokens: 1001, limit: 40000 }, plain), "Starter: about 751 of 30000 words used today");
  assert.equal(A.allowanceLine({ label: "Starter" }, plain), "Starter: no daily limit");
  assert.equal(A.requestsLine({ requests: 3, limit: 50 }, plain), "3 of 50 messages used today");
  assert.equal(A.requestsLine({ requests: 0, limit: 1 }, plain), "0 of 1 message used today");
  assert.equal(A.requestsLine({}, plain), "no daily limit");
});

test("the sync note names the devices while none has ever sent its changes", () => {
  const status = (last_ok, last_error = null) => ({ last_ok, last_error });
  assert.equal(A.syncNote([]), null);
  assert.equal(A.syncNote([{ id: "a", name: null, status: status(null) }]), null, "a device without a name does not count");
  assert.equal(A.syncNote([{ id: "a", name: "Lab", status: status(null) }, { id: "b", name: "Den", status: status("2026-12-19T06:00:00Z") }]), null);
  const note = A.syncNote([{ name: "Lab", status: status(null) }, { name: "Den", status: status(null, "timed out") }, { name: "Attic", status: status(null, "later") }]);
  assert.equal(note.text, "Your agents and chats come from your other devices. Nothing has arrived from Lab, Den or Attic yet; they arrive as soon as one of them is switched on and online.");
  assert.equal(note.error, "timed out");
  assert.equal(A.orList(["Lab"]), "Lab");
  assert.equal(A.orList(["Lab", "Den"]), "Lab or Den");
});

test("the restore question after a login: its date only when the service gave one, the size in whole MB", () => {
  const day = (ms) => `day ${ms}`;
  const rest = "Restore it onto this computer? Models and engines are downloaded again as needed.";
  for (const [backup, text] of [
    [{ size: 5 * 1048576, updated: 1766000000 }, `This account has a backup from day 1766000000000 (5 MB). ${rest}`],
    [{ size: 1.6 * 1048576, updated: 1766000000 }, `This account has a backup from day 1766000000000 (2 MB). ${rest}`],
    [{ size: 1048576, updated: null }, `This account has a backup (1 MB). ${rest}`],
    [{ size: 1048576 }, `This account has a backup (1 MB). ${rest}`],
    [{ size: null, updated: 0 }, `This account has a backup (0 MB). ${rest}`],
  ])
    assert.equal(A.restoreQuestion(backup, day), text, JSON.stringify(backup));
});
