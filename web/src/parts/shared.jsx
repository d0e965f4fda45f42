// The visual parts that the entry and starter screens share: error dialog, buttons, spinner,
// word grid and the entry screens' frame. Texts passed in are rendered as text, never as markup.

import { ArrowLeft } from "lucide-preact";
import { Link } from "../router.jsx";
import { gridCells } from "../logic/words.js";

// Three dots that bounce in turn.
export function SyncLoader({ size = 8, color = "#ffffff", gap = 2, className = "" }) {
  const dot = { width: `${size}px`, height: `${size}px`, margin: `0 ${gap}px`, background: color };
  return (
    <span class={`sync-loader ${className}`} role="progressbar" aria-label="Loading">
      <span style={dot} />
      <span style={dot} />
      <span style={dot} />
    </span>
  );
}

// A full-window overlay; a click outside the card dismisses it.
export function ErrorDialog({ message, onDismiss }) {
  if (!message) return null;
  return (
    <div class="error-overlay" data-testid="error-dialog" onClick={(event) => event.target === event.currentTarget && onDismiss()}>
      <div class="error-card" role="alertdialog" aria-label="Error">
        <div class="error-title">Error</div>
        <div class="error-message">{message}</div>
      </div>
    </div>
  );
}

export function PrimaryButton({ busy = false, disabled = false, onClick, children, style, class: extra = "" }) {
  return (
    <button type="button" class={`primary-button ${extra}`} style={style} disabled={busy || disabled} onClick={onClick}>
      {busy ? <SyncLoader size={6} color="#ffffff" /> : children}
    </button>
  );
}

export function SmallButton({ icon: Icon, disabled = false, onClick, children, class: extra = "" }) {
  return (
    <button type="button" class={`small-button ${extra}`} disabled={disabled} onClick={onClick}>
      {Icon ? <Icon size={14} /> : null}
      <span>{children}</span>
    </button>
  );
}

export function BackButton() {
  return (
    <Link href="/pre_start" class="back-button" aria-label="Back">
      <ArrowLeft size={25} />
    </Link>
  );
}

export function WordGrid({ phrase, pad }) {
  return (
    <div class="word-grid" data-testid="word-grid">
      {gridCells(phrase, pad).map((word, index) => (
        <div class="word-cell" key={index} style={{ animationDelay: `${index * 0.03}s` }}>
          {word}
        </div>
      ))}
    </div>
  );
}

export function EntryFrame({ children }) {
  return (
    <div class="entry-frame">
      <div class="entry-content">{children}</div>
    </div>
  );
}
