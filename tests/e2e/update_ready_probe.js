// Injected by the test build into the pages of the updating start and of the restarted program in
// update_road_test.sh: reports that the page of a window is up.
window.webkit.messageHandlers.qvtest.postMessage(JSON.stringify({ step: "ready" }));
