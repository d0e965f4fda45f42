// Injected by the test build into the page of the first start in update_road_test.sh, with the
// running version offered: calls check_for_updates through the real bridge and reports its events
// and reply; then goes the user's road (generate keys, START) to the dashboard, which the node's
// first "turn" opens (handed to the page by the test hook, as no network runs here), opens the
// Updates view and reports what it shows once its check is over; then, when a second start
// arrives, ends through `exit`.
(async () => {
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const shell = window.__QUORVELANE__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (what, find, seconds = 60) => {
    for (let i = 0; i < seconds * 10; ++i) {
      const found = find();
      if (found) return found;
      await sleep(100);
    }
    throw new Error("no " + what);
  };
  const button = (label) => [...document.querySelectorAll("button")]
    .find((node) => node.textContent.trim() === label && !node.disabled);
  const secondStart = new Promise((resolve) => shell.listen("single-instance", resolve));
  const events = [];
  for (const name of ["available", "progress", "status"]) {
    await shell.listen(name, (payload) => events.push([name, payload]));
  }
  let reply;
  try {
    reply = { ok: await shell.invoke("check_for_updates", {}) };
  } catch (error) {
    reply = { err: error };
  }
  // Events emitted just before the reply may still be on their way.
  await sleep(500);
  report({ step: "check", events: events.splice(0), reply });

  const generate = await until("key choice", () => button("GENERATE") ||
    (document.body.textContent.includes("Enough Memory") && "low"));
  if (generate === "low") {
    report({ step: "low-memory" });
  } else {
    generate.click();
    (await until("Generate Keys", () => button("Generate Keys"))).click();
    await until("address", () => document.querySelector('[data-testid="address"]'));
    (await until("Continue", () => button("Continue"))).click();
    (await until("START", () => button("START"))).click();
    // The node now waits for the web service, which never answers.
    await until("relay look-up", () => document.body.textContent.includes("Checking for relays"));
    report({ action: "emit", name: "turn", payload: "false" });
    await until("dashboard", () => document.querySelector('[data-testid="dashboard"]'));
    events.splice(0);
    (await until("Update tile", () => document.querySelector('[data-testid="tile-Update"]'))).click();
    await until("up-to-date panel", () => document.body.textContent.includes("Your App is Up to Date"));
    await sleep(1500);  // the status that follows, and the panel's motion
    report({ step: "updates-view", events: events.splice(0),
             heading: document.body.textContent.includes("Your App is Up to Date") });
  }
  await secondStart;
  shell.invoke("exit", {});
})().catch((error) => window.webkit.messageHandlers.qvtest.postMessage(
  JSON.stringify({ step: "probe-error", error: String(error) })));
