// Main page, after each completed navigation: posts the camera size for the chosen aspect ratio,
// now and on every change of the "qlorAspectRatio" select (one listener per page).
(() => {
  const sizes = new Map([
    ["16:9", [1920, 1080]],
    ["4:3", [1440, 1080]],
    ["1:1", [1080, 1080]],
    ["3:4", [1080, 1440]],
    ["9:16", [1080, 1920]],
  ]);
  const postResolution = () => {
    const select = document.getElementById("qlorAspectRatio");
    if (!select) {
      return;
    }
    const [width, height] = sizes.get(select.value) || [1280, 720];
    window.chrome.webview.postMessage("meruv-resolution:" + width + "," + height);
  };
  if (!window.__meruvNativeResolutionBridge) {
    window.__meruvNativeResolutionBridge = true;
    document.addEventListener("change", (event) => {
      if (event.target && event.target.id === "qlorAspectRatio") {
        postResolution();
      }
    }, true);
  }
  postResolution();
})();
