"use strict";
// Test hook: does nothing unless the extension's folder holds "test-steps.json" (the packaged
// extension never does; the browser tests write it into their own copy). The steps stand for what
// a user would do: bookmark edits, sign-in, the first-sync choice, syncs, closing the browser.
// Every step logs one line "ravenquill-test: ..." on the browser's standard output.

async function rqTestFind(path) {
  // "toolbar", "menu", "unfiled", then folder titles: "toolbar/Folder A/Inner".
  const parts = path.split("/");
  const root = { toolbar: "toolbar_____", menu: "menu________", unfiled: "unfiled_____" }[parts.shift()];
  let node = (await browser.bookmarks.getSubTree(root))[0];
  for (const title of parts) {
    node = (node.children || []).find((c) => c.title === title);
    if (!node) throw new Error("no " + path);
  }
  return node;
}

async function rqTestStep(s) {
  switch (s.do) {
    case "create": {
      const parent = await rqTestFind(s.parent);
      const d = { parentId: parent.id, title: s.title };
      if (s.url) d.url = s.url;
      if (s.index !== undefined) d.index = s.index;
      await browser.bookmarks.create(d);
      return;
    }
    case "createMany": {
      const parent = await rqTestFind(s.parent);
      for (let i = 0; i < s.count; i++)
        await browser.bookmarks.create({ parentId: parent.id, title: s.title + i, url: s.url + i });
      return;
    }
    case "createTree": {
      // New folders, then their bookmarks, every request in flight and in no order: what the
      // bookmarks API can do at best (a measurement, not a sync).
      const parent = await rqTestFind(s.parent);
      const folders = await Promise.all(Array.from({ length: s.folders }, (_, f) =>
        browser.bookmarks.create({ parentId: parent.id, title: s.title + f })));
      const made = [];
      for (const [f, folder] of folders.entries())
        for (let i = 0; i < s.per; i++)
          made.push(browser.bookmarks.create({ parentId: folder.id, title: s.title + f + "-" + i, url: s.url + f + "/" + i }));
      await Promise.all(made);
      return;
    }
    case "rename":
      await browser.bookmarks.update((await rqTestFind(s.path)).id, { title: s.title });
      return;
    case "move":
      await browser.bookmarks.move((await rqTestFind(s.path)).id, { parentId: (await rqTestFind(s.to)).id });
      return;
    case "remove": {
      const n = await rqTestFind(s.path);
      await (n.children ? browser.bookmarks.removeTree(n.id) : browser.bookmarks.remove(n.id));
      return;
    }
    case "waitCount": {
      // Until the browser holds at least this many bookmarks (an import at start-up, say).
      const deadline = Date.now() + (s.timeout_ms || 60000);
      const count = (n) => (n.url ? 1 : 0) + (n.children || []).reduce((a, c) => a + count(c), 0);
      while (count((await browser.bookmarks.getTree())[0]) < s.count) {
        if (Date.now() > deadline) throw new Error("fewer than " + s.count + " bookmarks");
        await new Promise((r) => setTimeout(r, 100));
      }
      return;
    }
    case "waitSynced": {
      // The sync a bookmark change starts by itself, a few seconds later.
      const since = state.lastSync;
      const deadline = Date.now() + (s.timeout_ms || 30000);
      while (!(state.lastSync > since && state.phase === "ok")) {
        if (Date.now() > deadline) throw new Error("no sync after the change (state " + state.phase + ")");
        await new Promise((r) => setTimeout(r, 100));
      }
      return;
    }
    case "noSyncFor": {
      // Writing the account's tree must not look like the user's change: no sync follows it.
      const since = state.lastSync;
      const until = Date.now() + s.ms;
      while (Date.now() < until) {
        if (state.phase === "syncing" || state.lastSync !== since) throw new Error("a sync started by itself");
        await new Promise((r) => setTimeout(r, 50));
      }
      return;
    }
    case "waitPhase": {
      // Until the extension reaches a phase by itself (the sign-in at start-up, say).
      const deadline = Date.now() + (s.timeout_ms || 60000);
      while (state.phase !== s.phase) {
        if (Date.now() > deadline) throw new Error("state " + state.phase + " (" + state.message + "), expected " + s.phase);
        await new Promise((r) => setTimeout(r, 100));
      }
      return;
    }
    case "choice":
      await browser.storage.local.set({ choice: s.choice });
      return;
    case "signIn":
      await signIn(s.user, s.password, s.service || "");
      break;
    case "options": {
      // The options page as a user fills it in: the fields typed, then "Sign in" pressed.
      const tab = await browser.tabs.create({ url: browser.runtime.getURL("options.html") });
      try {
        let view;
        const deadline = Date.now() + 20000;
        const shown = () =>
          browser.extension
            .getViews({ type: "tab" })
            .find((v) => v.location.pathname.endsWith("/options.html") && v.document.body.dataset.phase);
        while (!(view = shown())) {
          if (Date.now() > deadline) throw new Error("the options page did not show the state");
          await new Promise((r) => setTimeout(r, 100));
        }
        for (const field of ["user", "password", "service"])
          if (s[field] !== undefined) view.document.getElementById(field).value = s[field];
        // The sign-in judges the account first and sets the refusal ("" when it passes).
        const pending = "(not judged yet)";
        state.refusal = pending;
        view.document.querySelector("#account button[type=submit]").click();
        while (state.refusal === pending) {
          if (Date.now() > deadline + 60000) throw new Error("no answer to the sign-in (state " + state.phase + ")");
          await new Promise((r) => setTimeout(r, 100));
        }
        await queue;
        while (s.shows && !view.document.body.innerText.includes(s.shows)) {
          if (Date.now() > deadline + 60000)
            throw new Error("the options page does not say '" + s.shows + "': " + view.document.body.innerText);
          await new Promise((r) => setTimeout(r, 100));
        }
      } finally {
        await browser.tabs.remove(tab.id);
      }
      break;
    }
    case "choose":
      await choose(s.choice);
      break;
    case "sync":
      await syncNow();
      break;
    case "signOut":
      await signOut();
      break;
    case "popup": {
      // The toolbar popup (or the options page: "page") as a user sees it, opened as a page: what
      // it says, and a click on one of its buttons, then the state the background page ends in.
      // "report" logs every text of the page, hidden ones too, and the button's tooltip.
      const page = s.page || "popup.html";
      const tab = await browser.tabs.create({ url: browser.runtime.getURL(page) });
      try {
        let view;
        const deadline = Date.now() + 20000;
        const shown = () =>
          browser.extension
            .getViews({ type: "tab" })
            .find((v) => v.location.pathname.endsWith("/" + page) && v.document.body.dataset.phase);
        while (!(view = shown())) {
          if (Date.now() > deadline) throw new Error("the page did not show the state");
          await new Promise((r) => setTimeout(r, 100));
        }
        const text = view.document.body.innerText;
        if (s.report) {
          const doc = view.document;
          const texts = [doc.title, doc.body.textContent];
          for (const el of doc.querySelectorAll("[title], [placeholder], [aria-label], input[value]"))
            for (const a of ["title", "placeholder", "aria-label", "value"]) if (el.getAttribute(a)) texts.push(el.getAttribute(a));
          const report = { page, lang: doc.documentElement.lang, text: texts.join("\n"),
                           tooltip: await browser.browserAction.getTitle({}) };
          // Percent-encoded: one line of plain characters whatever the language.
          console.log("ravenquill-test: page " + encodeURIComponent(JSON.stringify(report)));
        }
        for (const words of s.shows || [])
          if (!text.includes(words)) throw new Error("the popup does not say '" + words + "': " + text);
        if (s.click) {
          const button = view.document.getElementById(s.click);
          if (!button || button.offsetParent === null) throw new Error("no button " + s.click + " shown: " + text);
          const from = state.phase;
          button.click();
          while (state.phase === from || state.phase === "syncing") {
            if (Date.now() > deadline + 60000) throw new Error("no answer to " + s.click + " (state " + state.phase + ")");
            await new Promise((r) => setTimeout(r, 100));
          }
          await queue;
        }
      } finally {
        await browser.tabs.remove(tab.id);
      }
      break;
    }
    case "time": {
      const t0 = Date.now();
      await rqTestStep(s.step);
      console.log("ravenquill-test: time " + s.label + " " + (Date.now() - t0) + " ms");
      return;
    }
    case "close":
      for (const w of await browser.windows.getAll()) await browser.windows.remove(w.id);
      return;
    default:
      throw new Error("unknown step " + s.do);
  }
  // Steps that drive the account end in a state the test names.
  if (s.expect && state.phase !== s.expect)
    throw new Error("state " + state.phase + " (" + state.message + "), expected " + s.expect);
  if (s.message && !state.message.includes(s.message))
    throw new Error("message '" + state.message + "', expected '" + s.message + "'");
  if (s.refusal !== undefined && state.refusal !== s.refusal)
    throw new Error("refusal '" + state.refusal + "', expected '" + s.refusal + "'");
}

async function rqTestHook() {
  let steps;
  try {
    const r = await fetch(browser.runtime.getURL("test-steps.json"));
    if (!r.ok) return;
    steps = await r.json();
  } catch (e) {
    return;  // no test steps: a user's browser
  }
  // A fresh profile gets its default bookmarks a moment after start-up, replacing what is there.
  for (let i = 0; i < 100; i++) {
    const menu = (await browser.bookmarks.getSubTree("menu________"))[0];
    if ((menu.children || []).length) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  let failed = false;
  for (const [i, s] of steps.entries()) {
    if (failed && s.do !== "close") continue;
    if (s.do === "close") console.log("ravenquill-test: " + (failed ? "FAILED" : "all steps done"));
    try {
      await rqTestStep(s);
      console.log("ravenquill-test: step " + i + " " + s.do + " ok");
    } catch (e) {
      failed = true;
      console.log("ravenquill-test: step " + i + " " + s.do + " FAILED: " + e.message);
    }
  }
  if (!steps.some((s) => s.do === "close")) console.log("ravenquill-test: " + (failed ? "FAILED" : "all steps done"));
}
