// The page side of the shell's script bridge, injected into the app's own pages before any of
// their scripts run. It is the one way the front end reaches the back end:
//
//   window.__QUORVELANE__.invoke(command, args)   -> Promise of the command's JSON reply;
//                                                    rejects with the command's error value
//   window.__QUORVELANE__.listen(event, handler)   -> Promise of a function that stops listening;
//                                                    handler(payload) gets the decoded payload
//   window.__QUORVELANE__.readClipboardText()      -> Promise of the clipboard's text or null
//
// Application commands are invoked by name ("generate_keys"); the shell's own operations as
// "plugin:<group>|<operation>", checked against the permission table. Calls travel as JSON text
// through a WebKit script message handler whose reply is {"ok": value} or {"err": value}; events
// arrive as JSON text through __QUORVELANE_INTERNAL__.deliver and are parsed here, never run.
(() => {
  "use strict";
  if (window.__QUORVELANE__) return;
  const channel = window.webkit.messageHandlers.quorvelane;

  async function invoke(cmd, args = {}) {
    const reply = JSON.parse(await channel.postMessage(JSON.stringify({ cmd, args })));
    if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
    return reply.ok;
  }

  const listeners = new Map();
  let nextListener = 1;

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => {
      if (listeners.delete(id)) {
        invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      }
    };
  }

  function deliver(name, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const { event, handler } of [...listeners.values()]) {
      if (event !== name) continue;
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  const api = Object.freeze({
    invoke,
    listen,
    readClipboardText: () => invoke("plugin:clipboard-manager|read_text", {}),
  });
  Object.defineProperty(window, "__QUORVELANE__", { value: api });
  Object.defineProperty(window, "__QUORVELANE_INTERNAL__", { value: Object.freeze({ deliver }) });
})();
