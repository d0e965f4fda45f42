// The road from the splash through key entry or key generation, the starter and the progress
// view to the dashboard, in headless Chromium against the built front end and a bridge double.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { SHOTS, assertArgumentKinds, calls, closeBrowser, holdMotion, launchBrowser, emit, invokes, listens, moveOn, openPage, release, setClipboard, setReply, settle, shot, startServer } from "./harness.js";

let server, origin;

before(async () => {
  await mkdir(SHOTS, { recursive: true });
  ({ server, origin } = await startServer());
  await launchBrowser();
});
after(async () => {
  await closeBrowser();
  server?.close();
});

const STARTER_LISTENS = ["DlPercent", "mongodb", "status", "relay", "error", "peerid", "turn"];
const PHRASE = "abandon  ability\nable about above absent absorb abstract absurd abuse access accident";

async function noSecretsLeft(page, consoleLines, secret) {
  const where = await page.evaluate(() => ({
    href: location.href,
    state: history.state,
    length: history.length,
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
  }));
  for (const word of secret.split(/\s+/)) assert.ok(!decodeURIComponent(where.href).includes(word), `address holds ${word}`);
  assert.equal(where.state, null);
  assert.equal(where.local, 0);
  assert.equal(where.session, 0);
  assert.equal(where.cookie, "");
  for (const line of consoleLines) for (const word of secret.split(/\s+/)) assert.ok(!line.includes(word), `console holds ${word}`);
}

// A changing text as it moves, with the page's motion held (holdMotion): its text and phase, and
// the animation it runs seeked to its start, middle and end, where the text's offset from its
// place (px, up is negative) and its opacity are read. Without keyframes there is no animation
// and so no samples.
async function swapping(page, testId) {
  return page.getByTestId(testId).evaluate((element) => {
    const animations = element.getAnimations();
    const place = () => element.offsetParent.getBoundingClientRect().top + element.offsetParent.clientTop + element.offsetTop;
    const samples = [];
    let duration = null;
    if (animations.length === 1) {
      const [animation] = animations;
      duration = animation.effect.getComputedTiming().duration;
      animation.pause();
      for (const time of [0, duration / 2, duration]) {
        animation.currentTime = time;
        samples.push([element.getBoundingClientRect().top - place(), Number(getComputedStyle(element).opacity)]);
      }
    }
    return { text: element.textContent, phase: element.dataset.phase, animations: animations.length, duration, samples };
  });
}

// The motion goes from `from` to `to` ([offset px, opacity]), through a point between the two.
function assertSwap(seen, { text, phase, duration, from, to }) {
  const where = JSON.stringify(seen);
  assert.deepEqual([seen.text, seen.phase, seen.animations, seen.duration], [text, phase, 1, duration], where);
  const [start, middle, end] = seen.samples;
  for (const [sample, expected] of [[start, from], [end, to]]) {
    assert.ok(Math.abs(sample[0] - expected[0]) <= 1 && Math.abs(sample[1] - expected[1]) <= 0.02, where);
  }
  for (const axis of [0, 1]) {
    const [low, high] = [Math.min(from[axis], to[axis]), Math.max(from[axis], to[axis])];
    assert.ok(middle[axis] > low && middle[axis] < high, where);
  }
}

// Up 10 px while fading out, holding there until the swap; then in from 10 px below.
const LEAVE = { from: [0, 1], to: [-10, 0] };
const ENTER = { from: [10, 0], to: [0, 1] };

test("splash counts for five seconds and leads to the memory check and the key choice", async () => {
  const { page, context, pageErrors, consoleLines } = await openPage(origin);
  await page.getByText("Welcome to Quorvelane", { exact: true }).waitFor();
  assert.equal(await page.getByTestId("splash-label").textContent(), "Initializing");
  assert.equal(await page.getByTestId("splash-count").textContent(), "0%");
  // The product mark at its full 288 px, and the whole screen inside the 800 x 600 window, once
  // the motions of its entry have ended.
  const boxes = await page.evaluate(() => {
    for (const animation of document.getAnimations())
      if (animation.effect.getComputedTiming().iterations !== Infinity) animation.finish();
    return [".splash-logo", ".splash-title", ".splash-line", ".splash-track", ".splash-status"].map((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return { selector, left: box.left, top: box.top, right: box.right, bottom: box.bottom, width: box.width, height: box.height };
    });
  });
  assert.deepEqual([boxes[0].width, boxes[0].height], [288, 288]);
  for (const box of boxes) assert.ok(box.left >= 0 && box.top >= 0 && box.right <= 800 && box.bottom <= 600, JSON.stringify(box));
  // On a change the old label leaves upwards while fading, then the new one enters from below.
  await holdMotion(page);
  await page.clock.runFor(1000);
  assert.equal(await page.getByTestId("splash-count").textContent(), "20%");
  assertSwap(await swapping(page, "splash-label"), { text: "Initializing", phase: "leaving", duration: 200, ...LEAVE });
  const leaving = await page.getByTestId("splash-label").elementHandle();
  await page.clock.runFor(200);
  assertSwap(await swapping(page, "splash-label"), { text: "Connecting to network", phase: "entering", duration: 250, ...ENTER });
  assert.equal(await leaving.evaluate((element) => element.isConnected), false, "the old label's element is gone");
  await moveOn(page);
  await page.clock.runFor(3000);
  assert.equal(await page.getByTestId("splash-label").textContent(), "Almost ready");
  await page.waitForTimeout(1600);
  await shot(page, "01-splash");
  assert.deepEqual(await invokes(page), [], "the splash calls nothing");
  await page.clock.runFor(1000);
  await page.waitForURL(/\/pre_start$/);
  await settle(page);
  const [check] = await invokes(page, "memory_check");
  assert.equal(check.text, '{"cmd":"memory_check","args":{}}');
  await release(page, "memory_check", { ok: true });
  await page.getByText("I HAVE", { exact: true }).waitFor();
  await page.waitForTimeout(600);
  await shot(page, "02-key-choice");
  assert.deepEqual(pageErrors, []);
  assert.ok(!consoleLines.some((line) => /Content Security Policy/i.test(line)), consoleLines.join("\n"));
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("too little memory, or a failed check, ends the road with the low-memory text", async () => {
  for (const reply of [{ ok: false }, { err: "no memory query" }]) {
    const { page, context, consoleLines } = await openPage(origin, { path: "/pre_start", replies: { memory_check: reply } });
    await page.getByText("You Dont' have Enough Memory For Join To Quorvelane!", { exact: true }).waitFor();
    assert.equal(await page.getByText("I HAVE", { exact: true }).count(), 0);
    if (reply.err) assert.ok(consoleLines.some((line) => line.includes("no memory query")));
    await assertArgumentKinds(page, assert);
  await context.close();
  }
});

test("key entry checks the phrase as typed and hands it to the starter in memory only", async () => {
  const { page, context, consoleLines, pageErrors } = await openPage(origin, {
    path: "/pre_start",
    replies: { memory_check: { ok: true }, check_key: { ok: { key: false, status: "The private key you entered is incorrect!" } } },
  });
  await page.getByText("I HAVE", { exact: true }).click();
  await page.waitForURL(/\/key_check$/);
  await page.getByText("Enter Your Private Key", { exact: true }).waitFor();
  assert.equal(await page.locator(".word-cell").count(), 24);

  // Empty field: check_key still runs with an empty pkey and its text shows.
  await page.getByText("Continue", { exact: true }).click();
  await page.getByText("The private key you entered is incorrect!", { exact: true }).waitFor();
  await page.mouse.click(5, 5);
  assert.equal(await page.getByTestId("error-dialog").count(), 0);

  // Ctrl+V does nothing; the paste button replaces the field.
  await setClipboard(page, { text: "pasted words" });
  await page.locator("textarea").focus();
  await page.keyboard.type("F typed");
  assert.equal(await page.locator("textarea").inputValue(), "F typed", "a capital F types");
  await page.getByText("Paste Private Key", { exact: true }).click();
  await settle(page);
  assert.equal(await page.locator("textarea").inputValue(), "pasted words");
  await setClipboard(page, { text: null });
  await page.getByText("Paste Private Key", { exact: true }).click();
  await page.getByText("No text found in clipboard", { exact: true }).waitFor();
  await page.locator("textarea").fill("x");
  assert.equal(await page.getByTestId("error-dialog").count(), 0, "typing closes the dialog");
  await setClipboard(page, { error: "clipboard locked" });
  await page.getByText("Paste Private Key", { exact: true }).click();
  await page.getByText("Failed to paste from clipboard: clipboard locked", { exact: true }).waitFor();
  await page.mouse.click(5, 5);

  // A rejected check clears the busy state and shows its text.
  await setReply(page, "check_key", { err: "bridge down" });
  await page.locator("textarea").fill(PHRASE);
  const cells = await page.locator(".word-cell").allTextContents();
  assert.deepEqual(cells.slice(0, 4), ["abandon", "...", "ability\nable", "about"]);
  assert.equal(cells.length, 24);
  await page.getByText("Continue", { exact: true }).click();
  await page.getByText("bridge down", { exact: true }).waitFor();
  assert.equal(await page.locator(".primary-button").isDisabled(), false);
  await page.mouse.click(5, 5);
  await shot(page, "03-key-entry");

  await setReply(page, "check_key", { ok: { key: true, status: "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY" } });
  await page.getByText("Continue", { exact: true }).click();
  await page.waitForURL(/\/starter$/);
  await page.getByText("Start as Validator", { exact: true }).waitFor();
  await page.waitForTimeout(1300);
  await shot(page, "04-starter");
  const checks = await invokes(page, "check_key");
  assert.equal(checks.at(-1).args.pkey, PHRASE, "the phrase goes exactly as typed");
  assert.equal(checks[0].args.pkey, "");
  await settle(page);
  assert.deepEqual(await listens(page), STARTER_LISTENS);

  await emit(page, "status", "before start");
  await page.getByText("START", { exact: true }).click();
  await page.getByTestId("status-box").waitFor();
  assert.equal(await page.getByTestId("status-box").textContent(), "Initializing...");
  const [download] = await invokes(page, "mongodb_download");
  assert.deepEqual(download.args, {});
  await settle(page);
  assert.deepEqual((await listens(page)).slice(STARTER_LISTENS.length), ["turn", "patience"]);
  await page.locator(".progress-spinner").waitFor();
  await shot(page, "04-progress-view");

  await emit(page, "DlPercent", 42.6);
  await page.getByTestId("download-card").waitFor();
  assert.match(await page.getByTestId("download-card").textContent(), /Downloading MongoDB\.\.\.43%/);
  // The caption rotates like the splash's label changes: out upwards, then in from below.
  await page.evaluate(() => {
    Math.random = () => 0;
  });
  await holdMotion(page);
  await page.clock.runFor(12000);
  assertSwap(await swapping(page, "download-caption"), { text: "Downloading MongoDB...", phase: "leaving", duration: 300, ...LEAVE });
  const leaving = await page.getByTestId("download-caption").elementHandle();
  await page.clock.runFor(300);
  assertSwap(await swapping(page, "download-caption"), {
    text: "Powering Quorvelane with scalable document storage...",
    phase: "entering",
    duration: 400,
    ...ENTER,
  });
  assert.equal(await leaving.evaluate((element) => element.isConnected), false, "the old caption's element is gone");
  await moveOn(page);
  await emit(page, "DlPercent", null);
  await page.getByTestId("status-box").waitFor();
  assert.deepEqual(await invokes(page, "start"), []);
  await emit(page, "mongodb", "installed");
  await settle(page);
  const [start] = await invokes(page, "start");
  assert.deepEqual(start.args, { private: PHRASE, public: "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY" });
  await emit(page, "relay", "12D3KooWRelay");
  await emit(page, "peerid", "12D3KooWSelf");
  await emit(page, "status", "Connecting to relay");
  await page.getByText("Connected to: 12D3KooWRelay", { exact: true }).waitFor();
  assert.equal(await page.getByTestId("status-box").textContent(), "Connecting to relay");

  await setReply(page, "sum_quorvins", "hold");
  await emit(page, "turn", "false");
  await page.getByTestId("dashboard").waitFor();
  await page.getByTestId("turn-no").waitFor();
  assert.equal(await page.getByTestId("patience-badge").textContent(), "Waiting For Your Turn");
  assert.equal(await page.getByTestId("peer-id").textContent(), "12D3KooWSelf");
  await settle(page);
  const [balance] = await invokes(page, "sum_quorvins");
  assert.deepEqual(balance.args, { wallet: "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY" });
  const dashboardListens = (await listens(page)).slice(STARTER_LISTENS.length + 2);
  const inOrder = (names) => {
    const positions = names.map((name) => dashboardListens.indexOf(name, 0));
    return positions.every((position, index) => position >= 0 && (index === 0 || position > positions[index - 1]));
  };
  assert.ok(inOrder(["mempool", "block", "turn", "patience"]), dashboardListens.join());
  assert.ok(dashboardListens.includes("balance"));
  assert.deepEqual(dashboardListens.filter((name) => ["status", "counter", "leader"].includes(name)), ["status", "counter", "leader"]);
  assert.equal(dashboardListens.filter((name) => name === "error").length, 2, "dashboard and message strip");
  const order = (await calls(page)).map((call) => (call.cmd === "plugin:event|listen" ? `listen:${call.args.event}` : `invoke:${call.cmd}`));
  assert.ok(order.indexOf("listen:balance") < order.indexOf("invoke:sum_quorvins"), "the header listens before it asks");
  await release(page, "sum_quorvins", { ok: "50.000000000000" });
  await page.getByTestId("balance").waitFor();
  assert.equal(await page.getByTestId("balance").textContent(), "50.000000000000");
  await shot(page, "05-dashboard");
  assert.ok(!(await listens(page)).includes("single-instance"));

  await noSecretsLeft(page, consoleLines, PHRASE);
  assert.deepEqual(pageErrors, []);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("key generation makes one pair, copies it, and hands it to start", async () => {
  const phrase = Array.from({ length: 24 }, (_, i) => `word${i + 1}`).join(" ");
  const { page, context, consoleLines } = await openPage(origin, {
    path: "/pre_start",
    replies: { memory_check: { ok: true }, generate_keys: { err: "no entropy" } },
  });
  await page.getByText("GENERATE", { exact: true }).click();
  await page.waitForURL(/\/generate_keys$/);
  await page.getByText("Generate Keys", { exact: true }).click();
  await page.getByText("no entropy", { exact: true }).waitFor();
  await page.mouse.click(5, 5);
  await setReply(page, "generate_keys", { ok: { private: phrase, public: "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty" } });
  await page.getByText("Generate Keys", { exact: true }).click();
  await page.getByTestId("address").waitFor();
  assert.equal(await page.locator(".word-cell").count(), 24);
  assert.equal(await page.getByRole("button", { name: "Generate Keys" }).isDisabled(), true, "one pair per visit");
  await page.getByText("Copy Private Key", { exact: true }).click();
  await page.getByText("Copy Public Key", { exact: true }).click();
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__double.written), [phrase, "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty"]);
  await page.evaluate(() => (window.__double.failWrites = true));
  await page.getByText("Copy Public Key", { exact: true }).click();
  await page.getByText("Failed to copy to clipboard: denied", { exact: true }).waitFor();
  await page.mouse.click(5, 5);
  await page.waitForTimeout(500);
  await shot(page, "06-generate");

  // Back to the key choice and forward again: a new visit starts empty.
  await page.getByRole("link", { name: "Back" }).click();
  await page.waitForURL(/\/pre_start$/);
  assert.equal((await invokes(page, "memory_check")).length, 2, "going back checks the memory again");
  await page.getByText("GENERATE", { exact: true }).click();
  assert.equal(await page.getByTestId("address").count(), 0);
  await page.getByText("Generate Keys", { exact: true }).click();
  await page.getByText("Continue", { exact: true }).click();
  await page.waitForURL(/\/starter$/);
  await page.getByText("START", { exact: true }).click();
  await settle(page);
  await emit(page, "mongodb", "installed");
  await settle(page);
  const [start] = await invokes(page, "start");
  assert.deepEqual(start.args, { private: phrase, public: "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty" });
  await noSecretsLeft(page, consoleLines, phrase);
  await assertArgumentKinds(page, assert);
  await context.close();
});

// The seed phrase's words: the BIP-39 English list that the back end draws them from.
const WORD_LIST = new URL("../../../src/chain/data/bip39_english.txt", import.meta.url);
// WebKitGTK sets text a little wider than headless Chromium, so a cell here must hold the widest
// word with this much room to spare.
const CELL_SPARE = 1.15;

test("the widest words of the list show whole in the word grid of both key screens", async () => {
  const list = (await readFile(WORD_LIST, "utf8")).trim().split("\n");
  assert.equal(list.length, 2048);
  // Every word measured in a cell of the page's own grid, the widest 24 kept, widest first.
  const measuring = await openPage(origin, { path: "/key_check" });
  await measuring.page.locator(".word-cell").first().waitFor();
  const widest = await measuring.page.evaluate((words) => {
    const probe = document.querySelector(".word-cell").cloneNode(false);
    probe.style.cssText = "position: absolute; visibility: hidden; width: max-content; padding: 0; border: 0; animation: none";
    document.querySelector(".word-grid").append(probe);
    const widths = words.map((word) => {
      probe.textContent = word;
      return { word, width: probe.getBoundingClientRect().width };
    });
    probe.remove();
    return widths.sort((a, b) => b.width - a.width).slice(0, 24);
  }, list);
  await measuring.context.close();
  const phrase = widest.map(({ word }) => word).join(" ");
  const address = "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty";

  const screens = [
    ["/key_check", (page) => page.locator("textarea").fill(phrase)],
    ["/generate_keys", (page) => page.getByText("Generate Keys", { exact: true }).click()],
  ];
  for (const [path, enter] of screens) {
    const { page, context } = await openPage(origin, { path, replies: { generate_keys: { ok: { private: phrase, public: address } } } });
    await page.locator(".entry-card").waitFor();
    await enter(page);
    await page.getByText("Continue", { exact: true }).waitFor();
    const seen = await page.evaluate(() => {
      for (const animation of document.getAnimations()) animation.finish();
      const box = (element) => element.getBoundingClientRect().toJSON();
      return {
        card: box(document.querySelector(".entry-card")),
        button: box(document.querySelector(".primary-button")),
        cells: [...document.querySelectorAll(".word-cell")].map((cell) => {
          const style = getComputedStyle(cell);
          const text = document.createRange();
          text.selectNodeContents(cell);
          return {
            word: cell.textContent,
            box: box(cell),
            scroll: cell.scrollWidth,
            client: cell.clientWidth,
            room: cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
            text: text.getBoundingClientRect().width,
            look: [style.fontSize, style.color, style.whiteSpace],
          };
        }),
      };
    });
    const where = `${path}: ${JSON.stringify(seen.cells[0])}`;
    assert.deepEqual(seen.cells.map(({ word }) => word), phrase.split(" "), path);
    for (const cell of seen.cells) {
      assert.ok(cell.scroll <= cell.client, `${path}: ${cell.word} overflows its cell`);
      assert.ok(cell.text * CELL_SPARE <= cell.room, `${path}: ${cell.word} is ${cell.text} px in ${cell.room} px`);
      assert.deepEqual(cell.look, ["16px", "rgb(209, 213, 219)", "pre"], path);
    }
    // Four cells to a row, in a card at most 28 rem wide; the card and "Continue" in the window.
    assert.deepEqual(seen.cells.map(({ box }) => box.top === seen.cells[0].box.top).slice(0, 5), [true, true, true, true, false], where);
    assert.ok(seen.card.width <= 28 * 16, where);
    for (const box of [seen.card, seen.button]) {
      assert.ok(box.left >= 0 && box.top >= 0 && box.right <= 800 && box.bottom <= 600, `${path}: ${JSON.stringify(box)}`);
    }
    await shot(page, `07-widest-words${path.replace("/", "-")}`);
    await context.close();
  }
});

// Where the back button stands, once its motion is over, with the screen's content scrolled as far
// down as it goes, and what the page finds at its centre.
async function backButton(page) {
  return page.evaluate(() => {
    for (const animation of document.getAnimations()) animation.finish();
    for (const element of document.querySelectorAll(".entry-frame, .entry-frame *")) element.scrollTop = element.scrollHeight;
    const button = document.querySelector(".back-button");
    const box = button.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { box: [box.left, box.top, box.width, box.height].map(Math.round), onTop: button.contains(hit) };
  });
}

test("the back button stands in the window's top-left corner in every state of both key screens", async () => {
  const phrase = Array(24).fill("mushroom").join(" ");
  const address = "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty";
  const states = [
    ["/key_check", "empty", async () => {}],
    ["/key_check", "with 24 words", (page) => page.locator("textarea").fill(phrase)],
    ["/generate_keys", "before the keys", async () => {}],
    ["/generate_keys", "with the keys", async (page) => {
      await page.getByText("Generate Keys", { exact: true }).click();
      await page.getByTestId("address").waitFor();
    }],
  ];
  for (const [path, state, enter] of states) {
    const { page, context } = await openPage(origin, {
      path,
      replies: { memory_check: { ok: true }, generate_keys: { ok: { private: phrase, public: address } } },
    });
    await page.locator(".entry-card").waitFor();
    await enter(page);
    await settle(page);
    assert.deepEqual(await backButton(page), { box: [16, 16, 40, 40], onTop: true }, `${path} ${state}`);
    await page.mouse.click(36, 36);
    await page.waitForURL(/\/pre_start$/);
    await context.close();
  }
});

test("an installer failure shows in the dialog and the progress view", async () => {
  const { page, context } = await openPage(origin, { path: "/starter" });
  await page.getByText("START", { exact: true }).click();
  await settle(page);
  await emit(page, "mongodb", "Failed to download MongoDB: <b>timeout</b>");
  await page.getByTestId("error-box").waitFor();
  assert.equal(await page.getByTestId("error-box").textContent(), "Failed to download MongoDB: <b>timeout</b>");
  assert.equal(await page.locator(".error-box b").count(), 0, "node texts are not markup");
  assert.equal(await page.getByTestId("error-dialog").count(), 1);
  assert.equal(await page.getByTestId("status-box").count(), 0);
  await page.mouse.click(5, 5);
  await page.getByTestId("status-box").waitFor();
  assert.deepEqual(await invokes(page, "start"), []);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("every route document opens its screen in place", async () => {
  const cases = [
    ["/", "Welcome to Quorvelane"],
    ["/index.html", "Welcome to Quorvelane"],
    ["/key_check", "Enter Your Private Key"],
    ["/key_check.html", "Enter Your Private Key"],
    ["/generate_keys/", "Generate Your Keys"],
    ["/starter.html?x=1", "Start as Validator"],
    ["/no/such/page", "This page could not be found."],
  ];
  for (const [path, heading] of cases) {
    const { page, context } = await openPage(origin, { path });
    await page.getByText(heading, { exact: true }).first().waitFor();
    await assertArgumentKinds(page, assert);
  await context.close();
  }
});

test("the key filter and the suppressed context menu", async () => {
  const { page, context } = await openPage(origin, { path: "/key_check" });
  await page.getByText("Enter Your Private Key", { exact: true }).waitFor();
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener("keydown", (event) => window.__keys.push([event.key, event.defaultPrevented]));
    window.__menus = [];
    window.addEventListener("contextmenu", (event) => window.__menus.push(event.defaultPrevented));
  });
  await page.locator("textarea").focus();
  for (const key of ["F5", "Control+r", "Alt+ArrowLeft", "Control+v", "F12", "F", "a"]) await page.keyboard.press(key);
  const prevented = Object.fromEntries((await page.evaluate(() => window.__keys)).map(([key, value]) => [key, value]));
  assert.deepEqual(prevented, { F5: true, Control: true, r: true, Alt: true, ArrowLeft: true, v: true, F12: true, F: false, a: false });
  assert.equal(await page.locator("textarea").inputValue(), "Fa");
  await page.mouse.click(400, 100, { button: "right" });
  assert.deepEqual(await page.evaluate(() => window.__menus), [true]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).userSelect), "none");
  await assertArgumentKinds(page, assert);
  await context.close();

  const notFound = await openPage(origin, { path: "/404.html" });
  await notFound.page.getByText("This page could not be found.", { exact: true }).waitFor();
  assert.equal(await notFound.page.title(), "404: This page could not be found.");
  await notFound.page.evaluate(() => {
    window.__menus = [];
    window.addEventListener("contextmenu", (event) => window.__menus.push(event.defaultPrevented));
  });
  await notFound.page.mouse.click(400, 300, { button: "right" });
  assert.deepEqual(await notFound.page.evaluate(() => window.__menus), [false]);
  await notFound.context.close();
});
