"use strict";
// Shared by the popup and the options page: the background page's state in words.
const RQ_PHASE_WORDS = {
  signedOut: "Not signed in",
  signingIn: "Signing in…",
  needChoice: "Choose how to combine the bookmarks",
  syncing: "Syncing…",
  held: "Waiting for your choice",
  ok: "Bookmarks in step",
  error: "Sync failed",
};

function rqShowState(s) {
  document.getElementById("phase").textContent = RQ_PHASE_WORDS[s.phase] || s.phase;
  document.getElementById("message").textContent = s.message || "";
  document.getElementById("last").textContent = s.lastSync ? new Date(s.lastSync).toLocaleString() : "never";
  document.body.dataset.phase = s.phase;
}

browser.runtime.onMessage.addListener((m) => {
  if (m && m.kind === "state") rqShowState(m.state);
});
browser.runtime.sendMessage({ kind: "getState" }).then(rqShowState);
