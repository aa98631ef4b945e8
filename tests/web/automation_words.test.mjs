// Tables of the Automations page's helpers: a schedule in words, the schedule each "How often"
// choice makes and how a stored schedule reads back into the choices, the fill-in tip, the web
// call's token and the saved body.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as W from "../../web/js/lib/automation_words.js";

function table(name, fn, cases) {
  test(name, async (t) => {
    for (const [input, expected] of cases) {
      await t.test(JSON.stringify(input), () => assert.deepEqual(fn(...[].concat(input)), expected));
    }
  });
}

table("cronWords reads the simple schedules and leaves the rest as they are", W.cronWords, [
  ["30 6 * * 1-5", "weekdays at 06:30"],
  ["0 * * * *", "every hour"],
  ["*/5 * * * *", "*/5 * * * *"],
  ["0 7 * * *", "every day at 07:00"],
  ["15 21 * * 0", "Sundays at 21:15"],
  ["0 7 * * 1", "Mondays at 07:00"],
  ["5 9 * * 6", "Saturdays at 09:05"],
  ["  0   7  * *   *  ", "every day at 07:00"],
  // A day of month, a month, a list of days or a weekday past Saturday has no simple reading.
  ["0 9 1 * *", "0 9 1 * *"],
  ["0 9 * 6 *", "0 9 * 6 *"],
  ["0 9 * * 1,3", "0 9 * * 1,3"],
  ["0 9 * * 7", "0 9 * * 7"],
  ["0 * * * 1-5", "0 * * * 1-5"],
  ["30 * * * *", "30 * * * *"],
  ["0 24 * * *", "0 24 * * *"],
  ["60 1 * * *", "60 1 * * *"],
  ["0 7 * *", "0 7 * *"],
  ["@daily", "@daily"],
  ["", ""],
]);

table("cronFromForm makes each choice's schedule with plain numbers", W.cronFromForm, [
  [{ often: "day", time: "07:00" }, "0 7 * * *"],
  [{ often: "day", time: "06:30" }, "30 6 * * *"],
  [{ often: "weekdays", time: "06:30" }, "30 6 * * 1-5"],
  [{ often: "week", time: "21:15", weekday: "0" }, "15 21 * * 0"],
  [{ often: "week", time: "08:05", weekday: 6 }, "5 8 * * 6"],
  [{ often: "hour", time: "21:15" }, "0 * * * *"],
  [{ often: "custom", custom: "  */5   * * * * " }, "*/5 * * * *"],
  // No time or a broken one: seven in the morning.
  [{ often: "day", time: "" }, "0 7 * * *"],
  [{ often: "weekdays" }, "0 7 * * 1-5"],
  [{ often: "day", time: "25:00" }, "0 7 * * *"],
  [{ often: "day", time: "00:00" }, "0 0 * * *"],
]);

table("formFromCron reads a schedule back into the simple choices, else custom with its text", W.formFromCron, [
  ["0 * * * *", { often: "hour", time: "07:00", weekday: 1, custom: "" }],
  ["0 7 * * *", { often: "day", time: "07:00", weekday: 1, custom: "" }],
  ["30 6 * * 1-5", { often: "weekdays", time: "06:30", weekday: 1, custom: "" }],
  ["15 21 * * 0", { often: "week", time: "21:15", weekday: 0, custom: "" }],
  ["0 9 1 * *", { often: "custom", time: "07:00", weekday: 1, custom: "0 9 1 * *" }],
  ["*/5 * * * *", { often: "custom", time: "07:00", weekday: 1, custom: "*/5 * * * *" }],
  ["0 * * * 1-5", { often: "custom", time: "07:00", weekday: 1, custom: "0 * * * 1-5" }],
  [null, { often: "day", time: "07:00", weekday: 1, custom: "" }],
]);

test("every simple choice read back and saved again gives the same schedule", () => {
  const choices = [
    { often: "day", time: "07:00" },
    { often: "weekdays", time: "06:30" },
    { often: "hour" },
    ...[0, 1, 2, 3, 4, 5, 6].map((weekday) => ({ often: "week", time: "21:15", weekday })),
    { often: "custom", custom: "0 9 1 * *" },
  ];
  for (const choice of choices) {
    const schedule = W.cronFromForm(choice);
    assert.equal(W.cronFromForm(W.formFromCron(schedule)), schedule, schedule);
  }
});

table("the fill-in tip names each fill-in of the kind", W.fillTip, [
  ["cron", "Words in double braces are filled in when it runs: {{now}} becomes the date and time it runs."],
  ["watch", "Words in double braces are filled in when it runs: {{file}} becomes the new file's full path; {{filename}} becomes its name; {{now}} becomes the date and time."],
  ["webhook", "Words in double braces are filled in when it runs: {{body}} becomes what was sent; {{now}} becomes the date and time."],
]);

test("a web call's token is hook_ and 20 base-36 characters", () => {
  for (let i = 0; i < 50; i++) assert.match(W.hookToken(), /^hook_[0-9a-z]{20}$/);
});

test("a web call's token draws again past the last whole round of 36, so no character is likelier", () => {
  // Bytes 252 to 255 would make 0 to 3 likelier: they are dropped, not folded.
  let round = 0;
  const fill = (bytes) => {
    round++;
    bytes.fill(round === 1 ? 255 : 0);
    if (round === 1) bytes.set([252, 253, 254, 35, 36, 71, 251]);
    return bytes;
  };
  assert.equal(W.hookToken(fill), "hook_z0zz" + "0".repeat(16));
  assert.equal(round, 2);
  // A source that gives only the dropped bytes for a while is asked again.
  let calls = 0;
  const late = (bytes) => (bytes.fill(++calls < 3 ? 253 : 10), bytes);
  assert.equal(W.hookToken(late), "hook_" + "a".repeat(20));
  assert.equal(calls, 3);
});

test("every character of 36 comes up about equally often", () => {
  const counts = new Map();
  for (let i = 0; i < 10000; i++) for (const c of W.hookToken().slice(5)) counts.set(c, (counts.get(c) ?? 0) + 1);
  assert.equal(counts.size, 36);
  // 200,000 draws: each near 5,556 give or take 73. Folding every byte by 36 would give 0 to 3
  // about 6,250 each; a fair source leaves these bounds about once in a million runs.
  for (const [c, n] of counts) assert.ok(n > 5150 && n < 5960, `${c}: ${n}`);
});

test("the saved body holds only what belongs to the kind", () => {
  const common = { id: "brief-a1b2", label: " Morning brief ", agent: "ada", model: "", prompt: "Write it.", description: "", schedule: "0 7 * * *", path: "/srv/in", token: "hook_x", account: "work", viaRendezvous: true };
  assert.deepEqual(W.triggerBody({ ...common, kind: "cron" }), {
    id: "brief-a1b2", label: "Morning brief", kind: "cron", agent: "ada", project: null, model: null, enabled: true,
    schedule: "0 7 * * *", path: null, token: null, account: null, prompt: "Write it.", description: "", via_rendezvous: false,
  });
  const watch = W.triggerBody({ ...common, kind: "watch", model: "fake/fake-chat-1", enabled: false, project: "garden" });
  assert.deepEqual([watch.schedule, watch.path, watch.token, watch.account, watch.via_rendezvous, watch.model, watch.enabled, watch.project], [null, "/srv/in", null, null, false, "fake/fake-chat-1", false, "garden"]);
  const hook = W.triggerBody({ ...common, kind: "webhook" });
  assert.deepEqual([hook.schedule, hook.path, hook.token, hook.account, hook.via_rendezvous], [null, null, "hook_x", null, true]);
  const mail = W.triggerBody({ ...common, kind: "mail", label: "  " });
  assert.deepEqual([mail.label, mail.schedule, mail.path, mail.token, mail.account], [null, null, null, null, "work"]);
});

table("a row says what starts it", (t) => W.startsWords(t, { home: "/home/robin" }), [
  [{ kind: "cron", schedule: "30 6 * * 1-5" }, "weekdays at 06:30"],
  [{ kind: "watch", path: "/home/robin/Inbox" }, "~/Inbox"],
  [{ kind: "watch", path: "/srv/drop" }, "/srv/drop"],
  [{ kind: "webhook", id: "deploy-x1y2" }, "receives at /api/hooks/deploy-x1y2"],
  [{ kind: "mail", account: "work" }, "work"],
]);

test("kind names, and the kinds a new automation may be", () => {
  assert.deepEqual(["cron", "watch", "webhook", "mail"].map(W.kindName), ["Schedule", "Watch folder", "Web call", "Incoming email"]);
  assert.deepEqual(W.OFFERED_KINDS, ["cron", "watch", "webhook", "mail"]);
});
