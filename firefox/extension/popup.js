"use strict";
document.getElementById("sync").addEventListener("click", () => browser.runtime.sendMessage({ kind: "syncNow" }));
document.getElementById("deleteEverywhere").addEventListener("click", () =>
  browser.runtime.sendMessage({ kind: "confirmDeletions" }));
document.getElementById("restore").addEventListener("click", () => browser.runtime.sendMessage({ kind: "restoreDeletions" }));
document.getElementById("options").addEventListener("click", () => {
  browser.runtime.openOptionsPage();
  window.close();
});
