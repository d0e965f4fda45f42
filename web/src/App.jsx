// Root layout: the key filter, the suppressed context menu, and the screen of the current route.

import { useEffect } from "preact/hooks";
import { NOT_FOUND, useRoute } from "./router.jsx";
import { Splash } from "./screens/Splash.jsx";
import { PreStart } from "./screens/PreStart.jsx";
import { KeyCheck } from "./screens/KeyCheck.jsx";
import { GenerateKeys } from "./screens/GenerateKeys.jsx";
import { Starter } from "./screens/Starter.jsx";
import { NotFound } from "./screens/NotFound.jsx";

// Alt or Ctrl chords and the function keys would reach the web view's own shortcuts (reload,
// history, find, zoom) and the fields' clipboard shortcuts; copying and pasting go through the
// screens' buttons instead.
export function isFilteredKey(event) {
  return event.altKey || event.ctrlKey || (event.key.startsWith("F") && event.key.length > 1);
}

const SCREENS = {
  "/": Splash,
  "/pre_start": PreStart,
  "/key_check": KeyCheck,
  "/generate_keys": GenerateKeys,
  "/starter": Starter,
  [NOT_FOUND]: NotFound,
};

export function App() {
  const route = useRoute();
  useEffect(() => {
    const onKey = (event) => {
      if (isFilteredKey(event)) event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    if (route === NOT_FOUND) return undefined;
    const onMenu = (event) => event.preventDefault();
    document.addEventListener("contextmenu", onMenu);
    document.body.classList.add("no-select");
    return () => {
      document.removeEventListener("contextmenu", onMenu);
      document.body.classList.remove("no-select");
    };
  }, [route]);
  const Screen = SCREENS[route];
  return <Screen key={route} />;
}
