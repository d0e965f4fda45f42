// Splash screen ("/"): a decorative count for five seconds, then the memory check.

import { useEffect, useState } from "preact/hooks";
import { navigate } from "../router.jsx";
import { COUNT_STEP_MS, LABEL_LEAVE_MS, SPLASH_MS, nextCount, phaseLabel } from "../logic/splash.js";
import { SwappingText } from "../parts/shared.jsx";

export function Splash() {
  const [count, setCount] = useState(0);
  useEffect(() => {
    const counter = setInterval(() => setCount(nextCount), COUNT_STEP_MS);
    const leave = setTimeout(() => navigate("/pre_start"), SPLASH_MS);
    return () => {
      clearInterval(counter);
      clearTimeout(leave);
    };
  }, []);
  const label = phaseLabel(count);
  return (
    <div class="splash">
      <div class="splash-mark">
        {[0, 1, 2].map((n) => (
          <span key={n} class={`splash-ring splash-ring-${n}`} />
        ))}
        <img src="/images/Logo.png" alt="Quorvelane Logo" width="288" height="288" class="splash-logo" />
      </div>
      <h1 class="splash-title">Welcome to Quorvelane</h1>
      <p class="splash-line">Empowering the decentralized network revolution</p>
      <div class="splash-track">
        <div class="splash-bar" style={{ width: `${count}%` }} />
      </div>
      <div class="splash-status">
        <SwappingText text={label} leaveMs={LABEL_LEAVE_MS} class="splash-label" testId="splash-label" />
        <span class="splash-dots">...</span>
        <span class="splash-count" data-testid="splash-count">
          {count}%
        </span>
      </div>
    </div>
  );
}
