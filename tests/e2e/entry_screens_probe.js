// Injected by the test build (QV_TEST_PROBE_SCRIPT) into the real program's pages under Xvfb.
// It reports each entry screen once it stands still on the window, with the texts it shows, as
// one JSON line through the test-only "qvtest" handler; it reports each right click, moves from
// the key choice to the key entry screen after the first, presses "Continue" there after the
// second, which opens the error dialog, and moves to the not-found page after the third; it ends
// the program with `exit` when a second start arrives. On the key entry screen it enters the 24
// words of QV_WORD_LIST (the BIP-39 list, which entry_screens_test.sh puts before this script)
// that are widest in the window's own font, and reports whether their cells show them whole; they
// make no valid phrase, and the dialog's report gives its message and where its card and the
// screen's heading lie. Where QV_SKIP_SPLASH is true it leaves the splash screen for the key
// choice at once. The script takes the screenshots, clicks and checks the texts.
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
  const box = (node) => node.getBoundingClientRect();
  const inside = (node) => {
    const { left, top, right, bottom } = box(node);
    return left >= 0 && top >= 0 && right <= window.innerWidth && bottom <= window.innerHeight;
  };
  // The words of the list, widest first, as a cell of the word grid sets them.
  const widestWords = (count) => {
    const probe = document.querySelector(".word-cell").cloneNode(false);
    probe.style.cssText = "position: absolute; visibility: hidden; width: max-content; padding: 0; border: 0; animation: none";
    document.querySelector(".word-grid").append(probe);
    const widths = QV_WORD_LIST.map((word) => {
      probe.textContent = word;
      return [word, Math.round(box(probe).width * 10) / 10];
    });
    probe.remove();
    return widths.sort((a, b) => b[1] - a[1]).slice(0, count);
  };
  let widest = null;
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
      if (QV_SKIP_SPLASH) {
        clearInterval(watch);
        location.assign("/pre_start");
        return;
      }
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
    if (location.pathname === "/key_check" && seen.has("word-grid")) {
      // The error dialog that the check of the phrase opened, once it has grown in: the card's
      // box and the heading's, which lies beside it under the blurred backdrop. A motion can be
      // over for the page's clock while the style last drawn is still a moment short of its end,
      // so the card must also stand at its full size and the dialog at full opacity.
      const card = document.querySelector(".error-card");
      if (card === null || !settled() || Math.abs(box(card).width - card.offsetWidth) > 0.1 ||
          getComputedStyle(document.querySelector(".error-overlay")).opacity !== "1") return;
      const rect = (node) => {
        const { left, top, width, height } = box(node);
        return { x: Math.round(left), y: Math.round(top), width: Math.round(width), height: Math.round(height) };
      };
      once("error-dialog", { messages: texts(".error-message"), card: rect(card),
                             heading: rect(document.querySelector(".entry-heading")) });
      clearInterval(watch);
      return;
    }
    if (location.pathname === "/key_check") {
      const field = document.querySelector("textarea");
      if (field === null || document.querySelector(".word-cell") === null) return;
      if (widest === null) {
        widest = widestWords(24);
        field.value = widest.map(([word]) => word).join(" ");
        field.dispatchEvent(new Event("input", { bubbles: true }));
        return;
      }
      const cells = [...document.querySelectorAll(".word-cell")];
      const button = [...document.querySelectorAll("button")].find((node) => node.textContent === "Continue");
      if (cells[0].textContent !== widest[0][0] || !settled()) return;
      const style = getComputedStyle(cells[0]);
      once("word-grid", {
        cells: cells.length, widest: widest.slice(0, 3),
        room: cells[0].clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
        clipped: cells.filter((cell) => cell.scrollWidth > cell.clientWidth).map((cell) => cell.textContent),
        inside: inside(document.querySelector(".entry-card")) && inside(button), emerald: emerald(button) });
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
  // probe moves to the key entry screen; there the first presses "Continue" and the next, on the
  // error dialog, moves to a path that names no page, which shows the not-found page.
  window.addEventListener("contextmenu", (event) => {
    report({ step: "menu", path: location.pathname, prevented: event.defaultPrevented });
    if (location.pathname === "/pre_start") location.assign("/key_check");
    else if (location.pathname === "/key_check" && document.querySelector(".error-card") === null) {
      [...document.querySelectorAll("button")].find((node) => node.textContent === "Continue").click();
    } else if (location.pathname === "/key_check") location.assign("/no_such_page");
  });

  window.__QUORVELANE__.listen("single-instance", () => {
    report({ step: "exiting" });
    window.__QUORVELANE__.invoke("exit", {});
  }).then(() => report({ step: "listening", path: location.pathname }));
})();
