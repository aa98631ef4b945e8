// Tables of the People section's and shared chats' pure helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as P from "../../web/js/lib/people_words.js";

test("only a QR text with the code's prefix is a safety code", () => {
  const cases = [
    ["qlm-code:1234 5678", "1234 5678"],
    ["qlm-code: 1234 ", "1234"],
    ["qlm-code:", ""],
    ["QLM-CODE:1234", null],
    [" qlm-code:1234", null],
    ["https://example.org/qlm-code:1234", null],
    ["1234 5678", null],
    ["", null],
    [null, null],
  ];
  for (const [text, code] of cases) assert.equal(P.scannedCode(text), code, String(text));
});

test("the code field's placeholder is eight groups of four digits, as long as a code", () => {
  assert.equal(P.CODE_PLACEHOLDER, "0000 0000 0000 0000 0000 0000 0000 0000");
  assert.equal(P.CODE_PLACEHOLDER.length, 39);
});

test("the code is shown in its groups, so that it wraps only between them", () => {
  assert.deepEqual(P.codeGroups("0123 4567  8901"), ["0123", "4567", "8901"]);
  assert.deepEqual(P.codeGroups(""), []);
  assert.deepEqual(P.codeGroups(undefined), []);
});

test("a username needs their e-mail too; an e-mail address does not", () => {
  const cases = [["ben", true], ["@ben", true], [" ben ", true], ["ben@example.org", false], ["", false], ["  ", false], ["@", false]];
  for (const [to, needs] of cases) assert.equal(P.needsEmail(to), needs, JSON.stringify(to));
});

test("what an invitation did is said by its state", () => {
  const cases = [
    [{ state: "emailed", name: null }, "kim@example.org", "Invitation sent to kim@example.org, with a link to get the app."],
    [{ state: "accepted", name: "Ben" }, "ben", "Ben is now one of your people."],
    [{ state: "outgoing", name: "Ben" }, "ben", "Invitation sent to Ben. They accept it in the app."],
    [{ state: "outgoing" }, "ben", "Invitation sent to ben. They accept it in the app."],
    [{}, "ben", "Invitation sent to ben. They accept it in the app."],
  ];
  for (const [answer, to, said] of cases) assert.equal(P.invitedText(answer, to), said);
});

test("the others in a chat are named by name, else handle; none is 'no one else now'", () => {
  const me = { account: "a", name: "Robin", me: true };
  const cases = [
    [[me], "no one else now"],
    [[me, { account: "b", name: "Ben" }], "Ben"],
    [[me, { account: "b", name: "", handle: "ben" }, { account: "c", name: "Cleo" }], "ben and Cleo"],
    [[{ account: "b", name: "Ben" }, me, { account: "c", name: "Cleo" }, { account: "d", name: "Dev" }], "Ben, Cleo and Dev"],
    [[], "no one else now"],
  ];
  for (const [members, line] of cases) assert.equal(P.othersLine({ members }), line);
  assert.equal(P.othersLine(null), "no one else now");
  assert.deepEqual(P.otherMembers({ members: [me, { account: "b" }] }).map((m) => m.account), ["b"]);
});

test("what a held agent's tool would do, in plain words", () => {
  const long = "x".repeat(200);
  const cases = [
    ["builtin__files__write_file", { path: "/notes/trip.md", content: "…" }, "use files write file (/notes/trip.md)."],
    ["builtin__web__search", { query: "lakes" }, "use web search (lakes)."],
    ["builtin__mail__send", { to: "kim@example.org", url: "ignored" }, "use mail send (kim@example.org)."],
    ["builtin__phone__call", { number: 5551234 }, "use phone call (5551234)."],
    ["mcp__fs__write", { path: "", url: "http://127.0.0.1/" }, "use mcp fs write (http://127.0.0.1/)."],
    ["builtin__team__ask", { agent: "bram" }, "use team ask (bram)."],
    ["builtin__time__now", {}, "use time now."],
    ["builtin__time__now", null, "use time now."],
    ["builtin__web__fetch", { url: long }, `use web fetch (${"x".repeat(120)}).`],
  ];
  for (const [name, input, plain] of cases) assert.equal(P.toolPlain(name, input), plain, name);
});
