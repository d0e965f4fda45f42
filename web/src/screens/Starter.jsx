// "/starter": holds the starter state for the rest of the run. It subscribes to the installer's
// and the node's events, runs mongodb_download on START and start once the database server is
// installed, and then gives its content to the start-up progress view (which later shows the
// dashboard). Its error dialog stays above everything.

import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../bridge.js";
import { takeKeyPair } from "../keypair.js";
import { ErrorDialog, PrimaryButton } from "../parts/shared.jsx";
import { ProgressView } from "./ProgressView.jsx";

export const NETWORK_SITE_HOST = "quorvelane.network";

const initialState = {
  intro: true,
  loading: false,
  status: "",
  error: "",
  relay: "",
  peerId: "",
  turn: "",
  turnReceived: false,
  percent: 0,
};

const text = (payload) => (typeof payload === "string" ? payload : JSON.stringify(payload));

export function Starter() {
  const [keys] = useState(takeKeyPair);
  const [state, setState] = useState(initialState);
  const update = (patch) => setState((current) => ({ ...current, ...patch }));
  const subscribed = useRef(false);

  useEffect(() => {
    if (subscribed.current) return;
    subscribed.current = true;
    // Each subscription is in place before the next is asked for; none is ever cancelled.
    (async () => {
      await listen("DlPercent", (percent) => update({ percent }));
      await listen("mongodb", (payload) => {
        if (payload === "installed") invoke("start", { private: keys.private, public: keys.public }).catch(() => {});
        else update({ error: text(payload) });
      });
      await listen("status", (payload) => update({ status: text(payload) }));
      await listen("relay", (payload) => update({ relay: text(payload) }));
      await listen("error", (payload) => update({ error: text(payload) }));
      await listen("peerid", (payload) => update({ peerId: text(payload) }));
      await listen("turn", (payload) => update({ turn: text(payload), turnReceived: true }));
    })().catch(() => {});
  }, []);

  const start = () => {
    update({ loading: true, intro: false });
    invoke("mongodb_download").catch(() => {});
    update({ status: "Initializing..." });
  };

  return (
    <div class="starter">
      {state.intro ? (
        <div class="starter-intro">
          <div class="starter-content">
            <h1 class="starter-heading">Start as Validator</h1>
            <div class="card starter-card" style={{ animationDelay: "0s" }}>
              To start as a validator on the Quorvelane network, simply click the 'START' button.
            </div>
            <div class="card starter-card" style={{ animationDelay: "0.2s" }}>
              This will connect you to a Relay node, synchronize with the network, and join the network as a validator
              all at once.
            </div>
            <div class="card starter-card" style={{ animationDelay: "0.4s" }}>
              For more details, visit {NETWORK_SITE_HOST}.
            </div>
            <PrimaryButton onClick={start} style={{ width: "16rem" }}>
              START
            </PrimaryButton>
          </div>
        </div>
      ) : (
        <ProgressView
          privatePhrase={keys.private}
          publicAddress={keys.public}
          state={state}
          setTurn={(turn) => update({ turn })}
          setTurnReceived={(turnReceived) => update({ turnReceived })}
          setStatus={(status) => update({ status })}
        />
      )}
      <ErrorDialog message={state.error} onDismiss={() => update({ error: "" })} />
    </div>
  );
}
