"use strict";
// Shared by the popup and the options page: the background page's state in words.
const RQ_PHASE_KEYS = {
  signedOut: "phaseSignedOut",
  signingIn: "phaseSigningIn",
  needChoice: "phaseNeedChoice",
  syncing: "phaseSyncing",
  held: "phaseHeld",
  ok: "phaseOk",
  error: "phaseError",
};

function rqShowState(s) {
  document.getElementById("phase").textContent = RQ_PHASE_KEYS[s.phase] ? rqT(RQ_PHASE_KEYS[s.phase]) : s.phase;
  document.getElementById("message").textContent = s.message || "";
  const refusal = document.getElementById("refusal");
  if (refusal) refusal.textContent = s.refusal || "";
  document.getElementById("last").textContent = rqWhen(s.lastSync);
  document.body.dataset.phase = s.phase;
}

browser.runtime.onMessage.addListener((m) => {
  if (m && m.kind === "state") rqShowState(m.state);
});
browser.runtime.sendMessage({ kind: "getState" }).then(rqShowState);
