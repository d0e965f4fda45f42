// The visual parts that the entry and starter screens share: error dialog, buttons, spinner,
// word grid, the entry screens' frame and a text that changes with a motion. Texts passed in are
// rendered as text, never as markup.

import { ArrowLeft } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { Link } from "../router.jsx";
import { gridCells } from "../logic/words.js";

// A text that changes one after the other: the old text leaves upwards while fading, for
// `leaveMs`, then the new one enters from below. A change that comes while the old text leaves
// waits for it to be gone; a change back to the text still shown brings it back in.
// Each text shown gets an element of its own, so the one that left is removed rather than moved
// back for the next: WebKitGTK painting without compositing repaints where a removed element
// was, but not where a reused one last was, which left a faint copy of the old text above.
export function SwappingText({ text, leaveMs, as: Tag = "span", class: extra = "", testId }) {
  const [shown, setShown] = useState(text);
  const [phase, setPhase] = useState("steady");
  useEffect(() => {
    if (text === shown) {
      if (phase === "leaving") setPhase("entering");
      return undefined;
    }
    setPhase("leaving");
    const swap = setTimeout(() => {
      setShown(text);
      setPhase("entering");
    }, leaveMs);
    return () => clearTimeout(swap);
  }, [text]);
  const style = phase === "leaving" ? { animationDuration: `${leaveMs}ms` } : undefined;
  return (
    <Tag key={shown} class={`${extra} swap-${phase}`} style={style} data-testid={testId} data-phase={phase}>
      {shown}
    </Tag>
  );
}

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

function BackButton() {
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

// The entry screens' frame. The content is centred in a layer of its own that scrolls when it must;
// the back button, where the screen has one, stands beside that layer in the window's top-left
// corner, above the content, wherever the content lies or has scrolled to.
export function EntryFrame({ back = false, children }) {
  return (
    <div class="entry-frame">
      {back ? <BackButton /> : null}
      <div class="entry-scroll">
        <div class="entry-content">{children}</div>
      </div>
    </div>
  );
}
