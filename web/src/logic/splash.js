// The splash screen's decorative progress: the count rises on a timer and names a phase.
// Pure; the splash screen drives it with its own timers.

export const PHASES = ["Initializing", "Connecting to network", "Loading blockchain", "Syncing data", "Almost ready"];
export const COUNT_STEP_MS = 50;
export const SPLASH_MS = 5000;
// How long the old phase label takes to leave before the new one enters.
export const LABEL_LEAVE_MS = 200;

export function phaseLabel(count) {
  return PHASES[Math.min(Math.floor((count * PHASES.length) / 100), PHASES.length - 1)];
}

export function nextCount(count) {
  return Math.min(count + 1, 100);
}
