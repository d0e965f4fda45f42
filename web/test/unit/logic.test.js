// Tables of cases for the screens' pure logic: word grid, splash, value and fee, send checks,
// paging, shortening, time texts, the message strip's countdown and the updates view.
import { test } from "node:test";
import assert from "node:assert/strict";

import { gridCells } from "../../src/logic/words.js";
import { COUNT_STEP_MS, SPLASH_MS, phaseLabel, nextCount } from "../../src/logic/splash.js";
import { roundValueInput, feeText, coversValueAndFee, isZeroAtValuePlaces } from "../../src/logic/decimal.js";
import { firstFailedCheck, readSendReply, SEND_CHECKS } from "../../src/logic/send.js";
import { pageCount, pageSlice, blocksPageCount, pageItems } from "../../src/logic/paging.js";
import { shorten } from "../../src/logic/text.js";
import { parseTimeText, relativeAge } from "../../src/logic/time.js";
import { stripReducer, initialStrip, countdownText } from "../../src/logic/strip.js";
import { updatesReducer, initialUpdates, updatesPanel } from "../../src/logic/updates.js";
import { middleBlock, bottomBlock, pickCaption, CAPTIONS } from "../../src/logic/progress.js";

const words = (n) => Array.from({ length: n }, (_, i) => `w${i + 1}`);

test("word grid splits at single blanks and pads the entry grid to 24 cells", () => {
  const cases = [
    { phrase: "", pad: true, expect: Array(24).fill("...") },
    { phrase: words(12).join(" "), pad: true, expect: [...words(12), ...Array(12).fill("...")] },
    { phrase: " a b", pad: true, expect: ["...", "a", "b", ...Array(21).fill("...")] },
    { phrase: "a  b", pad: true, expect: ["a", "...", "b", ...Array(21).fill("...")] },
    { phrase: "a\nb c", pad: true, expect: ["a\nb", "c", ...Array(22).fill("...")] },
    { phrase: words(24).join(" "), pad: true, expect: words(24) },
    { phrase: words(26).join(" "), pad: true, expect: words(26) },
    { phrase: words(24).join(" "), pad: false, expect: words(24) },
    { phrase: "a b", pad: false, expect: ["a", "b"] },
  ];
  for (const { phrase, pad, expect } of cases) assert.deepEqual(gridCells(phrase, pad), expect, JSON.stringify(phrase));
});

test("splash label follows the count in steps of twenty", () => {
  const cases = [
    [0, "Initializing"], [19, "Initializing"], [20, "Connecting to network"], [39, "Connecting to network"],
    [40, "Loading blockchain"], [60, "Syncing data"], [79, "Syncing data"], [80, "Almost ready"], [100, "Almost ready"],
  ];
  for (const [count, label] of cases) assert.equal(phaseLabel(count), label, `count ${count}`);
  const countAfter = (ms) => {
    let count = 0;
    for (let t = COUNT_STEP_MS; t <= ms; t += COUNT_STEP_MS) count = nextCount(count);
    return count;
  };
  const timing = [[0, "Initializing"], [950, "Initializing"], [1000, "Connecting to network"], [2000, "Loading blockchain"], [3950, "Syncing data"], [4000, "Almost ready"], [SPLASH_MS, "Almost ready"], [9000, "Almost ready"]];
  for (const [ms, label] of timing) assert.equal(phaseLabel(countAfter(ms)), label, `${ms} ms`);
  assert.equal(countAfter(SPLASH_MS), 100);
  assert.equal(countAfter(9000), 100);
  assert.equal(nextCount(99), 100);
  assert.equal(nextCount(100), 100);
});

test("value input is rounded to 12 places on its digits", () => {
  const cases = [
    ["0.1234567890126", "0.123456789013"],
    ["0.123456789012", "0.123456789012"],
    ["0.1234567890124", "0.123456789012"],
    ["1.9999999999999", "2.000000000000"],
    ["123456789012345678.0000000000005", "123456789012345678.000000000001"],
    [".0000000000004", "0.000000000000"],
    ["00.1234567890126", "0.123456789013"],
    ["-0.1234567890126", "-0.123456789013"],
    ["150", "150"],
    ["", ""],
    ["abc.defghijklmnop", "abc.defghijklmnop"],
    ["1.00000000000001e5", "1.00000000000001e5"],
  ];
  for (const [input, output] of cases) assert.equal(roundValueInput(input), output, input);
});

test("fee is 1 percent to 12 places without trailing zeros", () => {
  const cases = [
    ["", "0"], ["150", "1.5"], ["100", "1"], ["0.07", "0.0007"], ["0.000000000001", "0"],
    ["0.00000000005", "0.000000000001"], ["10", "0.1"], ["9.91", "0.0991"], ["0", "0"],
    ["12345678901234567890.123456789012", "123456789012345678.90123456789"],
    ["abc", "0"],
    ["-5", "0"], ["-0.000000000001", "0"], ["-0", "0"],
  ];
  for (const [value, fee] of cases) assert.equal(feeText(value), fee, value);
});

test("a value is zero when nothing is left of it at 12 places, cut as the back end cuts", () => {
  const cases = [
    ["0", true], ["0.0", true], ["0.000000000000", true], ["0.0000000000001", true], [".0", true],
    ["0.0000000000009999", true], ["000.000", true], ["-0.0", true],
    ["0.000000000001", false], ["0.0000000000010", false], ["1", false], ["-5", false],
    ["", false], ["abc", false], ["1e3", false],
  ];
  for (const [value, zero] of cases) assert.equal(isZeroAtValuePlaces(value), zero, value);
});

test("funds check compares balance with value plus fee exactly", () => {
  const cases = [
    ["10", "9.9", "0.099", true],
    ["10", "9.91", "0.0991", false],
    ["50.000000000000", "49.504950495049", "0.49504950495", true],
    ["0.0", "0.0", "0", true],
    ["0.0", "1", "0.01", false],
    ["not a number", "1", "0.01", false],
    ["9007199254740993", "9007199254740992", "0", true],
  ];
  for (const [balance, value, fee, ok] of cases) assert.equal(coversValueAndFee(balance, value, fee), ok, `${balance} ${value} ${fee}`);
});

test("send checks run in order and the first failure wins", () => {
  const own = "5Own";
  const base = { recipient: "5Other", ownAddress: own, value: "1", fee: "0.01", balance: "10" };
  const cases = [
    [{ recipient: "", value: "" }, SEND_CHECKS.recipientMissing],
    [{ recipient: own, value: "" }, SEND_CHECKS.recipientIsSelf],
    [{ recipient: own + " " }, null],
    [{ value: "" }, SEND_CHECKS.valueIncorrect],
    [{ value: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: "-5", fee: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: "abc" }, SEND_CHECKS.valueIncorrect],
    [{ value: "1e3" }, SEND_CHECKS.valueIncorrect],
    [{ value: "00.5", balance: "0" }, SEND_CHECKS.leadingZero],
    [{ value: "01" }, SEND_CHECKS.leadingZero],
    [{ value: "0.5", fee: "0.005" }, null],
    [{ value: ".5", fee: "0.005" }, null],
    [{ value: "0.0", fee: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: "0.000000000000", fee: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: "0.0000000000001", fee: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: ".0", fee: "0" }, SEND_CHECKS.valueIncorrect],
    [{ value: "00.0", fee: "0" }, SEND_CHECKS.leadingZero],
    [{ value: "000.000", fee: "0" }, SEND_CHECKS.leadingZero],
    [{ value: "00", fee: "0" }, SEND_CHECKS.leadingZero],
    [{ value: "0.000000000001", fee: "0" }, null],
    [{ value: "9.9", fee: "0.099" }, null],
    [{ value: "9.91", fee: "0.0991" }, SEND_CHECKS.insufficientFunds],
    [{ value: "1", fee: "0.01", balance: "0.0" }, SEND_CHECKS.insufficientFunds],
  ];
  for (const [change, expect] of cases) assert.equal(firstFailedCheck({ ...base, ...change }), expect, JSON.stringify(change));
});

test("send reply is read from its JSON text", () => {
  assert.deepEqual(readSendReply('{"status":"success","description":"Transaction sent successfully"}'), {
    status: "success",
    description: "Transaction sent successfully",
  });
  assert.deepEqual(readSendReply('{"status":"error","description":"<b>x</b>"}'), { status: "error", description: "<b>x</b>" });
  assert.throws(() => readSendReply("not json"));
  assert.throws(() => readSendReply("[1,2]"));
});

test("pages hold four entries and count from the newest block", () => {
  const list = Array.from({ length: 9 }, (_, i) => i);
  const cases = [
    [() => pageCount(0), 0], [() => pageCount(4), 1], [() => pageCount(5), 2], [() => pageCount(9), 3],
    [() => pageSlice(list, 1), [0, 1, 2, 3]], [() => pageSlice(list, 3), [8]], [() => pageSlice(list, 4), []],
    [() => blocksPageCount(9), 3], [() => blocksPageCount(8), 2], [() => blocksPageCount(1), 1],
    [() => blocksPageCount(0), 0], [() => blocksPageCount(undefined), 0],
    [() => pageItems(1, 0), []], [() => pageItems(1, 1), [1]], [() => pageItems(1, 3), [1, 2, 3]],
    [() => pageItems(1, 10), [1, 2, "gap", 10]], [() => pageItems(5, 10), [1, "gap", 4, 5, 6, "gap", 10]],
    [() => pageItems(10, 10), [1, "gap", 9, 10]], [() => pageItems(3, 10), [1, 2, 3, 4, "gap", 10]],
  ];
  for (const [run, expect] of cases) assert.deepEqual(run(), expect, run.toString());
});

test("long texts are shortened with three dots", () => {
  const hash64 = "a".repeat(64);
  const cases = [
    ["b".repeat(25), 25, "b".repeat(25)],
    [hash64, 25, "a".repeat(25) + "..."],
    ["0123456789", 10, "0123456789"],
    ["0123456789A", 10, "0123456789..."],
    ["", 10, ""],
  ];
  for (const [text, limit, expect] of cases) assert.equal(shorten(text, limit), expect);
});

test("time texts are read strictly as UTC", () => {
  const cases = [
    ["2024-01-05 09:03:07 UTC", Date.UTC(2024, 0, 5, 9, 3, 7)],
    ["2024-02-29 23:59:59 UTC", Date.UTC(2024, 1, 29, 23, 59, 59)],
    ["2023-02-29 10:00:00 UTC", null],
    ["2024-13-01 10:00:00 UTC", null],
    ["2024-01-05 24:00:00 UTC", null],
    ["2024-01-05 09:03:07", null],
    ["2024-01-05T09:03:07Z", null],
    ["2024-1-5 9:3:7 UTC", null],
    [" 2024-01-05 09:03:07 UTC", null],
    ["", null],
    [null, null],
  ];
  for (const [text, millis] of cases) assert.equal(parseTimeText(text), millis, String(text));
});

test("ages are short English relative times or Invalid date", () => {
  const now = Date.UTC(2024, 0, 5, 12, 0, 0);
  const cases = [
    ["2024-01-05 11:59:55 UTC", "a few seconds ago"],
    ["2024-01-05 11:58:00 UTC", "2 minutes ago"],
    ["2024-01-05 11:00:00 UTC", "an hour ago"],
    ["2024-01-02 12:00:00 UTC", "3 days ago"],
    ["", "Invalid date"],
    ["yesterday", "Invalid date"],
  ];
  for (const [text, words] of cases) assert.equal(relativeAge(text, now), words, text);
});

test("leader countdown ticks down once a second from the counter", () => {
  const run = (actions) => actions.reduce(stripReducer, initialStrip);
  const start = { type: "status", text: "Leader time start" };
  const tick = { type: "tick" };
  const cases = [
    { actions: [{ type: "counter", seconds: 61 }, start, tick, tick], expect: { countdown: 59, status: "Leader time start" } },
    { actions: [{ type: "counter", seconds: 1 }, start, tick], expect: { countdown: 0 } },
    { actions: [{ type: "counter", seconds: 1 }, start, tick, tick], expect: { countdown: 0, ticker: 0 } },
    { actions: [start, tick], expect: { countdown: null } },
    { actions: [{ type: "counter", seconds: 60 }, start, { type: "status", text: "Block Received" }], expect: { countdown: null, ticker: 0, status: "" } },
    { actions: [{ type: "status", text: "Block Received" }], expect: { status: "" } },
    { actions: [{ type: "counter", seconds: 60 }, start, { type: "error", text: "boom" }], expect: { countdown: null, error: "boom", status: "" } },
    { actions: [{ type: "error", text: "boom" }, { type: "status", text: "again" }], expect: { error: "", status: "again" } },
  ];
  for (const { actions, expect } of cases) {
    const state = run(actions);
    for (const [key, value] of Object.entries(expect)) assert.equal(state[key], value, `${JSON.stringify(actions)} ${key}`);
  }
  const twice = run([start, start]);
  assert.equal(twice.ticker, 2, "a second start replaces the ticker");
  assert.deepEqual(countdownText(null), null);
  assert.deepEqual(countdownText(5), { text: "Time remaining: 5s", over: false });
  assert.deepEqual(countdownText(0), { text: "Leader time over", over: true });
});

test("updates view says up to date only after available false", () => {
  const run = (actions) => actions.reduce(updatesReducer, initialUpdates);
  const cases = [
    [[], "checking"],
    [[{ type: "available", value: false }], "current"],
    [[{ type: "available", value: false }, { type: "status", text: "No updates available" }], "current"],
    [[{ type: "available", value: true }], "checking"],
    [[{ type: "available", value: true }, { type: "progress", value: 40 }, { type: "status", text: "Download finished" }], "download"],
    [[{ type: "status", text: "Update check failed: x" }], "message"],
  ];
  for (const [actions, panel] of cases) assert.equal(updatesPanel(run(actions)), panel, JSON.stringify(actions));
  assert.equal(run([{ type: "status", text: "Update check failed: x" }]).caption, "Update check failed: x");
  assert.equal(run([{ type: "failed", text: "Failed to check for updates: y" }]).caption, "Failed to check for updates: y");
  assert.equal(run([{ type: "available", value: false }, { type: "failed", text: "z" }]).caption, "Checking for updates...");
});

test("progress view picks its blocks from the starter state", () => {
  const cases = [
    [{ error: "x", percent: 50, relay: "" }, "none"],
    [{ error: "", percent: 50, relay: "" }, "download"],
    [{ error: "", percent: 100, relay: "" }, "status"],
    [{ error: "", percent: 0, relay: "" }, "status"],
    [{ error: "", percent: 50, relay: "12D3" }, "status"],
    [{ error: "", percent: null, relay: "" }, "status"],
  ];
  for (const [state, block] of cases) assert.equal(middleBlock(state), block, JSON.stringify(state));
  assert.equal(bottomBlock({ error: "x", loading: true, percent: 0 }), "error");
  assert.equal(bottomBlock({ error: "", loading: true, percent: 0 }), "spinner");
  assert.equal(bottomBlock({ error: "", loading: true, percent: 3 }), "none");
  assert.equal(pickCaption(0), CAPTIONS[0]);
  assert.equal(pickCaption(0.999999), CAPTIONS[4]);
});
