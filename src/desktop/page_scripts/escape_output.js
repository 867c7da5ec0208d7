// Output page, during the stop: runs the page's escape function and reports how it settled; the
// page has 40 checks, 50 ms apart, to provide it.
(() => {
  const post = (text) => window.chrome.webview.postMessage(text);
  let attempts = 0;
  const attempt = () => {
    if (typeof window.__meruvEscapeOutput === "function") {
      Promise.resolve()
        .then(() => window.__meruvEscapeOutput())
        .then(() => post("meruv-output-stop-complete"), () => post("meruv-output-stop-failed"));
      return;
    }
    attempts += 1;
    if (attempts < 40) {
      setTimeout(attempt, 50);
    } else {
      post("meruv-output-stop-failed");
    }
  };
  attempt();
})();
