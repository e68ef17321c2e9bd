"use strict";
// The browser's bookmark tree to and from the component's XML form.
//
// A node of the XML form is identified by its guid; the browser has guids of its own. `ids` maps
// one to the other (xml guid -> browser id) and is kept by the caller, so that a node created on
// another computer and the browser's copy of it stay one node.

const RQ_ROOTS = [
  // xml guid, browser id, name
  ["BOOKMARK_TOOLBAR", "toolbar_____", "Bookmarks Toolbar"],
  ["BOOKMARK_MENU", "menu________", "Bookmarks Menu"],
  ["BOOKMARK_UNFILED", "unfiled_____", "Unsorted Bookmarks"],
];
const RQ_ROOT_OF_XML = new Map(RQ_ROOTS.map((r) => [r[0], r[1]]));
const RQ_ROOT_OF_BROWSER = new Map(RQ_ROOTS.map((r) => [r[1], r[0]]));

function rqNewGuid() {
  return "{" + crypto.randomUUID().toUpperCase() + "}";
}

// Characters XML cannot carry become "_", as the component's reader does.
function rqXmlText(s) {
  return String(s ?? "")
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, "_")
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "_")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;");
}

function rqFirstChild(el, name) {
  for (let c = el.firstElementChild; c; c = c.nextElementSibling) if (c.tagName === name) return c;
  return null;
}

function rqChildText(el, name) {
  const c = rqFirstChild(el, name);
  return c ? c.textContent : "";
}

// A parsed node of the XML form: { guid, type, name, description, keyword, tag, url, feedurl,
// created, modified, children, element } (element: the DOM element, to copy nodes the browser
// cannot hold).
function rqReadNode(el) {
  const node = {
    guid: rqChildText(el, "guid"),
    type: rqChildText(el, "type"),
    name: rqChildText(el, "name"),
    description: rqChildText(el, "description"),
    keyword: rqChildText(el, "keyword"),
    tag: rqChildText(el, "tag"),
    url: rqChildText(el, "url"),
    feedurl: rqChildText(el, "feedurl"),
    created: parseInt(rqChildText(el, "created"), 10) || 0,
    modified: parseInt(rqChildText(el, "modified"), 10) || 0,
    children: [],
    element: el,
  };
  const kids = rqFirstChild(el, "children");
  if (kids) for (let c = kids.firstElementChild; c; c = c.nextElementSibling) node.children.push(rqReadNode(c));
  return node;
}

// The XML text of a tree (the component's GetBookmarks) as a node, or null.
function rqParseTree(text) {
  if (!text) return null;
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (!doc.documentElement || doc.getElementsByTagName("parsererror").length) return null;
  const first = rqFirstChild(doc.documentElement, "node");
  return first ? rqReadNode(first) : null;
}

function rqIndexTree(node, out = new Map()) {
  if (!node) return out;
  out.set(node.guid, node);
  for (const c of node.children) rqIndexTree(c, out);
  return out;
}

function rqNodeXml(n) {
  let s = "<node><guid>" + rqXmlText(n.guid) + "</guid><type>" + n.type + "</type><name>" + rqXmlText(n.name) +
    "</name><description>" + rqXmlText(n.description) + "</description><keyword>" + rqXmlText(n.keyword) +
    "</keyword><tag>" + rqXmlText(n.tag) + "</tag><url>" + rqXmlText(n.url) + "</url><feedurl>" +
    rqXmlText(n.feedurl) + "</feedurl><created>" + n.created + "</created><modified>" + n.modified + "</modified>";
  if (n.childXml.length) s += "<children>" + n.childXml.join("") + "</children>";
  return s + "</node>";
}

function rqBrowserKind(b) {
  if (b.type === "separator") return "separator";
  if (b.type === "folder" || (!b.url && b.children)) return "folder";
  return "bookmark";
}

// Builds the XML form of the browser's tree. root: browser.bookmarks.getTree()[0]. snapshot: the
// account's last known tree (rqParseTree) or null. ids: Map xml guid -> browser id, extended here
// for browser nodes seen for the first time. Nodes the browser cannot hold (the notes folder, kinds
// and fields it has no place for) are taken over from the snapshot so they are never lost.
function rqBrowserTreeXml(root, snapshot, ids) {
  const now = Math.floor(Date.now() / 1000);
  const known = rqIndexTree(snapshot);
  const guidOf = new Map();
  for (const [guid, id] of ids) guidOf.set(id, guid);

  // A node the browser holds with no guid of ours yet (this profile's first sync) that the account
  // holds too, in the same folder with the same kind, name and address, is that node, not a second one.
  const claimed = new Set(ids.keys());
  const sameKind = { folder: ["folder"], bookmark: ["bookmark", "query", "feed"] };
  const adopt = (b, parentGuid, kind) => {
    const parent = known.get(parentGuid);
    if (!parent || !sameKind[kind]) return null;
    const title = b.title || (kind === "folder" ? "New Folder" : b.url);
    const twin = parent.children.find((s) => !claimed.has(s.guid) && sameKind[kind].includes(s.type) &&
      s.name === title && (kind === "folder" || s.url === b.url));
    return twin ? twin.guid : null;
  };

  const convert = (b, parentGuid) => {
    const kind = rqBrowserKind(b);
    let guid = RQ_ROOT_OF_BROWSER.get(b.id) || guidOf.get(b.id);
    if (!guid) {
      guid = adopt(b, parentGuid, kind) || rqNewGuid();
      claimed.add(guid);
      ids.set(guid, b.id);
      guidOf.set(b.id, guid);
    }
    const old = known.get(guid);
    const n = {
      guid, type: kind, name: b.title || "", description: "", keyword: "", tag: "", url: "", feedurl: "",
      created: Math.floor((b.dateAdded || 0) / 1000), modified: 0, childXml: [],
    };
    if (kind === "bookmark") {
      n.url = b.url;
      if (/^place:/i.test(b.url)) n.type = "query";
      if (!n.name) n.name = b.url;  // the XML form needs a name
    } else if (kind === "folder" && !n.name) {
      n.name = "New Folder";
    } else if (kind === "separator") {
      n.name = "";
    }
    if (RQ_ROOT_OF_BROWSER.has(b.id)) n.name = RQ_ROOTS.find((r) => r[1] === b.id)[2];
    if (old) {
      // What the browser keeps no field for comes from the account's copy.
      n.description = old.description;
      n.keyword = old.keyword;
      n.tag = old.tag;
      if (old.type === "feed" && n.type === "bookmark") {
        n.type = "feed";
        n.feedurl = old.feedurl;
      }
      if (old.created) n.created = old.created;
      n.modified = old.name === n.name && old.url === n.url && old.type === n.type ? old.modified : now;
    } else {
      n.modified = n.created || now;
    }
    if (kind === "folder") for (const c of b.children || []) n.childXml.push(convert(c, guid));
    return rqNodeXml(n);
  };

  const byId = new Map((root.children || []).map((c) => [c.id, c]));
  const rootChildren = [];
  const done = new Set();
  const serializer = new XMLSerializer();
  // The account's order of the root folders, and its root items the browser has no place for.
  for (const s of snapshot ? snapshot.children : []) {
    const browserId = RQ_ROOT_OF_XML.get(s.guid);
    if (browserId && byId.has(browserId)) {
      rootChildren.push(convert(byId.get(browserId), "ROOT"));
      done.add(browserId);
    } else if (!browserId) {
      rootChildren.push(serializer.serializeToString(s.element));
    }
  }
  for (const [, browserId] of RQ_ROOTS)
    if (!done.has(browserId) && byId.has(browserId)) rootChildren.push(convert(byId.get(browserId), "ROOT"));
  const rootNode = {
    guid: "ROOT", type: "folder", name: "", description: "", keyword: "", tag: "", url: "", feedurl: "",
    created: snapshot ? snapshot.created : now, modified: 0, childXml: rootChildren,
  };
  return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<nodeset>' + rqNodeXml(rootNode) + "</nodeset>\n";
}
