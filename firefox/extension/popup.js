"use strict";
document.getElementById("sync").addEventListener("click", () => browser.runtime.sendMessage({ kind: "syncNow" }));
document.getElementById("options").addEventListener("click", () => {
  browser.runtime.openOptionsPage();
  window.close();
});
