// The one way the screens reach the desktop shell: command calls, event subscriptions and the
// clipboard. Screens import only this module, never the shell's objects, so the whole contract
// with the shell sits here.
//
// What the page expects of the shell (its page-side script, injected before the page's own):
//
//   window.__QUORVELANE__.invoke(command, args) -> Promise
//       resolves with the command's JSON reply (null for a body without a result) and rejects
//       with the command's error value (a text for these commands); `args` is one object keyed
//       as the command table spells the arguments ({} when there are none). `exit` and a
//       running `start` never answer.
//   window.__QUORVELANE__.listen(event, handler) -> Promise of a function that ends it
//       resolves once the subscription stands; handler(payload) then gets each event's decoded
//       JSON payload. Events emitted before that are not delivered.
//   window.__QUORVELANE__.readClipboardText() -> Promise of the clipboard's text, or null
//       when it holds no text (the shell's clipboard plug-in, read_text).
//
// Clipboard writing goes through the web view's own navigator.clipboard.writeText.
// Everything here runs on the page's one script thread. Nothing here logs, stores or keeps what
// passes through it: a seed phrase is among the arguments.

const UNREACHABLE = "The desktop shell is not reachable";

function shell() {
  const api = globalThis.__QUORVELANE__;
  if (!api) throw UNREACHABLE;
  return api;
}

// Rejections reach the screens as texts, whatever the shell or the web view threw.
function asText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return JSON.stringify(error) ?? String(error);
}

function call(run) {
  try {
    return Promise.resolve(run()).catch((error) => {
      throw asText(error);
    });
  } catch (error) {
    return Promise.reject(asText(error));
  }
}

// Calls a back-end command; resolves with its JSON reply, rejects with its error text.
export function invoke(command, args = {}) {
  return call(() => shell().invoke(command, args));
}

// Subscribes `handler` to the event `name`; resolves with the function that ends it.
export function listen(name, handler) {
  return call(() => shell().listen(name, handler));
}

// Reads the clipboard's text through the shell; resolves with the text, or null without text.
export function readClipboardText() {
  return call(() => shell().readClipboardText()).then((text) => (typeof text === "string" ? text : null));
}

// Writes text to the clipboard through the web view.
export function writeClipboardText(text) {
  return call(() => navigator.clipboard.writeText(text));
}
