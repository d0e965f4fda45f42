// Injected by the test build (QV_TEST_PROBE_SCRIPT) into every page of the real program under
// Xvfb. It drives the page through the real bridge and reports each step as one JSON line through
// the test-only "qvtest" handler; shell_window_test.sh reads those lines.
(async () => {
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const raw = async (cmd, args) => JSON.parse(
    await window.webkit.messageHandlers.quorvelane.postMessage(JSON.stringify({ cmd, args })));

  if (location.protocol !== "quorvelane:") {
    // A page of a foreign origin: no bridge is injected, and the raw channel must refuse it.
    report({ step: "foreign", where: location.href, bridge: typeof window.__QUORVELANE__,
             generate: await raw("generate_keys", {}), listen: await raw("plugin:event|listen",
             { event: "status", handler: 1 }), exit: await raw("exit", {}) });
    report({ action: "navigate", url: "quorvelane://app/index.html?final" });
    return;
  }
  const shell = window.__QUORVELANE__;
  if (location.search === "?final") {
    report({ step: "exiting" });
    shell.invoke("exit", {});
    return;
  }
  const generated = await shell.invoke("generate_keys", {});
  report({ step: "generate", reply: generated });
  report({ step: "check", reply: await shell.invoke("check_key", { pkey: generated.private }) });
  report({ step: "check-wrong", reply: await shell.invoke("check_key", { pkey: "wrong words" }) });
  report({ step: "memory", reply: await shell.invoke("memory_check", {}) });
  // Remote subresources are blocked by the policy sent with the document.
  const violation = new Promise((resolve) => document.addEventListener(
    "securitypolicyviolation", (event) => resolve(event.effectiveDirective), { once: true }));
  await fetch("http://127.0.0.1:9/remote.js").catch(() => {});
  report({ step: "csp", directive: await Promise.race([
    violation, new Promise((resolve) => setTimeout(() => resolve("none"), 2000))]) });
  report({ step: "clipboard", reply: await shell.readClipboardText() });
  try {
    await shell.invoke("plugin:window|set_size", { width: 10, height: 10 });
  } catch (error) {
    report({ step: "refused", error });
  }
  // The granted window operations answer; the ones that change the window's place, size or life
  // are refused by the permission check.
  const outcome = async (cmd, args = {}) => {
    try {
      return { ok: await shell.invoke(cmd, args) };
    } catch (error) {
      return { err: error };
    }
  };
  const windowOps = { title: await outcome("plugin:window|title") };
  windowOps.setTitle = await outcome("plugin:window|set_title", { value: "Quorvelane probe" });
  windowOps.newTitle = await outcome("plugin:window|title");
  await outcome("plugin:window|set_title", { value: windowOps.title.ok });
  for (const name of ["inner_size", "scale_factor", "is_visible", "is_resizable", "is_maximized",
                      "is_minimized", "is_fullscreen", "is_focused"]) {
    windowOps[name] = await outcome("plugin:window|" + name);
  }
  for (const name of ["set_size", "set_position", "close", "minimize"]) {
    windowOps[name] = await outcome("plugin:window|" + name, { value: { width: 1, height: 1 } });
  }
  report({ step: "window-ops", ops: windowOps });
  await shell.listen("single-instance", async (payload) => {
    report({ step: "single-instance", payload });
    location.href = "http://127.0.0.1:9/elsewhere";
    const opened = window.open("http://127.0.0.1:9/popup");
    setTimeout(() => {
      report({ step: "after-navigation", where: location.href, opened: opened !== null });
      // The same through the shell's own load, which meets the navigation policy.
      report({ action: "navigate", url: "http://127.0.0.1:9/direct" });
      setTimeout(() => report({ action: "load-foreign", base: "http://127.0.0.1:9/",
                                html: "<!DOCTYPE html><html><body>foreign</body></html>" }), 500);
    }, 1000);
  });
  report({ step: "ready" });
})().catch((error) => window.webkit.messageHandlers.qvtest.postMessage(
  JSON.stringify({ step: "probe-error", error: String(error) })));
