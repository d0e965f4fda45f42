// The message strip's state: the latest status or error text and the leader countdown with its
// one ticker. A pure reducer; the strip runs a one-second interval while `ticker` is non-zero
// and restarts it whenever `ticker` changes, so there is never more than one.

export const LEADER_TIME_START = "Leader time start";
export const BLOCK_RECEIVED = "Block Received";

export const initialStrip = { status: "", error: "", countdown: null, ticker: 0, generation: 0 };

export function stripReducer(state, action) {
  switch (action.type) {
    case "status": {
      const next = { ...state, error: "", status: action.text };
      if (action.text === LEADER_TIME_START) {
        next.generation = state.generation + 1;
        next.ticker = next.generation;
      } else if (action.text === BLOCK_RECEIVED) {
        next.ticker = 0;
        next.countdown = null;
        next.status = "";
      }
      return next;
    }
    case "error":
      return { ...state, status: "", error: action.text, countdown: null };
    case "counter":
      return { ...state, countdown: Number.isFinite(action.seconds) ? Math.max(0, Math.floor(action.seconds)) : null };
    case "tick":
      if (state.countdown === null) return state;
      if (state.countdown > 0) return { ...state, countdown: state.countdown - 1 };
      return { ...state, ticker: 0 };
    default:
      return state;
  }
}

// What the strip's right side says about the countdown, or null when none is set.
export function countdownText(countdown) {
  if (countdown === null) return null;
  return countdown > 0 ? { text: `Time remaining: ${countdown}s`, over: false } : { text: "Leader time over", over: true };
}
