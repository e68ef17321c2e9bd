"use strict";
// Every text a user reads comes from the extension's message catalogues (_locales), in the
// browser's language. Pages name the message of an element in its data-i18n attribute.

function rqT(key, substitutions) {
  return browser.i18n.getMessage(key, substitutions);
}

// A date and time as the browser's language writes them.
function rqWhen(ms) {
  return ms ? new Date(ms).toLocaleString(browser.i18n.getUILanguage()) : rqT("never");
}

document.documentElement.lang = browser.i18n.getUILanguage();
for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = rqT(el.dataset.i18n);
