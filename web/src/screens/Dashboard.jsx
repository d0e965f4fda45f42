// The validator's dashboard: header (peer id, wallet, balance, Exit), the centre (tile grid, a
// view, or the error panel), and the message strip at the bottom. Everything follows events;
// the dashboard calls only sum_quorvins, exit and check_for_updates itself.

import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import {
  Boxes,
  Check,
  CircleAlert,
  CircleCheck,
  Coins,
  Copy,
  Crown,
  Download,
  FileText,
  Hourglass,
  Layers,
  RefreshCw,
  Send,
  ShieldCheck,
  X,
} from "lucide-preact";
import { invoke, listen, writeClipboardText } from "../bridge.js";
import { subscribeInOrder } from "../parts/subscribe.js";
import { SyncLoader } from "../parts/shared.jsx";
import { ViewHeader } from "../parts/ViewHeader.jsx";
import { countdownText, initialStrip, stripReducer } from "../logic/strip.js";
import { initialUpdates, progressWidth, updatesPanel, updatesReducer } from "../logic/updates.js";
import { TransactionForm } from "./TransactionForm.jsx";
import { BlocksView } from "./BlocksView.jsx";
import { MempoolView } from "./MempoolView.jsx";

export const APP_VERSION = "0.23.17";

const asText = (payload) => (typeof payload === "string" ? payload : JSON.stringify(payload));

export function Dashboard({ initialTurn, initialPatience, privatePhrase, publicAddress, peerId }) {
  const [turn, setTurn] = useState(initialTurn);
  const [, setPatience] = useState(initialPatience);
  const [error, setError] = useState("");
  const [mempool, setMempool] = useState([]);
  const [newestBlock, setNewestBlock] = useState("");
  const [view, setView] = useState(null);
  const [busy, setBusy] = useState({ mempool: false, blocks: false, transaction: false });

  useEffect(() => {
    // These four last for the life of the page.
    subscribeInOrder([
      ["mempool", (list) => setMempool(Array.isArray(list) ? list : [])],
      ["block", (number) => setNewestBlock(asText(number))],
      ["turn", (payload) => setTurn(asText(payload))],
      ["patience", (payload) => setPatience(asText(payload))],
    ]);
    return subscribeInOrder([["error", (payload) => setError(asText(payload))]]);
  }, []);

  const open = (name) => {
    if (name in busy) setBusy((current) => ({ ...current, [name]: true }));
    if (name === "blocks") setNewestBlock("0");
    setView(name);
  };
  const close = (name) => () => {
    if (name in busy) setBusy((current) => ({ ...current, [name]: false }));
    setView(null);
  };

  let centre;
  if (error !== "") centre = <ErrorPanel error={error} />;
  else if (view === "mempool") centre = <MempoolView mempool={mempool} onClose={close("mempool")} />;
  else if (view === "blocks") centre = <BlocksView onClose={close("blocks")} />;
  else if (view === "transaction")
    centre = <TransactionForm privatePhrase={privatePhrase} publicAddress={publicAddress} onClose={close("transaction")} />;
  else if (view === "updates") centre = <UpdatesView onClose={close("updates")} />;
  else centre = <TileGrid mempool={mempool} newestBlock={newestBlock} turn={turn} busy={busy} onOpen={open} />;

  return (
    <div class="dashboard" data-testid="dashboard">
      <DashboardHeader peerId={peerId} publicAddress={publicAddress} />
      <div class="dashboard-centre">{centre}</div>
      <MessageStrip turn={turn} />
    </div>
  );
}

function DashboardHeader({ peerId, publicAddress }) {
  const [balance, setBalance] = useState("0.0");
  const [balanceBusy, setBalanceBusy] = useState(false);
  const [copied, setCopied] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    setBalanceBusy(true);
    let end = () => {};
    let ended = false;
    (async () => {
      const stop = await listen("balance", (payload) => setBalance(asText(payload))).catch(() => () => {});
      if (ended) {
        stop();
        return;
      }
      end = stop;
      invoke("sum_quorvins", { wallet: publicAddress }).then(
        (reply) => {
          if (!live.current) return;
          setBalance(asText(reply));
          setBalanceBusy(false);
        },
        // A failed read leaves the spinner: there is no balance to show.
        () => {},
      );
    })();
    return () => {
      live.current = false;
      ended = true;
      end();
    };
  }, [publicAddress]);

  const copy = (which, text) => {
    writeClipboardText(text).then(
      () => {
        if (!live.current) return;
        setCopied(which);
        setTimeout(() => live.current && setCopied(null), 2000);
      },
      () => {},
    );
  };

  return (
    <div class="dash-header card">
      <div class="dash-lines">
        <CopyLine label="PeerID: " value={peerId} testId="peer-id" hint="Copy PeerID" copied={copied === "peer"}
          onCopy={() => copy("peer", peerId)} />
        <CopyLine label="Wallet: " value={publicAddress} testId="wallet" hint="Copy Wallet" copied={copied === "wallet"}
          onCopy={() => copy("wallet", publicAddress)} />
        <div class="dash-line">
          <span class="dash-key">QUORVINs: </span>
          {balanceBusy ? (
            <SyncLoader size={5} color="#10B981" />
          ) : (
            <span class="balance" key={balance} data-testid="balance">
              {balance}
            </span>
          )}
          <Coins size={16} class="coin-icon" />
        </div>
      </div>
      <div class="dash-exit">
        <button type="button" class="exit-button" onClick={() => setConfirming(true)}>
          Exit
        </button>
      </div>
      {confirming ? (
        <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && setConfirming(false)}>
          <div class="modal confirm-exit" role="dialog" aria-label="Confirm Exit">
            <h2 class="modal-title">Confirm Exit</h2>
            <p>Are you sure you want to exit? This action cannot be undone.</p>
            <div class="modal-buttons">
              <button type="button" class="danger-button" onClick={() => invoke("exit").catch(() => {})}>
                Exit
              </button>
              <button type="button" class="gray-button" onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

// A header line that copies its value on a click. Under the pointer its copy icon shows with the
// page's own tooltip, which reads "Copied!" while the line's copied marker stands. The line has no
// title attribute: the web view would show its own tooltip beside the page's, and would not redraw
// it after a copy.
function CopyLine({ label, value, testId, hint, copied, onCopy }) {
  return (
    <div class="dash-line copyable" onClick={onCopy}>
      <span class="dash-key">{label}</span>
      <span class="dash-value" data-testid={testId}>
        {value}
      </span>
      <span class="copy-icon">
        {copied ? <Check size={14} /> : <Copy size={14} />}
        <span class="tooltip" role="tooltip">
          {copied ? "Copied!" : hint}
        </span>
      </span>
    </div>
  );
}

function TileGrid({ mempool, newestBlock, turn, busy, onOpen }) {
  const count = mempool.length;
  const tiles = [
    {
      name: "Mempool",
      icon: Layers,
      press: () => onOpen("mempool"),
      busy: busy.mempool,
      badge: (
        <span class="badge" data-testid="mempool-badge" style={{ background: count > 0 ? "#ff5f5f" : "#1e3239" }}>
          {count}
        </span>
      ),
    },
    {
      name: "Blocks",
      icon: Boxes,
      press: () => onOpen("blocks"),
      busy: busy.blocks,
      badge: (
        <span class="badge" data-testid="blocks-badge" style={{ background: "#1e3239" }}>
          {newestBlock === "" ? "0" : newestBlock}
        </span>
      ),
    },
    { name: "Transaction", icon: Send, press: () => onOpen("transaction"), busy: busy.transaction, badge: <Send size={28} /> },
    {
      name: "Turn",
      icon: ShieldCheck,
      badge:
        turn === "true" ? (
          <Check size={36} color="#70be00" data-testid="turn-yes" />
        ) : (
          <X size={36} color="#ff5f5f" data-testid="turn-no" />
        ),
    },
    {
      name: "Patience",
      icon: Hourglass,
      badge:
        turn === "true" ? null : (
          <span class="badge wide" style={{ background: "#f5a623" }} data-testid="patience-badge">
            Waiting For Your Turn
          </span>
        ),
    },
    { name: "Update", icon: RefreshCw, press: () => onOpen("updates"), badge: <Download size={28} /> },
  ];
  return (
    <div class="tile-grid">
      {tiles.map(({ name, icon: Icon, press, busy: tileBusy, badge }) => (
        <button type="button" class="tile" key={name} data-testid={`tile-${name}`} onClick={press}>
          <div class="tile-top">
            <Icon size={32} />
            <span class="tile-title">{name}</span>
          </div>
          <div class="tile-bottom">{tileBusy ? <SyncLoader size={6} color="#10B981" /> : badge}</div>
        </button>
      ))}
    </div>
  );
}

function MessageStrip({ turn }) {
  const [strip, dispatch] = useReducer(stripReducer, initialStrip);
  const [leader, setLeader] = useState("");

  useEffect(
    () =>
      subscribeInOrder([
        ["status", (payload) => dispatch({ type: "status", text: asText(payload) })],
        ["error", (payload) => dispatch({ type: "error", text: asText(payload) })],
        ["counter", (seconds) => dispatch({ type: "counter", seconds })],
        ["leader", (payload) => setLeader(asText(payload))],
      ]),
    [],
  );

  useEffect(() => {
    if (!strip.ticker) return undefined;
    const ticker = setInterval(() => dispatch({ type: "tick" }), 1000);
    return () => clearInterval(ticker);
  }, [strip.ticker]);

  const countdown = countdownText(strip.countdown);
  const mine = turn === "true";
  return (
    <div class="message-strip" data-testid="message-strip">
      <div class="strip-row">
        <Crown size={16} color={mine ? "#70be00" : "#9CA3AF"} />
        <span data-testid="leader-line">Leader: {mine ? "You" : leader}</span>
      </div>
      <div class="strip-row strip-bottom">
        <span class="strip-message" data-testid="strip-message">
          {strip.error !== "" ? (
            <span class="strip-error">{strip.error}</span>
          ) : strip.status !== "" ? (
            <span>{strip.status}</span>
          ) : (
            <span class="strip-none">No messages available</span>
          )}
        </span>
        <span class="strip-right">
          {countdown ? (
            <span class={countdown.over ? "strip-over" : "strip-time"} data-testid="countdown">
              {countdown.text}
            </span>
          ) : null}
          <span class="strip-version">v{APP_VERSION}</span>
        </span>
      </div>
    </div>
  );
}

function ErrorPanel({ error }) {
  return (
    <div class="error-panel card" data-testid="error-panel">
      <CircleAlert size={48} color="#EF4444" />
      <h2>Error Occurred</h2>
      <p class="error-panel-text">{error}</p>
      <p class="error-panel-hint">Possible solutions:</p>
      <ul>
        <li>Check your internet connection</li>
        <li>Ensure your system meets the minimum requirements</li>
        <li>Close the validator app and try again in a few minutes</li>
        <li>
          Check logs at: <FileText size={14} /> install_folder/quorvelane.log
        </li>
        <li>Contact support if the issue persists</li>
      </ul>
      <button type="button" class="danger-button large" onClick={() => invoke("exit").catch(() => {})}>
        Close Application
      </button>
    </div>
  );
}

function UpdatesView({ onClose }) {
  const [state, dispatch] = useReducer(updatesReducer, initialUpdates);
  useEffect(() => {
    let live = true;
    let end = () => {};
    // The check's events may follow its call at once, so the view listens first.
    (async () => {
      const ends = [];
      for (const [name, handler] of [
        ["available", (value) => dispatch({ type: "available", value })],
        ["progress", (value) => dispatch({ type: "progress", value })],
        ["status", (text) => dispatch({ type: "status", text: asText(text) })],
      ]) {
        ends.push(await listen(name, handler).catch(() => () => {}));
      }
      end = () => ends.forEach((stop) => stop());
      if (!live) {
        end();
        return;
      }
      invoke("check_for_updates").catch((failure) => {
        // Only when no event told the outcome; the reply is otherwise of no interest.
        if (live) dispatch({ type: "failed", text: asText(failure) });
      });
    })();
    return () => {
      live = false;
      end();
    };
  }, []);

  const panel = updatesPanel(state);
  return (
    <div class="view">
      <ViewHeader title="Updates" onClose={onClose} />
      <div class="updates-panel" data-testid="updates-panel">
        {panel === "checking" ? <div class="circle-spinner" role="progressbar" aria-label="Checking" /> : null}
        {panel === "download" ? (
          <>
            <Download size={48} color="#10B981" />
            <p data-testid="updates-caption">{state.caption}</p>
            <div class="bar-track wide">
              <div class="bar-fill" style={{ width: `${progressWidth(state.progress)}%` }} />
            </div>
          </>
        ) : null}
        {panel === "current" ? (
          <>
            <CircleCheck size={48} color="#70be00" />
            <h2>Your App is Up to Date</h2>
            <p class="updates-text">
              You're running the latest version of the application. We regularly release updates to improve performance,
              add new features, and fix bugs. Check back here periodically to ensure you're always using the most
              up-to-date version.
            </p>
          </>
        ) : null}
        {panel === "message" ? (
          <>
            <CircleAlert size={48} color="#f5a623" />
            <p data-testid="updates-caption">{state.caption}</p>
          </>
        ) : null}
      </div>
    </div>
  );
}
