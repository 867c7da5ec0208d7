// Main page, when the Output page has loaded or the Output window changed size.
window.dispatchEvent(new MessageEvent("message", { data: { type: "meruv-output-ready" } }));
