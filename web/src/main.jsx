// Entry of the front end: mounts the root layout on the document the shell served.

import { options, render } from "preact";
import { App } from "./App.jsx";
import "./styles.css";

// Effects run right after each commit instead of after the next frame, so the timers that
// screens arm in their effects start when the screen is drawn, also in a hidden window.
options.requestAnimationFrame = (callback) => Promise.resolve().then(callback);

render(<App />, document.getElementById("app"));
