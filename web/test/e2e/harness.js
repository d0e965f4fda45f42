// End-to-end harness: serves the built front end on loopback the way the shell maps paths,
// starts Debian's headless Chromium through playwright-core, and stands a double of the shell's
// script bridge in the page. The double records every message the page posts and answers
// commands from a table the test sets, or holds them until the test answers.

import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

// The build to serve: QV_WEB_OUT when the test run built its own copy, else web/out.
const OUT = join(process.env.QV_WEB_OUT || fileURLToPath(new URL("../../out/", import.meta.url)), "/");
export const SHOTS = process.env.QV_WEB_SHOTS || join(tmpdir(), "qv-web-shots");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/vnd.microsoft.icon" };

// The shell's content security policy, with this server's origin for its scheme: the build must
// work without inline scripts or eval.
const POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; " +
  "frame-ancestors 'none'; object-src 'none'";

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

// "/" and unknown paths give index.html; "/starter" gives starter.html, as the shell answers.
async function resolveAsset(urlPath) {
  let path = decodeURIComponent(urlPath.split(/[?#]/)[0]).replace(/\/$/, "");
  path = normalize(path).replace(/^(\.\.[/\\])+/, "");
  if (path === "" || path === "/" || path === ".") return join(OUT, "index.html");
  for (const candidate of [path, `${path}.html`, join(path, "index.html")]) {
    const file = join(OUT, candidate);
    if (file.startsWith(OUT) && (await isFile(file))) return file;
  }
  return join(OUT, "index.html");
}

export async function startServer() {
  await stat(join(OUT, "index.html")).catch(() => {
    throw new Error(`${OUT} holds no build: run \`npm run build\` first`);
  });
  const server = createServer(async (request, response) => {
    const file = await resolveAsset(request.url);
    const body = await readFile(file);
    response.writeHead(200, { "Content-Type": TYPES[extname(file)] || "text/html", "Content-Security-Policy": POLICY });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Chromium asks the resolver for its own services' hosts (updates, accounts, autofill) even with
// its background networking off; every name but the test server's loopback address resolves to
// nothing here, so no test's browser looks up or reaches a host off the machine.
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
];

// One browser per test file. Playwright starts Chromium on a fresh temporary profile folder of
// its own (its --user-data-dir), removed when the browser closes; each page then gets a fresh
// context, so no page sees another's storage, clock or clipboard.
let shared = null;

export async function launchBrowser() {
  shared = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
  return shared;
}

export async function closeBrowser() {
  await shared?.close();
  shared = null;
}

async function launchContext() {
  if (!shared) throw new Error("launchBrowser() first");
  return shared.newContext({ viewport: { width: 800, height: 600 } });
}

// The shell's own page-side bridge script, run in the page as the shell injects it, over a double
// of the native side: so the page meets the real bridge, and the test sees every message.
const SHELL_BRIDGE = fileURLToPath(new URL("../../../src/shell/bridge.js", import.meta.url));

// Runs in the page before its scripts: the native double of the shell's message handler and a
// recorded clipboard. Calls are kept as {cmd, args, text} in the order the page made them.
function nativeDouble() {
  const calls = [];
  const replies = {};
  const held = [];
  const written = [];
  let clipboard = { text: null };
  const ok = (value) => JSON.stringify({ ok: value === undefined ? null : value });
  window.__double = {
    calls,
    written,
    held,
    failWrites: false,
    setReply(cmd, reply) {
      replies[cmd] = reply;
    },
    setClipboard(value) {
      clipboard = value;
    },
    release(cmd, reply) {
      const index = held.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [entry] = held.splice(index, 1);
      entry.resolve(JSON.stringify(reply));
    },
    emit(name, payload) {
      window.__QUORVELANE_INTERNAL__.deliver(name, JSON.stringify(payload));
    },
  };
  window.webkit = {
    messageHandlers: {
      quorvelane: {
        postMessage(text) {
          if (typeof text !== "string") return Promise.reject(new Error("bridge messages must be JSON texts"));
          const message = JSON.parse(text);
          calls.push({ ...message, text });
          if (message.cmd === "plugin:event|listen" || message.cmd === "plugin:event|unlisten") return Promise.resolve(ok(null));
          if (message.cmd === "plugin:clipboard-manager|read_text") {
            if (clipboard.error) return Promise.resolve(JSON.stringify({ err: clipboard.error }));
            return Promise.resolve(ok(clipboard.text));
          }
          const reply = replies[message.cmd];
          if (reply === undefined || reply === "hold") {
            return new Promise((resolve) => held.push({ cmd: message.cmd, resolve }));
          }
          return Promise.resolve(JSON.stringify(reply));
        },
      },
    },
  };
  const clipboardDouble = {
    writeText(text) {
      if (window.__double.failWrites) return Promise.reject(new Error("denied"));
      written.push(text);
      return Promise.resolve();
    },
  };
  Object.defineProperty(navigator, "clipboard", { value: clipboardDouble, configurable: true });
}

// A fresh page at 800 x 600 with the double installed, the fake clock paused at `time`.
export async function openPage(origin, { path = "/index.html", time = Date.UTC(2024, 0, 5, 12, 0, 0), replies = {} } = {}) {
  const context = await launchContext();
  const page = await context.newPage();
  const consoleLines = [];
  page.on("console", (message) => consoleLines.push(message.text()));
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(nativeDouble);
  await page.addInitScript({ content: await readFile(SHELL_BRIDGE, "utf8") });
  await page.addInitScript((table) => {
    for (const [cmd, reply] of Object.entries(table)) window.__double.setReply(cmd, reply);
  }, replies);
  // The installed clock runs until paused, so it starts a little before the time to pause at.
  await page.clock.install({ time: time - 10000 });
  await page.clock.pauseAt(time);
  await page.goto(origin + path);
  return { page, context, consoleLines, pageErrors };
}

export const calls = (page) => page.evaluate(() => window.__double.calls.map(({ text, ...rest }) => ({ ...rest, text })));
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__double.emit(n, p), [name, payload]);
// Answers the oldest held call of `cmd`.
export const release = (page, cmd, reply) => page.evaluate(([c, r]) => window.__double.release(c, r), [cmd, reply]);
export const setReply = (page, cmd, reply) => page.evaluate(([c, r]) => window.__double.setReply(c, r), [cmd, reply]);
export const setClipboard = (page, value) => page.evaluate((v) => window.__double.setClipboard(v), value);

// The events subscribed to, in order.
export async function listens(page) {
  return (await calls(page)).filter((call) => call.cmd === "plugin:event|listen").map((call) => call.args.event);
}

// The application's command calls (not the shell's own operations), optionally of one command.
export async function invokes(page, cmd) {
  return (await calls(page)).filter((call) => !call.cmd.startsWith("plugin:") && (!cmd || call.cmd === cmd));
}

// Lets pending promise callbacks and renders run without moving the fake clock.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.waitForTimeout(30);
}

// Holds every CSS motion of the page where it stands (the document timeline at rate 0) until
// moveOn(page) lets them run again, so that a test can seek a motion however slow the machine.
const timelines = new WeakMap();

export async function holdMotion(page) {
  if (!timelines.has(page)) {
    const session = await page.context().newCDPSession(page);
    await session.send("Animation.enable");
    timelines.set(page, session);
  }
  await timelines.get(page).send("Animation.setPlaybackRate", { playbackRate: 0 });
}

export async function moveOn(page) {
  await timelines.get(page)?.send("Animation.setPlaybackRate", { playbackRate: 1 });
}

export async function shot(page, name) {
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// The share of the drawn pixels inside `box` ({x, y, width, height} in the viewport) whose colour
// lies within `tolerance` of `rgb` in every channel: the page's screenshot of that box, decoded by
// the page itself through a canvas.
export async function colourShare(page, box, rgb, tolerance = 12) {
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width), height: Math.ceil(box.height) };
  const png = (await page.screenshot({ clip })).toString("base64");
  return page.evaluate(
    async ([data, [r, g, b], within]) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let matching = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        if (Math.abs(pixels[i] - r) <= within && Math.abs(pixels[i + 1] - g) <= within && Math.abs(pixels[i + 2] - b) <= within) matching += 1;
      }
      return matching / (pixels.length / 4);
    },
    [png, rgb, tolerance],
  );
}

// The argument kinds of each command as the command table gives them; every call the page made
// must send exactly these keys with these JSON kinds (`page` a whole number).
const ARGUMENT_KINDS = {
  exit: {},
  start: { private: "string", public: "string" },
  check_key: { pkey: "string" },
  sum_quorvins: { wallet: "string" },
  memory_check: {},
  latest_blocks: { page: "integer" },
  generate_keys: {},
  send_transaction: { privateKey: "string", publicKey: "string", to: "string", value: "string" },
  mongodb_download: {},
  check_for_updates: {},
};

export async function assertArgumentKinds(page, assert) {
  const made = await invokes(page);
  for (const { cmd, args, text } of made) {
    assert.ok(cmd in ARGUMENT_KINDS, `unknown command ${cmd}`);
    const expected = ARGUMENT_KINDS[cmd];
    assert.deepEqual(Object.keys(args).sort(), Object.keys(expected).sort(), text);
    for (const [key, kind] of Object.entries(expected)) {
      const value = args[key];
      if (kind === "integer") {
        assert.ok(Number.isInteger(value) && value >= 1, text);
        assert.ok(new RegExp(`"${key}":\\d+[,}]`).test(text), `${key} is sent as a JSON whole number: ${text}`);
      } else assert.equal(typeof value, kind, text);
    }
  }
}
