// Injected by the test build (QV_TEST_PROBE_SCRIPT) into the real program's pages under Xvfb.
// It reports each entry screen once it stands still on the window, with the texts it shows, as
// one JSON line through the test-only "qvtest" handler; it reports each right click, moves from
// the key choice to the not-found page after the first, and ends the program with `exit` when a
// second start arrives. entry_screens_test.sh takes the screenshots, clicks and checks the texts.
(() => {
  if (location.protocol !== "quorvelane:") return;
  const report = (step) => window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify(step));
  const texts = (selector) => [...document.querySelectorAll(selector)].map((node) =>
    node.textContent.replace(/\s+/g, " ").trim());
  // The entry motion must be over. Animations that run for ever (rings, blinking dots, glows)
  // never finish, and transitions (the progress bar's width) follow the screen's own changes.
  const settled = () => document.getAnimations().every((animation) =>
    animation.playState !== "running" || animation instanceof CSSTransition ||
    animation.effect.getComputedTiming().iterations === Infinity);
  // A point of the window where the screen draws emerald: the screenshot must show it there.
  const emerald = (node) => {
    const box = node.getBoundingClientRect();
    return { x: Math.round(box.left + Math.min(12, box.width / 4)), y: Math.round(box.top + box.height / 2) };
  };
  const seen = new Set();
  const once = (step, fields) => {
    if (seen.has(step)) return;
    seen.add(step);
    report({ step, path: location.pathname, headings: texts("h1"), paragraphs: texts("p"),
             buttons: texts("button"), ...fields });
  };

  const watch = setInterval(() => {
    const count = document.querySelector('[data-testid="splash-count"]');
    if (count !== null) {
      // Past 30 % the entry motion is over and the screen has most of its five seconds left.
      if (parseInt(count.textContent, 10) >= 30 && settled()) {
        once("splash", { label: texts('[data-testid="splash-label"]')[0], count: count.textContent,
                         logo: document.querySelector('img[alt="Quorvelane Logo"]')?.complete,
                         emerald: emerald(document.querySelector(".splash-bar")) });
      }
      return;
    }
    if (seen.has("splash")) once("left-splash", {});
    if (document.querySelector(".not-found") !== null && settled()) {
      once("not-found", { subheadings: texts("h2") });
      clearInterval(watch);
      return;
    }
    if (location.pathname !== "/pre_start") return;
    const buttons = [...document.querySelectorAll("button")];
    if (buttons.some((node) => node.textContent === "GENERATE") && settled()) {
      once("key-choice", { emerald: emerald(buttons.find((node) => node.textContent === "I HAVE")) });
    }
    if (texts("p").includes("You Dont' have Enough Memory For Join To Quorvelane!")) once("low-memory", {});
    if (seen.has("key-choice") || seen.has("low-memory")) clearInterval(watch);
  }, 100);

  // A right click: whether the screen cancelled its menu. After the one on the key choice the
  // probe moves to a path that names no page, which shows the not-found page.
  window.addEventListener("contextmenu", (event) => {
    report({ step: "menu", path: location.pathname, prevented: event.defaultPrevented });
    if (location.pathname === "/pre_start") location.assign("/no_such_page");
  });

  window.__QUORVELANE__.listen("single-instance", () => {
    report({ step: "exiting" });
    window.__QUORVELANE__.invoke("exit", {});
  }).then(() => report({ step: "listening", path: location.pathname }));
})();
