// The transaction form: recipient and value, the 1 % fee, the checks, a confirmation, then
// send_transaction and its outcome. The value is kept as the decimal text the user sees.

import { useEffect, useRef, useState } from "preact/hooks";
import { ClipboardPaste, Coins, TriangleAlert, User } from "lucide-preact";
import { invoke, readClipboardText } from "../bridge.js";
import { feeText, roundValueInput } from "../logic/decimal.js";
import { firstFailedCheck, readSendReply } from "../logic/send.js";
import { SyncLoader } from "../parts/shared.jsx";
import { ViewHeader } from "../parts/ViewHeader.jsx";

export function TransactionForm({ privatePhrase, publicAddress, onClose }) {
  const [recipient, setRecipient] = useState("");
  const [value, setValueText] = useState("");
  const [balance, setBalance] = useState("0.0");
  const [result, setResult] = useState(null);
  const [sending, setSending] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const live = useRef(true);
  const fee = feeText(value);

  useEffect(() => {
    live.current = true;
    invoke("sum_quorvins", { wallet: publicAddress }).then(
      (reply) => live.current && setBalance(typeof reply === "string" ? reply : JSON.stringify(reply)),
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  const setValue = (text) => setValueText(roundValueInput(text));

  const pasteRecipient = () =>
    readClipboardText().then(
      (text) => live.current && setRecipient(text ?? ""),
      () => {},
    );
  const pasteValue = () =>
    readClipboardText().then(
      (text) => live.current && text && setValue(text),
      () => {},
    );

  const send = () => {
    const failed = firstFailedCheck({ recipient, ownAddress: publicAddress, value, fee, balance });
    if (failed) {
      setResult({ status: "error", description: failed });
      return;
    }
    setResult(null);
    setConfirming(true);
  };

  const confirm = () => {
    setConfirming(false);
    setSending(true);
    invoke("send_transaction", { privateKey: privatePhrase, publicKey: publicAddress, to: recipient, value }).then(
      (reply) => {
        if (!live.current) return;
        setSending(false);
        try {
          setResult(readSendReply(reply));
        } catch (error) {
          setResult({ status: "error", description: `Failed to send transaction: ${error.message}` });
        }
      },
      (failure) => {
        if (!live.current) return;
        setSending(false);
        setResult({ status: "error", description: `Failed to send transaction: ${typeof failure === "string" ? failure : failure?.message ?? String(failure)}` });
      },
    );
  };

  return (
    <div class="view trx-form">
      <ViewHeader title="Make Transaction" onClose={onClose} split={[4, 20]} />
      <div class="trx-row">
        <label class="trx-label" for="trx-to">
          To:
        </label>
        <div class="trx-field">
          <input
            id="trx-to"
            type="text"
            spellcheck={false}
            value={recipient}
            onInput={(event) => {
              setRecipient(event.currentTarget.value);
              setResult(null);
            }}
          />
          <button type="button" class="paste-joined" aria-label="Paste recipient" onClick={pasteRecipient}>
            <ClipboardPaste size={16} />
          </button>
        </div>
      </div>
      <div class="trx-row">
        <label class="trx-label" for="trx-value">
          Value:
        </label>
        <div class="trx-field">
          <input id="trx-value" type="number" min="0" step="0.000000000001" value={value} onInput={(event) => setValue(event.currentTarget.value)} />
          <button type="button" class="paste-joined" aria-label="Paste value" onClick={pasteValue}>
            <ClipboardPaste size={16} />
          </button>
        </div>
      </div>
      <div class="fee-line" data-testid="fee-line">
        Fee <small>(1%)</small>: {fee} QUORVINs
      </div>
      <button type="button" class="send-button" onClick={send}>
        Send
      </button>
      <div class="result-area" data-testid="result-area">
        {sending ? (
          <SyncLoader size={8} color="#10B981" />
        ) : result && result.status !== "" ? (
          <div
            role="alert"
            class={`alert ${result.status === "success" ? "alert-success" : "alert-error"} ${result.status === "error" ? "tint-red" : "tint-green"}`}
            data-testid="result-alert"
          >
            {result.description}
          </div>
        ) : null}
      </div>
      {confirming ? (
        <div class="modal-backdrop blur">
          <div class="modal confirm-trx" role="dialog" aria-label="Confirm Transaction">
            <h2 class="modal-title">
              <TriangleAlert size={20} color="#f5a623" /> Confirm Transaction
            </h2>
            <p>Transaction Details:</p>
            <div class="confirm-row">
              <User size={16} /> To: <span class="mono one-line">{recipient}</span>
            </div>
            <div class="confirm-row">
              <Coins size={16} /> Amount: {value} QUORVIN
            </div>
            <div class="confirm-row">
              <Coins size={16} /> Fee (1%): {fee} QUORVIN
            </div>
            <div class="modal-buttons">
              <button type="button" class="green-button" onClick={confirm}>
                Confirm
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
