// The blocks view: four stored blocks a page from latest_blocks, newest first, and the block
// details dialog.

import { useEffect, useRef, useState } from "preact/hooks";
import { Eye } from "lucide-preact";
import { invoke } from "../bridge.js";
import { blocksPageCount } from "../logic/paging.js";
import { shorten } from "../logic/text.js";
import { relativeAge } from "../logic/time.js";
import { PageControl } from "../parts/PageControl.jsx";
import { ViewHeader } from "../parts/ViewHeader.jsx";

export function BlocksView({ onClose }) {
  const [page, setPage] = useState(1);
  const [pages, setPages] = useState(0);
  const [blocks, setBlocks] = useState([]);
  const [loading, setLoading] = useState(true);
  const [total, setTotal] = useState(0);
  const [selected, setSelected] = useState(null);
  const wanted = useRef(1);

  useEffect(() => {
    wanted.current = page;
    setLoading(true);
    invoke("latest_blocks", { page }).then(
      (reply) => {
        // Only the page last asked for may fill the view.
        if (wanted.current !== page) return;
        const list = Array.isArray(reply) ? reply : [];
        setBlocks(list);
        setLoading(false);
        if (list.length > 0 && page === 1) {
          const number = list[0]?.header?.number;
          setPages(blocksPageCount(number));
          setTotal(number);
        }
      },
      () => {},
    );
    return () => {
      wanted.current = 0;
    };
  }, [page]);

  const now = Date.now();
  return (
    <div class="view">
      <ViewHeader title="Blockchain" onClose={onClose}>
        <span class="pill" data-testid="blocks-pill">
          {String(total)} Blocks
        </span>
      </ViewHeader>
      {loading ? (
        <div class="spinner-area">
          <div class="circle-spinner" role="progressbar" aria-label="Loading" />
        </div>
      ) : (
        <>
          <div class="rows">
            {blocks.map((block, index) => (
              <div class="row block-row" key={index} data-testid="block-row">
                <div class="cell" style={{ flex: 3 }}>
                  <span class="cell-label">Number:</span> <span class="val">{String(block?.header?.number ?? "")}</span>
                </div>
                <div class="cell" style={{ flex: 8 }}>
                  <span class="cell-label">Hash:</span> <span class="short">{shorten(block?.header?.hash ?? "", 25)}</span>
                </div>
                <div class="cell" style={{ flex: 5 }}>
                  <span class="cell-label">Transactions:</span>{" "}
                  <span class="val">{Array.isArray(block?.body?.transactions) ? block.body.transactions.length : 0}</span>
                </div>
                <div class="cell" style={{ flex: 6 }}>
                  <span class="cell-label">Time:</span> <span class="val">{relativeAge(block?.header?.date, now)}</span>
                </div>
                <div class="cell" style={{ flex: 2 }}>
                  <button type="button" class="eye-button" aria-label="Block details" onClick={() => setSelected(block)}>
                    <Eye size={18} />
                  </button>
                </div>
              </div>
            ))}
          </div>
          <div class="pager-row">
            <PageControl count={pages} page={page} onChange={setPage} showGaps={false} square />
          </div>
        </>
      )}
      {selected ? <BlockDetails block={selected} onClose={() => setSelected(null)} /> : null}
    </div>
  );
}

const asValue = (value) =>
  value !== null && typeof value === "object" ? JSON.stringify(value, null, 2) : String(value ?? "");

function Field({ label, value }) {
  return (
    <div class="field">
      <div class="field-label">{label}</div>
      <div class="field-value">{value}</div>
    </div>
  );
}

function BlockDetails({ block, onClose }) {
  useEffect(() => {
    const onKey = (event) => event.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const header = block?.header ?? {};
  const coinbase = block?.body?.coinbase ?? {};
  const data = coinbase.data ?? {};
  const transactions = Array.isArray(block?.body?.transactions) ? block.body.transactions : [];
  const amount = (value) => `${asValue(value)} QUORVINs`;
  return (
    <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div class="details" role="dialog" aria-label="Block Details" data-testid="block-details">
        <h2 class="details-title">Block Details: #{asValue(header.number)}</h2>
        <h3>Header</h3>
        <div class="field-grid">
          {Object.entries(header).map(([name, value]) =>
            name === "signature" && value && typeof value === "object" ? (
              Object.entries(value).map(([inner, innerValue]) => <Field key={`signature.${inner}`} label={`${inner}:`} value={asValue(innerValue)} />)
            ) : (
              <Field key={name} label={name} value={asValue(value)} />
            ),
          )}
        </div>
        <h3>Coinbase</h3>
        <div class="field-grid">
          <Field label="Hash" value={asValue(coinbase.hash)} />
          <Field label="Merkel" value={asValue(coinbase.merkel)} />
          <Field label="Block Reward" value={amount(data.reward?.data?.value)} />
          <Field label="Transactions Fees" value={amount(data.fees)} />
          <Field label="Relay Fee" value={amount(data.relay_fee?.data?.value)} />
          <Field label="Validator Fee" value={amount(data.validator_fee?.data?.value)} />
        </div>
        <h3>Transactions ({transactions.length})</h3>
        {transactions.length === 0 ? (
          <p>No transactions in this block.</p>
        ) : (
          transactions.map((trx, index) => (
            <div class="trx-hash" key={index}>
              {trx?.hash ? String(trx.hash) : "Hash not available"}
            </div>
          ))
        )}
        <button type="button" class="close-button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
