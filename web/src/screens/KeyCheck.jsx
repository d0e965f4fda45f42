// "/key_check": the user enters an existing seed phrase; check_key accepts it and gives the
// address, and the pair goes to the starter screen in memory.

import { useEffect, useRef, useState } from "preact/hooks";
import { ClipboardPaste } from "lucide-preact";
import { invoke, readClipboardText } from "../bridge.js";
import { handOverKeyPair } from "../keypair.js";
import { navigate } from "../router.jsx";
import { EntryFrame, ErrorDialog, PrimaryButton, SmallButton, WordGrid } from "../parts/shared.jsx";

export function KeyCheck() {
  const [phrase, setPhrase] = useState("");
  const [dialog, setDialog] = useState(false);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef(null);
  const live = useRef(true);
  useEffect(() => () => (live.current = false), []);

  useEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${element.scrollHeight}px`;
  }, [phrase]);

  const fail = (text) => {
    setDialog(true);
    setMessage(text);
  };

  const paste = () => {
    setMessage("");
    readClipboardText().then(
      (text) => {
        if (!live.current) return;
        if (text) setPhrase(text);
        else fail("No text found in clipboard");
      },
      (error) => live.current && fail(`Failed to paste from clipboard: ${error}`),
    );
  };

  const submit = () => {
    setBusy(true);
    const typed = phrase;
    invoke("check_key", { pkey: typed }).then(
      (reply) => {
        if (!live.current) return;
        if (reply && reply.key === true && typeof reply.status === "string") {
          handOverKeyPair(typed, reply.status);
          navigate("/starter");
          return;
        }
        setBusy(false);
        fail(String(reply && reply.status !== undefined ? reply.status : ""));
      },
      // A rejected check must not leave the button spinning for good.
      (error) => {
        if (!live.current) return;
        setBusy(false);
        fail(String(error));
      },
    );
  };

  return (
    <EntryFrame back>
      <h1 class="entry-heading">Enter Your Private Key</h1>
      <p class="entry-text">Please enter your private key to begin validating as a validator</p>
      <div class="card entry-card phrase-card">
        <div class="card-row">
          <span class="card-label">Private Key</span>
          <SmallButton icon={ClipboardPaste} onClick={paste}>
            Paste Private Key
          </SmallButton>
        </div>
        <WordGrid phrase={phrase} pad />
        <textarea
          ref={field}
          class="phrase-field"
          rows={4}
          spellcheck={false}
          value={phrase}
          onInput={(event) => {
            setPhrase(event.currentTarget.value);
            setMessage("");
          }}
        />
      </div>
      <PrimaryButton busy={busy} onClick={submit} style={{ width: "16rem" }}>
        Continue
      </PrimaryButton>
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
