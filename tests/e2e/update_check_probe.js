// Injected by the test build into the page of the first start in update_road_test.sh: calls
// check_for_updates through the real bridge, reports the events of the check and its reply as
// one line, then ends the program through `exit`.
(async () => {
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const shell = window.__QUORVELANE__;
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
  await new Promise((resolve) => setTimeout(resolve, 500));
  report({ step: "check", events, reply });
  shell.invoke("exit", {});
})().catch((error) => window.webkit.messageHandlers.qvtest.postMessage(
  JSON.stringify({ step: "probe-error", error: String(error) })));
