"use strict";
// Drives the component through the native-messaging host: sign-in, first-sync choice, sync a few
// seconds after a bookmark change and every five minutes, the toolbar button's state.
//
// The password goes to the host (which hands it to the component and keeps it in the desktop's
// keyring) and is kept nowhere else: not in storage, not in this page after the sign-in call. At
// start the host signs in with the kept password.

const HOST_NAME = "ravenquill";
const CHANGE_DELAY_MS = 3000;
const PERIOD_MINUTES = 5;
const REQUEST_TIMEOUT_MS = 10 * 60 * 1000;
const TOPICS = {
  update: "ravenquill_update_callback",
  sync: "ravenquill_sync_callback",
  overwrite: "ravenquill_overwrite_callback",
};
const HELD = "ravenquill.kernel.status.deletions_held";
// The component's status codes and the catalogue's texts for them.
const STATUS_TEXT = {
  "ravenquill.kernel.status.out_of_date": "statusOutOfDate",
  "ravenquill.kernel.status.connect_failed": "statusConnectFailed",
  "ravenquill.kernel.status.no_record": "statusNoRecord",
  "ravenquill.kernel.status.invalid_password": "statusInvalidPassword",
  "ravenquill.kernel.status.exception": "statusException",
};
const PHASE_TEXT = {
  signedOut: "phaseSignedOut", signingIn: "phaseSigningIn", needChoice: "phaseNeedChoice", syncing: "phaseSyncing",
  held: "phaseHeld", ok: "phaseOk", error: "phaseError",
};

// --- the host ------------------------------------------------------------------------------------

class Host {
  constructor() {
    this.port = null;
    this.next = 1;
    this.pending = new Map();
    this.pieces = null;
    this.notifications = [];
    this.info = 0;  // the IRavenquillInfo object of this connection
  }

  connect() {
    this.port = browser.runtime.connectNative(HOST_NAME);
    this.port.onMessage.addListener((m) => this.receive(m));
    this.port.onDisconnect.addListener((p) => {
      const why = (p.error && p.error.message) || rqT("msgHostGone");
      for (const [, w] of this.pending) w.reject(new Error(why));
      this.pending.clear();
      this.port = null;
      this.info = 0;
      this.pieces = null;
      onHostGone(why);
    });
  }

  receive(m) {
    if (m && typeof m.pieces === "number") {
      // A message over the browser's 1 MB limit, in order.
      if (m.piece === 0) this.pieces = [];
      if (!this.pieces) return;
      this.pieces.push(m.text);
      if (this.pieces.length === m.pieces) {
        const text = this.pieces.join("");
        this.pieces = null;
        this.receive(JSON.parse(text));
      }
      return;
    }
    if (m && m.notification) {
      this.notifications.push(m.notification);
      return;
    }
    const w = m && this.pending.get(m.id);
    if (!w) return;
    this.pending.delete(m.id);
    if (m.error !== undefined) w.reject(new Error(m.error));
    else w.resolve(m);
  }

  request(message) {
    if (!this.port) this.connect();
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.port.postMessage(Object.assign({ id }, message));
    });
  }

  async call(method, args = [], object = 1) {
    return (await this.request({ method, args, object })).result;
  }

  async infoCall(method) {
    if (!this.info) this.info = (await this.call("GetInfo")).object;
    return this.call(method, [], this.info);
  }

  // Polls until the topic's notification arrives; its data (the status text).
  async waitFor(topic) {
    const deadline = Date.now() + REQUEST_TIMEOUT_MS;
    for (;;) {
      const i = this.notifications.findIndex((n) => n.topic === topic);
      if (i >= 0) return this.notifications.splice(i, 1)[0].data;
      if (Date.now() > deadline) {
        await this.call("Cancel");
        throw new Error(rqT("msgNoAnswer"));
      }
      await this.request({ host: "poll_until", timeout_ms: 500 });
    }
  }
}

const host = new Host();

// --- state ---------------------------------------------------------------------------------------

const state = {
  phase: "signedOut",  // signedOut, signingIn, needChoice, syncing, held, ok, error
  message: "",
  lastSync: 0,
  halted: true,        // no automatic sync until the next sign-in
  refusal: "",         // why the account rules refused the last sign-in attempt
};
let ids = new Map();  // xml guid -> browser id
let ownChanges = new Set();  // browser ids the last writing changed
let writing = false;
let heldEvents = [];
let changeCount = 0;
let changeTimer = null;
let queue = Promise.resolve();

function exclusive(f) {
  const run = queue.then(f, f);
  queue = run.catch(() => {});
  return run;
}

function log(line) {
  console.log("ravenquill: " + line);
}

function setState(phase, message = "") {
  state.phase = phase;
  state.message = message;
  if (phase === "ok") state.lastSync = Date.now();
  const badge = { signedOut: rqT("badgeOff"), signingIn: "…", needChoice: "?", syncing: "…", held: "?", ok: "", error: "!" }[phase];
  browser.browserAction.setBadgeText({ text: badge });
  browser.browserAction.setBadgeBackgroundColor({ color: phase === "error" ? "#c0392b" : "#3a4a7a" });
  browser.browserAction.setTitle({
    title: "Ravenquill: " + rqT(PHASE_TEXT[phase]) + (message ? "\n" + message : "") + "\n" + rqT("lastSync") + " " +
      rqWhen(state.lastSync),
  });
  browser.storage.local.set({ lastSync: state.lastSync });
  browser.runtime.sendMessage({ kind: "state", state }).catch(() => {});
  log("state " + phase + (message ? ": " + message : ""));
}

function statusMessage(data) {
  return STATUS_TEXT[data] ? rqT(STATUS_TEXT[data]) : data;
}

async function saveIds() {
  await browser.storage.local.set({ ids: Object.fromEntries(ids) });
}

function onHostGone(why) {
  if (state.phase !== "signedOut") {
    state.halted = true;
    setState("signedOut", rqT("msgHostEnded", [why]));
  }
}

// --- the trees ------------------------------------------------------------------------------------

async function browserRoot() {
  // Right after start-up the default folders may not be in place yet.
  for (let i = 0; i < 50; i++) {
    const root = (await browser.bookmarks.getTree())[0];
    if ((root.children || []).some((c) => c.id === "toolbar_____")) return root;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(rqT("msgFoldersMissing"));
}

async function snapshotTree() {
  return rqParseTree(await host.infoCall("GetBookmarks"));
}

async function localXml() {
  const text = rqBrowserTreeXml(await browserRoot(), await snapshotTree(), ids);
  await saveIds();
  return text;
}

// Writes the account's tree into the browser; false when a call failed (logged).
async function writeSnapshot() {
  const target = await snapshotTree();
  if (!target) return true;
  ownChanges = new Set();
  const started = Date.now();
  // An event may arrive before the call that caused it has answered with the node's id: events
  // during the writing are judged once it is done.
  // Until the write is complete the profile may lack what the account holds: the host remembers
  // it (across restarts too), and the next sync combines instead of deleting what is missing.
  await host.call("MarkWriting");
  writing = true;
  let r;
  try {
    r = await rqApplyTree(browser.bookmarks, await browserRoot(), target, ids, ownChanges);
  } finally {
    writing = false;
    const events = heldEvents;
    heldEvents = [];
    for (const id of events) onBookmarkEvent(id);
    // Later events for these nodes are the user's again (late echoes of ours come at once).
    const mine = ownChanges;
    setTimeout(() => {
      if (ownChanges === mine) ownChanges = new Set();
    }, 2000);
  }
  await saveIds();
  log("wrote the account's bookmarks: " + r.calls + " calls in " + (Date.now() - started) + " ms");
  for (const e of r.errors) log("write failed: " + e);
  if (r.errors.length !== 0) return false;
  await host.call("MarkWritten");
  return true;
}

// --- sign-in, choice, sync -------------------------------------------------------------------------

async function profileKey() {
  let { profileKey } = await browser.storage.local.get("profileKey");
  if (!profileKey) {
    profileKey = crypto.randomUUID().replace(/-/g, "");
    await browser.storage.local.set({ profileKey });
  }
  return profileKey;
}

// The account rules every client applies, judged by the host: the refusal in the browser's
// language, or "" when the account passes.
async function accountRefusal(user, password) {
  const v = (await host.request({ host: "check_account", args: [user, password] })).result;
  if (v.accepted) return "";
  return rqT(v.message_id) || v.message;
}

function showRefusal(text) {
  state.refusal = text;
  browser.runtime.sendMessage({ kind: "state", state }).catch(() => {});
  if (text) log("account refused: " + text);
}

function signIn(user, password, service = "") {
  return exclusive(async () => {
    try {
      // A refused account changes nothing: the signed-in account, if any, goes on syncing.
      const refusal = await accountRefusal(user, password);
      showRefusal(refusal);
      if (refusal) return;
    } catch (e) {
      halt(e.message);
      return;
    }
    await signInLocked(user, service, async () => {
      // The host keeps the password in the desktop's keyring for the next start.
      await host.call("SetUser", [user, password]);
      password = null;
      return true;
    });
  });
}

// At start: the account of the last sign-in, with the password the host kept in the keyring.
function signInStored(user, service) {
  return exclusive(() =>
    signInLocked(user, service, async () => (await host.request({ host: "stored_sign_in", user })).result === true),
  );
}

// setUser gives the component the account; false when it could not (nothing stored).
async function signInLocked(user, service, setUser) {
  setState("signingIn");
  try {
    const folder = (await host.request({ host: "data_folder", key: await profileKey() })).result;
    await host.call("SetDataFolder", [folder]);
    const before = await browser.storage.local.get(["user", "service"]);
    if (before.user !== user || (before.service || "") !== service) {
      // Another account (the same name on another service is another account): its nodes are
      // other nodes.
      ids = new Map();
      await saveIds();
    }
    // The service before the user: the host takes the cache (and the keyring item) of this name on
    // this service only.
    await host.call("SetService", [service]);
    if (!(await setUser())) {
      setState("signedOut", rqT("msgEnterPassword"));
      return;
    }
    await browser.storage.local.set({ user, service });
    state.halted = false;
    if (await host.infoCall("GetSignedIn")) {
      // The cache of this account was loaded: this profile has synced before.
      await syncLocked();
      return;
    }
    await host.call("Update");
    const data = await host.waitFor(TOPICS.update);
    if (data === "ravenquill.kernel.status.no_record") {
      // The account is new: the first sync sends this profile's bookmarks.
      await syncLocked();
    } else if (data !== "OK") {
      state.halted = true;
      setState("error", statusMessage(data));
    } else if (await host.call("MatchesSnapshot", [await localXml()])) {
      setState("ok");
    } else {
      const { choice } = await browser.storage.local.get("choice");
      if (choice && choice !== "ask") await resolveLocked(choice);
      else setState("needChoice", rqT("msgProfileDiffers"));
    }
  } catch (e) {
    state.halted = true;
    setState("error", e.message);
  }
}

// The first-sync choice, as the account's rules for it say.
async function resolveLocked(choice) {
  log("first sync: " + choice);
  if (choice === "merge") {
    await host.call("MergeLocal", [await localXml()]);
    if (!(await writeSnapshot())) return halt(rqT("msgWriteFailed"));
    // What only this profile had goes up now: "in step" once the account holds it.
    setState("syncing");
    await syncLocked();
  } else if (choice === "server") {
    if (!(await writeSnapshot())) return halt(rqT("msgWriteFailed"));
    setState("ok");
  } else if (choice === "local") {
    setState("syncing");
    await host.call("Overwrite", [await localXml()]);
    const data = await host.waitFor(TOPICS.overwrite);
    if (data !== "OK") {
      await host.call("SignOut");
      return halt(statusMessage(data));
    }
    setState("ok");
  } else {
    throw new Error("unknown choice " + choice);
  }
}

function halt(message) {
  state.halted = true;
  setState("error", message);
}

function choose(choice) {
  return exclusive(async () => {
    if (state.phase !== "needChoice") return;
    try {
      await resolveLocked(choice);
    } catch (e) {
      halt(e.message);
    }
  });
}

async function syncLocked() {
  if (state.halted || state.phase === "needChoice") return;
  if (!host.port || !(await host.infoCall("GetSignedIn"))) return;
  setState("syncing");
  const changesBefore = changeCount;
  const local = await localXml();
  await host.call("Sync", [local]);
  const data = await host.waitFor(TOPICS.sync);
  if (data === HELD) {
    // Many of the account's bookmarks would go from every computer: the user decides.
    const count = await host.call("GetHeldDeletions");
    const total = await host.call("GetHeldTotal");
    setState("held", rqT("msgHeld", [String(count), String(total)]));
    return;
  }
  if (data !== "OK") {
    if (data === "ravenquill.kernel.status.out_of_date" || data === "ravenquill.kernel.status.invalid_password")
      state.halted = true;
    setState("error", statusMessage(data));
    return;
  }
  if (changeCount !== changesBefore) {
    // The user changed bookmarks while the sync ran: send those first, write nothing over them.
    setState("ok");
    scheduleSync(CHANGE_DELAY_MS);
    return;
  }
  // Queries the browser keeps that another edition's copy cannot hold stay.
  await host.call("Reconcile", [local]);
  if (await host.call("MatchesSnapshot", [local])) await host.call("MarkWritten");  // the profile holds the answer
  else if (!(await writeSnapshot())) return halt(rqT("msgWriteFailed"));
  setState("ok");
}

function syncNow() {
  return exclusive(() => syncLocked().catch((e) => setState("error", e.message)));
}

// The answers to a held sync: the deletions go to every computer, or the account's bookmarks come
// back into this profile (with what the profile added meanwhile) and nothing is deleted.
function confirmDeletions() {
  return exclusive(async () => {
    if (state.phase !== "held") return;
    try {
      log("deletions confirmed by the user");
      await host.call("AllowDeletions");
      await syncLocked();
    } catch (e) {
      setState("error", e.message);
    }
  });
}

function restoreDeletions() {
  return exclusive(async () => {
    if (state.phase !== "held") return;
    try {
      log("the account's bookmarks put back by the user");
      await host.call("MergeLocal", [await localXml()]);
      if (!(await writeSnapshot())) return halt(rqT("msgWriteFailed"));
      setState("syncing");
      await syncLocked();
    } catch (e) {
      setState("error", e.message);
    }
  });
}

function signOut() {
  return exclusive(async () => {
    if (host.port) await host.call("SignOut");
    const { user } = await browser.storage.local.get("user");
    if (user) await host.request({ host: "forget_password", user });
    state.halted = true;
    setState("signedOut");
  });
}

function scheduleSync(delay) {
  clearTimeout(changeTimer);
  changeTimer = setTimeout(() => syncNow(), delay);
}

function onBookmarkEvent(id) {
  if (writing) {
    heldEvents.push(id);
    return;
  }
  if (ownChanges.has(id)) return;
  changeCount++;
  if (!state.halted && state.phase !== "needChoice") scheduleSync(CHANGE_DELAY_MS);
}

// --- wiring ----------------------------------------------------------------------------------------

browser.bookmarks.onCreated.addListener((id) => onBookmarkEvent(id));
browser.bookmarks.onChanged.addListener((id) => onBookmarkEvent(id));
browser.bookmarks.onMoved.addListener((id) => onBookmarkEvent(id));
browser.bookmarks.onRemoved.addListener((id) => onBookmarkEvent(id));
browser.alarms.create("ravenquill-sync", { periodInMinutes: PERIOD_MINUTES });
browser.alarms.onAlarm.addListener((a) => {
  if (a.name === "ravenquill-sync") syncNow();
});

browser.runtime.onMessage.addListener((m) => {
  switch (m && m.kind) {
    case "getState":
      return Promise.resolve(state);
    case "signIn":
      return signIn(String(m.user), String(m.password), String(m.service || "").trim()).then(() => state);
    case "choose":
      return choose(m.choice).then(() => state);
    case "syncNow":
      return syncNow().then(() => state);
    case "confirmDeletions":
      return confirmDeletions().then(() => state);
    case "restoreDeletions":
      return restoreDeletions().then(() => state);
    case "signOut":
      return signOut().then(() => state);
    default:
      return undefined;
  }
});

async function start() {
  const stored = await browser.storage.local.get(["ids", "lastSync", "user", "service"]);
  ids = new Map(Object.entries(stored.ids || {}));
  state.lastSync = stored.lastSync || 0;
  setState("signedOut", stored.user ? rqT("msgEnterPassword") : "");
  if (typeof rqTestHook === "function") rqTestHook();
  if (stored.user) await signInStored(stored.user, stored.service || "").catch((e) => log("stored sign-in: " + e.message));
}

start();
