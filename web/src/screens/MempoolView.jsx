// The mempool view: the dashboard's list from the last "mempool" event, four a page.

import { useState } from "preact/hooks";
import { Inbox } from "lucide-preact";
import { pageCount, pageSlice } from "../logic/paging.js";
import { shorten } from "../logic/text.js";
import { relativeAge } from "../logic/time.js";
import { PageControl } from "../parts/PageControl.jsx";
import { ViewHeader } from "../parts/ViewHeader.jsx";

export function MempoolView({ mempool, onClose }) {
  const [page, setPage] = useState(1);
  const now = Date.now();
  return (
    <div class="view">
      <ViewHeader title="Mempool" onClose={onClose}>
        <span class="pill" data-testid="mempool-pill">
          {mempool.length} Transactions
        </span>
      </ViewHeader>
      {mempool.length === 0 ? (
        <div class="empty-panel" data-testid="mempool-empty">
          <Inbox size={48} color="#9CA3AF" />
          <h2>Mempool is Empty</h2>
          <p>There are currently no pending transactions in the mempool. New transactions will appear here before they are included in a block.</p>
        </div>
      ) : (
        <div class="rows">
          {pageSlice(mempool, page).map((trx, index) => (
            <div class="row trx-row" key={index} data-testid="mempool-row">
              <div class="cell grow">
                <span class="cell-label">Hash:</span> <span class="short">{shorten(trx?.hash ?? "", 10)}</span>
              </div>
              <div class="cell grow">
                <span class="cell-label">From:</span> <span class="short">{shorten(trx?.data?.from ?? "", 10)}</span>
              </div>
              <div class="cell grow">
                <span class="cell-label">To:</span> <span class="short">{shorten(trx?.data?.to ?? "", 10)}</span>
              </div>
              <div class="cell grow">
                <span class="cell-label">Age:</span> <span class="val">{relativeAge(trx?.date, now)}</span>
              </div>
              <div class="cell">
                <span class="cell-label">Value:</span> <span class="val">{String(trx?.data?.value ?? "")} QUORVIN</span>
              </div>
            </div>
          ))}
        </div>
      )}
      {mempool.length > 4 ? (
        <div class="pager-row">
          <PageControl count={pageCount(mempool.length)} page={page} onChange={setPage} showGaps />
        </div>
      ) : null}
    </div>
  );
}
