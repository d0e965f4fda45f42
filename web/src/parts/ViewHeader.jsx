// The first row of every dashboard view: a square back button and the view's title.

import { ArrowLeft } from "lucide-preact";

export function ViewHeader({ title, onClose, children, split = [11, 13] }) {
  return (
    <div class="view-header">
      <div style={{ flex: split[0] }}>
        <button type="button" class="square-back" aria-label="Back" onClick={onClose}>
          <ArrowLeft size={20} />
        </button>
      </div>
      <div class="view-title" style={{ flex: split[1] }}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}
