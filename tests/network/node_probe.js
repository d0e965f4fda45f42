// Injected by the test build (QV_TEST_PROBE_SCRIPT) into the real program's page on the test
// network: it takes the wallet (a new one, or the phrase in QV_NET.phrase), listens to every
// event of the node, and runs the `start` command as the front end does. Each step and event is
// one "QVTEST <json>" line on the program's standard output. road.mjs prepends the line
// `const QV_NET = {...}` to a copy of this file.
(async () => {
  if (location.protocol !== "quorvelane:" || sessionStorage.getItem("qv-net-started")) return;
  sessionStorage.setItem("qv-net-started", "1");
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const shell = window.__QUORVELANE__;
  let keys;
  if (QV_NET.phrase) {
    const checked = await shell.invoke("check_key", { pkey: QV_NET.phrase });
    keys = { private: QV_NET.phrase, public: checked.status };
  } else {
    keys = await shell.invoke("generate_keys", {});
  }
  report({ step: "keys", keys });
  for (const name of ["status", "error", "relay", "peerid", "mempool", "block", "balance", "leader",
                      "counter", "patience", "turn"]) {
    await shell.listen(name, (payload) => report({ event: name, payload }));
  }
  report({ step: "starting" });
  const answer = await shell.invoke("start", { private: keys.private, public: keys.public });
  report({ step: "ended", answer });
})().catch((error) => window.webkit.messageHandlers.qvtest.postMessage(
  JSON.stringify({ step: "probe-error", error: String(error) })));
