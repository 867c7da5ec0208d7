// Output page, when a stop attempt failed.
(() => {
  if (typeof window.__meruvNativeOutputStopFailed === "function") {
    window.__meruvNativeOutputStopFailed();
  }
})();
