// "/pre_start": the memory check, then the key choice in place.

import { useEffect, useState } from "preact/hooks";
import { KeyRound } from "lucide-preact";
import { invoke } from "../bridge.js";
import { navigate } from "../router.jsx";
import { EntryFrame, PrimaryButton, SyncLoader } from "../parts/shared.jsx";

export function PreStart() {
  const [loading, setLoading] = useState(true);
  const [enough, setEnough] = useState(false);
  useEffect(() => {
    let live = true;
    invoke("memory_check").then(
      (reply) => {
        if (!live) return;
        setEnough(reply === true);
        setLoading(false);
      },
      (error) => {
        console.error(error);
        if (live) setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  if (loading) {
    return (
      <div class="center-screen">
        <SyncLoader size={5} color="#9CA3AF" />
      </div>
    );
  }
  if (!enough) {
    return (
      <div class="center-screen">
        <p class="low-memory">You Dont' have Enough Memory For Join To Quorvelane!</p>
      </div>
    );
  }
  return <KeyChoice />;
}

function KeyChoice() {
  const [busy, setBusy] = useState(false);
  const go = (route) => {
    setBusy(true);
    navigate(route);
  };
  return (
    <EntryFrame>
      <div class="card entry-card key-choice">
        <div class="emblem">
          <KeyRound size={40} />
        </div>
        <h1 class="entry-heading">Welcome to Quorvelane</h1>
        <p class="entry-text">
          To become a Validator on the Quorvelane network, you'll need a unique keypair. If you already have one, click 'I
          HAVE'. If not, don't worry – you can quickly generate a new keypair by clicking 'GENERATE'. This keypair is
          essential for your role in securing and validating transactions on our decentralized network.
        </p>
        <PrimaryButton class="wide" disabled={busy} onClick={() => go("/key_check")}>
          I HAVE
        </PrimaryButton>
        <button type="button" class="gray-button wide" disabled={busy} onClick={() => go("/generate_keys")}>
          GENERATE
        </button>
        {busy ? <SyncLoader size={4} color="#10B981" /> : null}
      </div>
    </EntryFrame>
  );
}
