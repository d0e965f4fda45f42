// The start-up progress view: the installer's download, the node's status texts and errors,
// until the node's first turn; then it shows the dashboard in its place and stays its parent.

import { useEffect, useRef, useState } from "preact/hooks";
import { listen } from "../bridge.js";
import { CAPTION_LEAVE_MS, CAPTION_MS, FIRST_CAPTION, bottomBlock, middleBlock, pickCaption } from "../logic/progress.js";
import { SwappingText, SyncLoader } from "../parts/shared.jsx";
import { Dashboard } from "./Dashboard.jsx";

export function ProgressView({ privatePhrase, publicAddress, state, setTurn, setTurnReceived, setStatus }) {
  const [caption, setCaption] = useState(FIRST_CAPTION);
  const [dashboardShown, setDashboardShown] = useState(false);
  const [patience, setPatience] = useState("Waiting for first turn");
  const setters = useRef({ setTurn, setTurnReceived, setStatus });
  setters.current = { setTurn, setTurnReceived, setStatus };

  useEffect(() => {
    (async () => {
      await listen("turn", (payload) => {
        setters.current.setStatus("Turn received, going to main...");
        setters.current.setTurn(typeof payload === "string" ? payload : JSON.stringify(payload));
        setters.current.setTurnReceived(true);
      });
      await listen("patience", (payload) => setPatience(typeof payload === "string" ? payload : JSON.stringify(payload)));
    })().catch(() => {});
    const rotation = setInterval(() => setCaption(pickCaption(Math.random())), CAPTION_MS);
    return () => clearInterval(rotation);
  }, []);

  useEffect(() => {
    if (state.turnReceived && !dashboardShown) {
      setDashboardShown(true);
      setters.current.setStatus("going to main...");
    }
  }, [state.turnReceived]);

  if (dashboardShown || state.turnReceived) {
    return (
      <Dashboard
        initialTurn={state.turn}
        initialPatience={patience}
        privatePhrase={privatePhrase}
        publicAddress={publicAddress}
        relay={state.relay}
        peerId={state.peerId}
      />
    );
  }

  const middle = middleBlock(state);
  const bottom = bottomBlock(state);
  const percent = typeof state.percent === "number" ? Math.round(state.percent) : 0;
  return (
    <div class="progress-view" data-testid="progress-view">
      <div class="glow glow-a" />
      <div class="glow glow-b" />
      <div class="progress-column">
        {state.relay !== "" ? (
          <div class="relay-line">
            Connected to: <b>{state.relay}</b>
          </div>
        ) : null}
        {middle === "download" ? (
          <div class="card download-card" data-testid="download-card">
            <SwappingText text={caption} leaveMs={CAPTION_LEAVE_MS} as="div" class="caption" testId="download-caption" />
            <div class="bar-track">
              <div class="bar-fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
            </div>
            <div class="bar-label">{percent}%</div>
          </div>
        ) : null}
        {middle === "status" ? (
          <div class="status-box" data-testid="status-box">
            {state.status}
          </div>
        ) : null}
        {bottom === "error" ? (
          <div class="error-box" data-testid="error-box">
            {state.error}
          </div>
        ) : null}
        {bottom === "spinner" ? (
          <div class="progress-spinner">
            <SyncLoader size={10} gap={5} color="#10B981" />
          </div>
        ) : null}
      </div>
    </div>
  );
}
