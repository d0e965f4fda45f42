// The page control of the blocks and mempool views: arrows, the first and last pages and the
// current page with its neighbours.

import { ChevronLeft, ChevronRight } from "lucide-preact";
import { pageItems } from "../logic/paging.js";

export function PageControl({ count, page, onChange, showGaps, square }) {
  const items = pageItems(page, count);
  return (
    <nav class={`page-control ${square ? "square" : ""}`} aria-label="pagination navigation">
      <button type="button" class="page-item" aria-label="Go to previous page" disabled={page <= 1} onClick={() => onChange(page - 1)}>
        <ChevronLeft size={18} />
      </button>
      {items.map((item, index) =>
        item === "gap" ? (
          showGaps ? (
            <span class="page-gap" key={`gap${index}`}>
              …
            </span>
          ) : null
        ) : (
          <button
            type="button"
            key={item}
            class={`page-item ${item === page ? "selected" : ""}`}
            aria-label={`page ${item}`}
            aria-current={item === page ? "true" : undefined}
            onClick={() => onChange(item)}
          >
            {item}
          </button>
        ),
      )}
      <button type="button" class="page-item" aria-label="Go to next page" disabled={page >= count} onClick={() => onChange(page + 1)}>
        <ChevronRight size={18} />
      </button>
    </nav>
  );
}
