// The dashboard against the bridge double: its reactions to the node's events, the transaction
// form, the blocks and mempool views with the details dialog, and the updates view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { SHOTS, assertArgumentKinds, calls, closeBrowser, colourShare, emit, invokes, launchBrowser, listens, openPage, release, setClipboard, setReply, settle, shot, startServer } from "./harness.js";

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

const OWN = "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty";
const OTHER = "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY";
const PHRASE = Array.from({ length: 24 }, (_, i) => `word${i + 1}`).join(" ");
const NOW = Date.UTC(2024, 0, 5, 12, 0, 0);

async function toDashboard(replies = {}) {
  const opened = await openPage(origin, {
    path: "/generate_keys",
    time: NOW,
    replies: { generate_keys: { ok: { private: PHRASE, public: OWN } }, sum_quorvins: { ok: "10" }, ...replies },
  });
  const { page } = opened;
  await page.getByText("Generate Keys", { exact: true }).click();
  await page.getByText("Continue", { exact: true }).click();
  await page.getByRole("button", { name: "START" }).click();
  await settle(page);
  await emit(page, "mongodb", "installed");
  await emit(page, "peerid", "12D3KooWSelf");
  await emit(page, "turn", "true");
  await page.getByTestId("dashboard").waitFor();
  await settle(page);
  return opened;
}

const text = (page, id) => page.getByTestId(id).textContent();

function trx(n, date = "2024-01-05 11:58:00 UTC") {
  return {
    hash: `${n}`.padStart(64, "c"),
    data: { from: OWN, to: OTHER, value: `${n}.000000000000`, fee: "0.010000000000", salt: n },
    sign: { signatgure: "ab".repeat(64), key: OWN },
    date,
  };
}

function block(number, transactions = []) {
  return {
    header: {
      number,
      hash: `${number}`.padStart(64, "a"),
      previous: `${number - 1}`.padStart(64, "a"),
      validator: OWN,
      relay: OTHER,
      merkel: "m".repeat(64),
      signature: { signatgure: "cd".repeat(64), key: OWN },
      date: number === 9 ? "2024-01-05 11:58:00 UTC" : "",
    },
    body: {
      coinbase: {
        hash: "h".repeat(64),
        merkel: "k".repeat(64),
        size: 3,
        data: {
          reward: { ...trx(50), data: { ...trx(50).data, value: "50.000000000000" } },
          fees: "0.020000000000",
          relay_wallet: OTHER,
          relay_fee: { ...trx(1), data: { ...trx(1).data, value: "0.010000000000" } },
          validator_fee: { ...trx(2), data: { ...trx(2).data, value: "0.010000000000" } },
        },
      },
      transactions,
    },
  };
}

test("the dashboard follows balance, mempool, block, turn, leader, counter, status and error", async () => {
  const { page, context, pageErrors } = await toDashboard();
  assert.equal(await text(page, "leader-line"), "Leader: You");
  await page.getByTestId("turn-yes").waitFor();
  assert.equal(await page.getByTestId("patience-badge").count(), 0);
  await page.getByTestId("balance").waitFor();
  assert.equal(await text(page, "balance"), "10");

  await emit(page, "balance", "123.450000000000");
  assert.equal(await text(page, "balance"), "123.450000000000");

  assert.equal(await text(page, "mempool-badge"), "0");
  assert.equal(await page.getByTestId("mempool-badge").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(30, 50, 57)");
  await emit(page, "mempool", [trx(1)]);
  assert.equal(await text(page, "mempool-badge"), "1");
  assert.equal(await page.getByTestId("mempool-badge").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(255, 95, 95)");

  await emit(page, "block", "57");
  assert.equal(await text(page, "blocks-badge"), "57");

  await emit(page, "leader", "12D3KooWLeader");
  assert.equal(await text(page, "leader-line"), "Leader: You");
  await emit(page, "turn", "false");
  assert.equal(await text(page, "leader-line"), "Leader: 12D3KooWLeader");
  await page.getByTestId("turn-no").waitFor();
  assert.equal(await text(page, "patience-badge"), "Waiting For Your Turn");
  await emit(page, "patience", "3");
  assert.equal(await text(page, "patience-badge"), "Waiting For Your Turn");

  assert.equal(await text(page, "strip-message"), "No messages available");
  await emit(page, "counter", 61);
  await emit(page, "status", "Leader time start");
  assert.equal(await text(page, "countdown"), "Time remaining: 61s");
  assert.equal(await text(page, "strip-message"), "Leader time start");
  await page.clock.runFor(3000);
  assert.equal(await text(page, "countdown"), "Time remaining: 58s");
  await emit(page, "status", "Leader time start");
  await page.clock.runFor(2000);
  assert.equal(await text(page, "countdown"), "Time remaining: 56s", "a second start leaves one ticker");
  await shot(page, "07-countdown");
  await emit(page, "status", "Block Received");
  assert.equal(await text(page, "strip-message"), "No messages available");
  assert.equal(await page.getByTestId("countdown").count(), 0);
  await emit(page, "counter", 1);
  await emit(page, "status", "Leader time start");
  await page.clock.runFor(3000);
  assert.equal(await text(page, "countdown"), "Leader time over");

  const hostile = '<img src=x onerror="window.__owned=1">Databse Connection has failed. check mongoDB server';
  await emit(page, "error", hostile);
  await page.getByTestId("error-panel").waitFor();
  assert.equal(await page.locator(".error-panel-text").textContent(), hostile);
  assert.equal(await page.locator("img").count(), 0, "node texts are never markup");
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await text(page, "strip-message"), hostile);
  assert.equal(await page.getByTestId("countdown").count(), 0);
  assert.equal(await page.getByTestId("error-dialog").count(), 1);
  await shot(page, "08-error");
  await page.mouse.click(5, 300);
  assert.equal(await page.getByTestId("error-dialog").count(), 0);
  await emit(page, "status", "back again");
  assert.equal(await text(page, "strip-message"), "back again");
  await page.getByTestId("error-panel").waitFor();

  await page.getByRole("button", { name: "Close Application" }).click();
  await settle(page);
  assert.equal((await invokes(page, "exit")).length, 1, "no question asked");
  assert.deepEqual(pageErrors, []);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("exit asks first, and copying marks the line for two seconds", async () => {
  const { page, context } = await toDashboard();
  await page.getByRole("button", { name: "Exit" }).click();
  await page.getByText("Are you sure you want to exit? This action cannot be undone.", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await invokes(page, "exit")).length, 0);
  await page.getByTestId("wallet").click();
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__double.written), [OWN]);
  await page.getByTestId("wallet").hover();
  assert.equal(await page.locator(".dash-line .tooltip").nth(1).textContent(), "Copied!");
  await page.clock.runFor(2100);
  assert.equal(await page.locator(".dash-line .tooltip").nth(1).textContent(), "Copy Wallet");
  await page.getByRole("button", { name: "Exit" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Exit" }).click();
  await settle(page);
  assert.equal((await invokes(page, "exit")).length, 1);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("each copy line shows one tooltip of the page's own, inside the window, that reads Copied! for two seconds", async () => {
  const { page, context } = await toDashboard();
  assert.equal(await page.getByTestId("dashboard").locator("[title]").count(), 0, "no line asks the web view for a tooltip of its own");
  const lines = [
    ["peer-id", "Copy PeerID", "12D3KooWSelf"],
    ["wallet", "Copy Wallet", OWN],
  ];
  for (const [testId, hint, value] of lines) {
    await page.getByTestId(testId).hover();
    // The tooltip stands at the line's copy icon, wholly in the 800 x 600 window, drawn above
    // whatever lies under it in its own grey.
    const look = async () => {
      const tooltips = page.getByRole("tooltip");
      assert.equal(await tooltips.count(), 1, `${testId}: one tooltip under the pointer`);
      const tooltip = tooltips.first();
      const box = await tooltip.boundingBox();
      const icon = await page.getByTestId(testId).locator("xpath=following-sibling::*[contains(@class, 'copy-icon')]").boundingBox();
      const where = `${testId}: tooltip ${JSON.stringify(box)}, icon ${JSON.stringify(icon)}`;
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 800 && box.y + box.height <= 600, where);
      assert.ok(box.y >= icon.y + icon.height && box.y <= icon.y + icon.height + 8, where);
      assert.ok(Math.abs(box.x + box.width / 2 - (icon.x + icon.width / 2)) <= 1, where);
      assert.ok((await colourShare(page, box, [0x37, 0x41, 0x51])) > 0.5, `${where}: not drawn on top`);
      return tooltip.textContent();
    };
    assert.equal(await look(), hint);
    await page.getByTestId(testId).click();
    await settle(page);
    assert.deepEqual((await page.evaluate(() => window.__double.written)).slice(-1), [value]);
    assert.equal(await look(), "Copied!");
    await page.clock.runFor(1900);
    assert.equal(await look(), "Copied!");
    await page.clock.runFor(200);
    assert.equal(await look(), hint);
    await page.mouse.move(400, 300);
    assert.equal(await page.getByRole("tooltip").count(), 0, "no tooltip once the pointer leaves");
  }
  await context.close();
});

test("a transaction is checked, confirmed, sent and its double-encoded reply shown", async () => {
  const { page, context } = await toDashboard({ send_transaction: "hold" });
  await page.getByTestId("tile-Transaction").click();
  await page.getByText("Make Transaction", { exact: true }).waitFor();
  await settle(page);
  const balanceReads = await invokes(page, "sum_quorvins");
  assert.equal(balanceReads.length, 2, "the form reads the balance once when it opens");
  assert.deepEqual(balanceReads[1].args, { wallet: OWN });

  const value = page.locator("#trx-value");
  const to = page.locator("#trx-to");
  const alert = () => page.getByTestId("result-alert").textContent();
  const send = () => page.getByRole("button", { name: "Send", exact: true }).click();

  await send();
  assert.equal(await alert(), "Wallet address is required! Please enter wallet address to proceed.");
  await to.fill(OWN);
  assert.equal(await page.getByTestId("result-alert").count(), 0, "typing clears the result");
  await send();
  assert.equal(await alert(), "Wallet address must be different from yours!");
  await to.fill(OTHER);
  await send();
  assert.equal(await alert(), "Value is incorrect.");
  for (const bad of ["-5", "1e3", "0.0", "0.0000000000001"]) {
    await value.fill(bad);
    await send();
    assert.equal(await alert(), "Value is incorrect.", bad);
  }
  await value.fill("-5");
  assert.equal(await text(page, "fee-line"), "Fee (1%): 0 QUORVINs", "no negative fee");
  await value.fill("01");
  await send();
  assert.equal(await alert(), "Invalid value format. If starting with 0, it must be followed by a decimal point.");
  await value.fill("0.1234567890126");
  assert.equal(await value.inputValue(), "0.123456789013");
  await value.fill("150");
  assert.equal(await text(page, "fee-line"), "Fee (1%): 1.5 QUORVINs");
  await send();
  assert.equal(await alert(), "Insufficient funds. Please check your balance including the 1% fee.");
  await value.fill("9.91");
  await send();
  assert.equal(await alert(), "Insufficient funds. Please check your balance including the 1% fee.");

  await setClipboard(page, { text: "9.9" });
  await page.getByRole("button", { name: "Paste value" }).click();
  await settle(page);
  assert.equal(await value.inputValue(), "9.9");
  assert.equal(await text(page, "fee-line"), "Fee (1%): 0.099 QUORVINs");
  await send();
  assert.equal(await page.getByTestId("result-alert").count(), 0, "the alert goes before the dialog opens");
  const dialog = page.getByRole("dialog", { name: "Confirm Transaction" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Amount: 9\.9 QUORVIN/);
  assert.match(await dialog.textContent(), /Fee \(1%\): 0\.099 QUORVIN/);
  // The full-length recipient is wider than its row and ends in an ellipsis on one line; the
  // icons of the three rows keep their 16 x 16 beside it.
  const rows = await dialog.locator(".confirm-row").evaluateAll((nodes) =>
    nodes.map((row) => {
      const { width, height } = row.querySelector("svg").getBoundingClientRect();
      const address = row.querySelector(".one-line");
      return {
        icon: [Math.round(width * 10) / 10, Math.round(height * 10) / 10],
        address: address && {
          text: address.textContent,
          cut: address.scrollWidth > address.clientWidth,
          height: address.getBoundingClientRect().height,
          lineHeight: parseFloat(getComputedStyle(address).lineHeight),
        },
      };
    }),
  );
  assert.equal(rows.length, 3);
  assert.deepEqual(rows.map((row) => row.icon), [[16, 16], [16, 16], [16, 16]], "the rows' icons");
  const { address } = rows[0];
  assert.equal(address.text, OTHER);
  assert.ok(address.cut, "the recipient fills its row");
  assert.ok(address.height <= address.lineHeight + 0.5, `the recipient is ${address.height} px high`);
  await shot(page, "09-confirm");
  await dialog.getByRole("button", { name: "Confirm" }).click();
  await settle(page);
  const [sent] = await invokes(page, "send_transaction");
  assert.deepEqual(sent.args, { privateKey: PHRASE, publicKey: OWN, to: OTHER, value: "9.9" });
  assert.ok(Object.values(sent.args).every((arg) => typeof arg === "string"));
  assert.equal(await page.getByTestId("result-area").locator(".sync-loader").count(), 1);

  await release(page, "send_transaction", { ok: JSON.stringify({ status: "success", description: "Transaction sent successfully" }) });
  await page.getByTestId("result-alert").waitFor();
  assert.equal(await alert(), "Transaction sent successfully");
  assert.match(await page.getByTestId("result-alert").getAttribute("class"), /alert-success/);
  assert.equal(await value.inputValue(), "9.9", "fields keep their contents");
  await shot(page, "10-sent");

  await send();
  await dialog.getByRole("button", { name: "Confirm" }).click();
  await settle(page);
  await release(page, "send_transaction", { ok: JSON.stringify({ status: "error", description: "<i>Invalid recipient address format</i>" }) });
  await page.getByTestId("result-alert").waitFor();
  assert.equal(await alert(), "<i>Invalid recipient address format</i>");
  assert.match(await page.getByTestId("result-alert").getAttribute("class"), /tint-red/);

  await send();
  await dialog.getByRole("button", { name: "Confirm" }).click();
  await settle(page);
  await release(page, "send_transaction", { err: "bridge gone" });
  await page.getByTestId("result-alert").waitFor();
  assert.equal(await alert(), "Failed to send transaction: bridge gone");
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("blocks page through latest_blocks with integer pages and open the details dialog", async () => {
  const { page, context } = await toDashboard({ latest_blocks: "hold" });
  await emit(page, "block", "9");
  await page.getByTestId("tile-Blocks").click();
  await settle(page);
  let requests = await invokes(page, "latest_blocks");
  assert.equal(requests.length, 1);
  assert.equal(requests[0].text, '{"cmd":"latest_blocks","args":{"page":1}}');
  await page.getByRole("progressbar").waitFor();
  await release(page, "latest_blocks", { ok: [block(9, [trx(1), { ...trx(2), hash: "" }]), block(8), block(7), block(6)] });
  await page.getByTestId("block-row").first().waitFor();
  assert.equal(await page.getByTestId("block-row").count(), 4);
  assert.equal(await text(page, "blocks-pill"), "9 Blocks");
  const first = await page.getByTestId("block-row").first().textContent();
  assert.match(first, /Number: 9/);
  assert.ok(first.includes(`Hash: ${"a".repeat(25)}...Transactions`), first);
  assert.match(first, /Transactions: 2/);
  assert.match(first, /Time: 2 minutes ago/);
  assert.match(await page.getByTestId("block-row").nth(1).textContent(), /Time: Invalid date/);
  assert.deepEqual(await page.locator(".page-control .page-item[aria-label^='page ']").allTextContents(), ["1", "2", "3"]);
  await shot(page, "11-blocks");

  await page.getByRole("button", { name: "Block details" }).first().click();
  const details = page.getByTestId("block-details");
  await details.waitFor();
  const shown = await details.textContent();
  for (const part of [
    "Block Details: #9",
    "signatgure:",
    "key:",
    "Block Reward50.000000000000 QUORVINs",
    "Transactions Fees0.020000000000 QUORVINs",
    "Relay Fee0.010000000000 QUORVINs",
    "Validator Fee0.010000000000 QUORVINs",
    "Transactions (2)",
    "Hash not available",
  ])
    assert.ok(shown.includes(part), part);
  assert.deepEqual(
    await details.locator(".field-grid").first().locator(".field-label").allTextContents(),
    ["number", "hash", "previous", "validator", "relay", "merkel", "signatgure:", "key:", "date"],
  );
  await shot(page, "12-details");
  await page.keyboard.press("Escape");
  assert.equal(await details.count(), 0);

  await page.getByRole("button", { name: "page 2" }).click();
  await settle(page);
  requests = await invokes(page, "latest_blocks");
  assert.equal(requests[1].text, '{"cmd":"latest_blocks","args":{"page":2}}');
  assert.ok(Number.isInteger(requests[1].args.page));
  await release(page, "latest_blocks", { ok: [block(5), block(4), block(3), block(2)] });
  await page.getByText("Number: 5").waitFor().catch(() => {});
  assert.match(await page.getByTestId("block-row").first().textContent(), /Number: 5/);
  assert.equal(await text(page, "blocks-pill"), "9 Blocks", "only page 1 sets the total");
  await page.getByRole("button", { name: "Block details" }).nth(0).click();
  await details.waitFor();
  assert.ok((await details.textContent()).includes("No transactions in this block."));
  await details.getByRole("button", { name: "Close" }).click();
  assert.equal(await details.count(), 0);

  await page.getByRole("button", { name: "Back" }).click();
  assert.equal(await text(page, "blocks-badge"), "0", "opening the view resets the badge");
  await page.getByTestId("tile-Blocks").click();
  await settle(page);
  await release(page, "latest_blocks", { ok: [] });
  await settle(page);
  assert.equal(await text(page, "blocks-pill"), "0 Blocks");
  assert.equal(await page.getByTestId("block-row").count(), 0);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("the mempool view pages the event's list and shows the empty panel", async () => {
  const { page, context } = await toDashboard();
  await page.getByTestId("tile-Mempool").click();
  await page.getByTestId("mempool-empty").waitFor();
  assert.match(await text(page, "mempool-empty"), /Mempool is Empty/);
  await emit(page, "mempool", [trx(1), trx(2), trx(3), trx(4)]);
  assert.equal(await page.getByTestId("mempool-row").count(), 4);
  assert.equal(await page.locator(".page-control").count(), 0, "four fit on one page");
  await emit(page, "mempool", [trx(1, ""), trx(2), trx(3), trx(4), trx(5)]);
  assert.equal(await text(page, "mempool-pill"), "5 Transactions");
  const row = await page.getByTestId("mempool-row").first().textContent();
  assert.match(row, /Hash: cccccccccc\.\.\./);
  assert.match(row, /From: 5FHneW46xG\.\.\./);
  assert.match(row, /Age: Invalid date/);
  assert.match(row, /Value: 1\.000000000000 QUORVIN/);
  await shot(page, "13-mempool");
  await page.getByRole("button", { name: "page 2" }).click();
  assert.equal(await page.getByTestId("mempool-row").count(), 1);
  assert.match(await page.getByTestId("mempool-row").first().textContent(), /Age: 2 minutes ago/);
  await emit(page, "mempool", [trx(1)]);
  assert.equal(await page.getByTestId("mempool-row").count(), 0, "the page keeps its number");
  assert.equal(await page.getByTestId("mempool-empty").count(), 0);
  await assertArgumentKinds(page, assert);
  await context.close();
});

test("the updates view says up to date only after available false", async () => {
  const { page, context } = await toDashboard({ check_for_updates: "hold" });
  const open = async () => {
    const before = (await listens(page)).length;
    await page.getByTestId("tile-Update").click();
    await settle(page);
    const added = (await listens(page)).slice(before);
    assert.deepEqual(added, ["available", "progress", "status"]);
    const order = (await calls(page)).map((call) => call.cmd);
    assert.equal(order.at(-1), "check_for_updates", "the view listens before it asks");
  };
  await open();
  assert.equal((await invokes(page, "check_for_updates")).length, 1);
  assert.deepEqual((await invokes(page, "check_for_updates"))[0].args, {});
  await page.getByRole("progressbar").waitFor();
  await emit(page, "available", false);
  await page.getByText("Your App is Up to Date", { exact: true }).waitFor();
  await emit(page, "status", "No updates available");
  assert.equal(await page.getByText("Your App is Up to Date", { exact: true }).count(), 1);
  await shot(page, "14-up-to-date");

  await page.getByRole("button", { name: "Back" }).click();
  await open();
  await emit(page, "status", "Update check failed: error sending request");
  assert.equal(await text(page, "updates-caption"), "Update check failed: error sending request");
  assert.equal(await page.getByText("Your App is Up to Date", { exact: true }).count(), 0);

  await page.getByRole("button", { name: "Back" }).click();
  await open();
  await emit(page, "available", true);
  await emit(page, "progress", 40);
  assert.equal(await page.getByRole("progressbar").count(), 1, "the spinner stays while downloading");
  await emit(page, "status", "Download finished");
  assert.equal(await text(page, "updates-caption"), "Download finished");
  assert.equal(await page.locator(".updates-panel .bar-fill").evaluate((e) => e.style.width), "40%");
  await emit(page, "status", "Update installed");
  assert.equal(await text(page, "updates-caption"), "Update installed");

  await page.getByRole("button", { name: "Back" }).click();
  await open();
  await release(page, "check_for_updates", { err: "Failed to check for updates: no route" });
  await release(page, "check_for_updates", { err: "ignored" });
  await release(page, "check_for_updates", { err: "ignored" });
  await release(page, "check_for_updates", { err: "Failed to check for updates: no route" });
  await settle(page);
  assert.equal(await text(page, "updates-caption"), "Failed to check for updates: no route");
  assert.equal((await invokes(page, "check_for_updates")).length, 4, "each opening runs a check");
  await assertArgumentKinds(page, assert);
  await context.close();
});
