// The updates view's state as the update check's events arrive. Pure reducer.
//
// The view says "up to date" only once "available" said false; a check that ends with a status
// text alone (a failed check) shows that text instead of claiming the app is current.

export const initialUpdates = { caption: "Checking for updates...", progress: 0, available: null, checking: true };

export function updatesReducer(state, action) {
  switch (action.type) {
    case "available":
      return { ...state, available: action.value === true, checking: action.value === true ? state.checking : false };
    case "progress":
      return { ...state, progress: Number.isFinite(action.value) ? action.value : state.progress };
    case "status":
      return { ...state, caption: String(action.text), checking: false };
    case "failed":
      // A rejected check call tells its reason only when no event did.
      return state.checking && state.available === null ? { ...state, caption: String(action.text), checking: false } : state;
    default:
      return state;
  }
}

// Which panel shows: "checking", "download", "current" or "message".
export function updatesPanel(state) {
  if (state.checking) return "checking";
  if (state.available === true) return "download";
  if (state.available === false) return "current";
  return "message";
}

export function progressWidth(progress) {
  return Math.max(0, Math.min(100, progress));
}
