// "/generate_keys": makes a new key pair with generate_keys, shows it with copy buttons, and
// hands it to the starter screen in memory.

import { useEffect, useRef, useState } from "preact/hooks";
import { Copy } from "lucide-preact";
import { invoke, writeClipboardText } from "../bridge.js";
import { handOverKeyPair } from "../keypair.js";
import { navigate } from "../router.jsx";
import { EntryFrame, ErrorDialog, PrimaryButton, SmallButton, WordGrid } from "../parts/shared.jsx";

export function GenerateKeys() {
  const [busy, setBusy] = useState(false);
  const [pair, setPair] = useState({ private: "", public: "" });
  const [dialog, setDialog] = useState(false);
  const [message, setMessage] = useState("");
  const live = useRef(true);
  useEffect(() => () => (live.current = false), []);
  const held = pair.private !== "" || pair.public !== "";

  const fail = (text) => {
    setDialog(true);
    setMessage(text);
  };

  const generate = () => {
    setBusy(true);
    setMessage("");
    invoke("generate_keys").then(
      (reply) => {
        if (!live.current) return;
        setPair({ private: String(reply?.private ?? ""), public: String(reply?.public ?? "") });
        setBusy(false);
      },
      (error) => {
        if (!live.current) return;
        fail(String(error));
        setBusy(false);
      },
    );
  };

  const copy = (text) => {
    writeClipboardText(text).catch((error) => live.current && fail(`Failed to copy to clipboard: ${error}`));
  };

  const proceed = () => {
    setBusy(true);
    handOverKeyPair(pair.private, pair.public);
    navigate("/starter");
  };

  return (
    <EntryFrame back>
      <h1 class="entry-heading">Generate Your Keys</h1>
      <p class="entry-text">Generate your secure keys to join the Quorvelane network</p>
      <div class="card entry-card phrase-card">
        <div class="card-row">
          <span class="card-label">Keys</span>
          <SmallButton class={held ? "spent" : ""} disabled={held || busy} onClick={generate}>
            Generate Keys
          </SmallButton>
        </div>
        {held ? (
          <>
            <div class="card-row">
              <span class="card-label">Private Key</span>
              <SmallButton icon={Copy} onClick={() => copy(pair.private)}>
                Copy Private Key
              </SmallButton>
            </div>
            <WordGrid phrase={pair.private} pad={false} />
            <div class="card-row">
              <span class="card-label">Public Key</span>
              <SmallButton icon={Copy} onClick={() => copy(pair.public)}>
                Copy Public Key
              </SmallButton>
            </div>
            <div class="address" data-testid="address">
              {pair.public}
            </div>
          </>
        ) : null}
      </div>
      {held ? (
        <PrimaryButton busy={busy} onClick={proceed} style={{ width: "16rem" }}>
          Continue
        </PrimaryButton>
      ) : null}
      <ErrorDialog
        message={dialog ? message : ""}
        onDismiss={() => {
          setDialog(false);
          setMessage("");
        }}
      />
    </EntryFrame>
  );
}
