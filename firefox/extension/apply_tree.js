"use strict";
// Makes the browser's bookmarks equal to a tree of the XML form with the fewest calls: nodes that
// are already there (by the guid mapping) are updated only where a field differs and moved only
// when they are not in their place; only what the tree lacks is removed, only what the browser
// lacks is created. Each call costs the browser a transaction of its own, so calls that do not
// depend on each other are made without waiting for one another.

function rqTargetKind(n) {
  if (n.type === "folder") return "folder";
  if (n.type === "separator") return "separator";
  if (n.type === "bookmark" || n.type === "query" || n.type === "feed") return "bookmark";
  return null;  // notes and unknown kinds have no place in the browser
}

// api: the bookmarks API (browser.bookmarks). root: getTree()[0]. target: a parsed tree
// (rqParseTree). ids: Map xml guid -> browser id, brought up to date here. touched: a Set that
// receives every browser id this call changes (so that its own events are not taken for the
// user's). Returns { calls, errors }.
async function rqApplyTree(api, root, target, ids, touched) {
  const result = { calls: 0, errors: [] };
  const browser = new Map();  // id -> { node, parentId, kind }
  const walk = (b, parentId) => {
    browser.set(b.id, { node: b, parentId, kind: rqBrowserKind(b) });
    for (const c of b.children || []) walk(c, b.id);
  };
  const synced = (root.children || []).filter((c) => RQ_ROOT_OF_BROWSER.has(c.id));
  for (const r of synced) walk(r, root.id);

  // Which browser node each target node stays one with.
  const wanted = new Map();  // browser id -> target node
  const visit = (n) => {
    const id = RQ_ROOT_OF_XML.get(n.guid) || ids.get(n.guid);
    const have = id && browser.get(id);
    if (have && !wanted.has(id) && have.kind === rqTargetKind(n)) wanted.set(id, n);
    else if (!RQ_ROOT_OF_XML.has(n.guid)) ids.delete(n.guid);
    for (const c of n.children) visit(c);
  };
  const targetRoots = target.children.filter((c) => RQ_ROOT_OF_XML.has(c.guid));
  for (const t of targetRoots) visit(t);

  const call = async (what, f) => {
    result.calls++;
    try {
      return await f();
    } catch (e) {
      result.errors.push(what + ": " + e.message);
      return null;
    }
  };

  // Where each browser folder's children are now, kept in step with the calls below.
  const kids = new Map();
  for (const [id, b] of browser) if (b.kind === "folder") kids.set(id, (b.node.children || []).map((c) => c.id));
  const detach = (id) => {
    const b = browser.get(id);
    const list = b && kids.get(b.parentId);
    if (list) list.splice(list.indexOf(id), 1);
  };
  const keepsSomething = (id) => {
    if (wanted.has(id)) return true;
    return (kids.get(id) || []).some(keepsSomething);
  };

  // 1. What the tree no longer holds, unless it still holds something the tree keeps.
  const leftovers = [];
  const sweep = (id) => {
    for (const c of [...(kids.get(id) || [])]) {
      if (wanted.has(c)) {
        sweep(c);
      } else if (keepsSomething(c)) {
        leftovers.push(c);
        sweep(c);
      } else {
        const b = browser.get(c);
        touched.add(c);
        await_list.push(call("remove " + c, () => (b.kind === "folder" ? api.removeTree(c) : api.remove(c))));
        detach(c);
      }
    }
  };
  const await_list = [];
  for (const r of synced) sweep(r.id);
  for (const p of await_list) await p;

  // Target folders holding, anywhere below them, a node the browser keeps.
  const kept = new Set(wanted.values());
  const holdsKept = new Set();
  const mark = (n) => {
    let any = false;
    for (const c of n.children) if (mark(c) || kept.has(c)) any = true;
    if (any) holdsKept.add(n);
    return any;
  };
  for (const t of targetRoots) mark(t);

  const details = (c, kind, parentId, index) => {
    const d = { parentId, index };
    if (kind === "folder") d.title = c.name;
    else if (kind === "separator") d.type = "separator";
    else Object.assign(d, { title: c.name, url: c.url });
    return d;
  };
  const made = (c, kind, node, parentId) => {
    touched.add(node.id);
    ids.set(c.guid, node.id);
    browser.set(node.id, { node, parentId, kind });
    if (kind === "folder") kids.set(node.id, []);
  };

  // Calls that nothing after them waits for: changed titles and addresses, and the filling of new
  // folders. The browser runs them one after another anyway; many in flight keep it busy.
  const pending = [];
  const filled = [];  // { folderId, order }: folders filled all at once, their order to check

  // A folder made here whose whole content is new: its children are asked for all at once, folders
  // before their contents. The browser places a request against the folder as it was when the
  // request arrived, so requests in flight cannot append in order; each goes to the top instead,
  // the last child first.
  const fill = async (t, folderId) => {
    const list = t.children.filter((c) => rqTargetKind(c));
    const order = new Array(list.length);
    const jobs = [];
    for (let k = list.length - 1; k >= 0; k--) {
      const c = list[k];
      const kind = rqTargetKind(c);
      jobs.push(call("create " + c.guid, () => api.create(details(c, kind, folderId, 0))).then((node) => {
        if (!node) return null;
        made(c, kind, node, folderId);
        order[k] = node.id;
        return kind === "folder" ? fill(c, node.id) : null;
      }));
    }
    await Promise.all(jobs);
    const done = order.filter((id) => id);
    kids.set(folderId, done);
    filled.push({ folderId, order: done });
  };

  // 2. Creations, changes and moves, folder by folder in the tree's order.
  const place = async (t, folderId) => {
    let i = 0;
    for (const c of t.children) {
      const kind = rqTargetKind(c);
      if (!kind) continue;
      let id = ids.get(c.guid);
      const have = id && wanted.get(id) === c ? browser.get(id) : null;
      if (have) {
        const changes = {};
        if (kind !== "separator" && (have.node.title || "") !== c.name) changes.title = c.name;
        if (kind === "bookmark" && have.node.url !== c.url) changes.url = c.url;
        if (Object.keys(changes).length) {
          touched.add(id);
          pending.push(call("update " + c.guid, () => api.update(id, changes)));
        }
        const list = kids.get(folderId);
        if (have.parentId !== folderId || list[i] !== id) {
          touched.add(id);
          const moved = await call("move " + c.guid, () => api.move(id, { parentId: folderId, index: i }));
          if (moved) {
            detach(id);
            kids.get(folderId).splice(i, 0, id);
            have.parentId = folderId;
          }
        }
      } else {
        const node = await call("create " + c.guid, () => api.create(details(c, kind, folderId, i)));
        if (!node) continue;
        id = node.id;
        made(c, kind, node, folderId);
        kids.get(folderId).splice(i, 0, id);
        if (kind === "folder" && !holdsKept.has(c)) {
          // Nothing it holds is anywhere else: it can be filled beside the rest.
          pending.push(fill(c, id));
          i++;
          continue;
        }
      }
      if (kind === "folder") await place(c, id);
      i++;
    }
  };
  for (const t of targetRoots) await place(t, RQ_ROOT_OF_XML.get(t.guid));
  await Promise.all(pending);

  // The folders filled all at once: their order as the browser has it, put right where it differs.
  await Promise.all(filled.map(async ({ folderId, order }) => {
    const now = await call("read " + folderId, async () => (await api.getChildren(folderId)).map((n) => n.id));
    if (!now) return;
    for (let k = 0; k < order.length; k++) {
      if (now[k] === order[k]) continue;
      const moved = await call("move " + order[k], () => api.move(order[k], { parentId: folderId, index: k }));
      if (!moved) return;
      const at = now.indexOf(order[k]);
      if (at >= 0) now.splice(at, 1);
      now.splice(k, 0, order[k]);
    }
  }));

  // 3. Folders that were emptied of what the tree kept.
  for (const id of leftovers.reverse()) {
    if (!browser.has(id) || keepsSomething(id)) continue;
    touched.add(id);
    await call("remove " + id, () => api.removeTree(id));
    detach(id);
  }
  return result;
}
