// Main page, when the Output stop starts: the page's own stop, else its stop button.
(() => {
  if (typeof window.__meruvStopQlorRealtime === "function") {
    window.__meruvStopQlorRealtime();
    return;
  }
  const button = document.getElementById("stopAiBtn");
  if (button && !button.disabled) {
    button.click();
  }
})();
