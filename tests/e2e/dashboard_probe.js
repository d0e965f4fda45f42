// Injected by the test build (QV_TEST_PROBE_SCRIPT) into the real program's pages under Xvfb, for
// dashboard_window_test.sh. It leaves the splash screen for the key choice at once, goes the
// user's road (GENERATE, Generate Keys, Continue, START) to the dashboard, which the node's first
// "turn" opens (handed to the page by the test hook with the node's peer id, as no network runs
// here), and reports each step as one JSON line through the test-only "qvtest" handler:
//   "over"       on the dashboard, after a countdown from 10 s ("counter" 10, then "Leader time
//                start", both handed to the page), "Leader time over" stands and its motion is
//                over: where the text of the last "Time remaining" stood and where "Leader time
//                over" stands now, for the test to look between them. From "10s" to "9s" the
//                text's start moves right, and that step's repaint, which spans the wider text
//                before it, draws the new first letter's ink whole: a countdown of one digit
//                throughout would never draw the part of it that lies outside its box;
//   "peer-line"  where the peer id line lies, for the test's pointer;
//   "hover"      the pointer stands on that line and its tooltip shows "Copy PeerID";
//   "copied"     the line was clicked and its tooltip reads "Copied!";
// the last two with the tooltips drawn, the copy icon's box and the number of title attributes.
// A machine under 4 GiB gets the low-memory text instead, reported as "low-memory".
(() => {
  if (location.protocol !== "quorvelane:") return;
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (what, find, seconds = 60) => {
    for (let i = 0; i < seconds * 20; ++i) {
      const found = find();
      if (found) return found;
      await sleep(50);
    }
    throw new Error("no " + what);
  };
  const button = (label) => [...document.querySelectorAll("button")]
    .find((node) => node.textContent.trim() === label && !node.disabled);
  const box = (node) => {
    const { left, top, right, bottom } = node.getBoundingClientRect();
    return { left, top, right, bottom };
  };
  // Where a node's text is set, without the padding or border of its box.
  const textBox = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return box(range);
  };
  const settled = () => document.getAnimations().every((animation) =>
    animation.playState !== "running" || animation instanceof CSSTransition ||
    animation.effect.getComputedTiming().iterations === Infinity);

  (async () => {
    if (document.querySelector('[data-testid="splash-count"]') || location.pathname === "/index.html" ||
        location.pathname === "/") {
      location.assign("/pre_start");
      return;
    }
    if (location.pathname !== "/pre_start") return;
    const generate = await until("key choice", () => button("GENERATE") ||
      (document.body.textContent.includes("Enough Memory") && "low"));
    if (generate === "low") {
      report({ step: "low-memory" });
      return;
    }
    generate.click();
    (await until("Generate Keys", () => button("Generate Keys"))).click();
    await until("address", () => document.querySelector('[data-testid="address"]'));
    (await until("Continue", () => button("Continue"))).click();
    (await until("START", () => button("START"))).click();
    // The node now waits for the web service, which never answers.
    await until("relay look-up", () => document.body.textContent.includes("Checking for relays"));
    report({ action: "emit", name: "peerid", payload: "12D3KooWQm7uvXbB5Qm1Cq6FzD5UyvMVT8cQ7WwMiUqkTGmx2tEa" });
    report({ action: "emit", name: "turn", payload: "true" });
    await until("dashboard", () => document.querySelector('[data-testid="dashboard"]'));
    await until("balance", () => document.querySelector('[data-testid="balance"]'));
    await until("the dashboard at rest", settled);

    const countdown = () => document.querySelector('[data-testid="countdown"]');
    report({ action: "emit", name: "counter", payload: 10 });
    report({ action: "emit", name: "status", payload: "Leader time start" });
    let before = null;
    const over = await until("Leader time over", () => {
      const node = countdown();
      if (node === null) return null;
      if (node.textContent.startsWith("Time remaining")) before = { text: node.textContent, box: textBox(node) };
      return node.textContent === "Leader time over" && node;
    }, 20);
    await until("the strip at rest", settled);
    await sleep(500);  // the web view's paint after the page's last change
    report({ step: "over", before, after: { text: over.textContent, box: textBox(over) } });

    const peer = document.querySelector('[data-testid="peer-id"]');
    report({ step: "peer-line", box: box(peer) });
    const shown = () => [...document.querySelectorAll(".tooltip")].filter((node) =>
      getComputedStyle(node).display !== "none" && getComputedStyle(node).visibility === "visible");
    const tooltips = async (step, text) => {
      const tooltip = await until(text, () => shown().find((node) => node.textContent === text), 30);
      await sleep(300);
      report({ step, tooltips: shown().map((node) => ({ text: node.textContent, box: box(node) })),
               icon: box(tooltip.parentElement), titles: document.querySelectorAll("[title]").length });
    };
    await tooltips("hover", "Copy PeerID");
    await tooltips("copied", "Copied!");
  })().catch((error) => report({ step: "probe-error", error: String(error) }));
})();
