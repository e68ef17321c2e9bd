"use strict";
// The account (with the service it lives on) and the first-sync choice. The password field is handed to the background page,
// which passes it to the host, and is cleared; it is never stored.
const $ = (id) => document.getElementById(id);

browser.storage.local.get(["user", "service", "choice"]).then((s) => {
  $("user").value = s.user || "";
  $("service").value = s.service || "";
  $("choice").value = s.choice || "ask";
});

$("choice").addEventListener("change", () => browser.storage.local.set({ choice: $("choice").value }));

$("account").addEventListener("submit", (e) => {
  e.preventDefault();
  const password = $("password").value;
  $("password").value = "";
  browser.runtime.sendMessage({ kind: "signIn", user: $("user").value, password, service: $("service").value });
});
$("signout").addEventListener("click", () => browser.runtime.sendMessage({ kind: "signOut" }));
$("sync").addEventListener("click", () => browser.runtime.sendMessage({ kind: "syncNow" }));
for (const b of document.querySelectorAll("#choose button"))
  b.addEventListener("click", () => browser.runtime.sendMessage({ kind: "choose", choice: b.dataset.choice }));
