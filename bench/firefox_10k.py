#!/usr/bin/env python3
"""Measures (does not test) how long a fresh browser profile takes to receive 10,000 bookmarks from
the service through the extension, beside the browser's own import of the same bookmarks from a
bookmark HTML file at start-up, beside the bookmarks API's own pace for as many creations (every
request in flight), and how long that profile then takes to sync one change on each side.

    bench/firefox_10k.py BUILD_DIR [COUNT]

Each browser run is timed from start to exit; a run with nothing to do is subtracted to give the
work. Everything runs in a temporary folder against the reference service on a loopback port."""
import html
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(BUILD, "service", "ravenquill-service")
HOST = os.path.join(BUILD, "firefox", "ravenquill-xpcom-host")
XPI = os.path.join(BUILD, "firefox", "ravenquill-sync.xpi")
MANIFEST = os.path.join(BUILD, "firefox", "native-messaging-hosts", "ravenquill.json")
USER_JS = os.path.join(ROOT, "tests", "firefox", "test-profile-user.js")
FOLDERS = 100


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def node(guid, kind, name, url="", children=()):
    kids = "<children>" + "".join(children) + "</children>" if children else ""
    return (f"<node><guid>{guid}</guid><type>{kind}</type><name>{esc(name)}</name><description/><keyword/>"
            f"<tag/><url>{esc(url)}</url><feedurl/><created>1700000000</created><modified>1700000000</modified>"
            f"{kids}</node>")


def items():
    per = COUNT // FOLDERS
    for f in range(FOLDERS):
        yield f"Folder {f}", [(f"Bookmark {f}-{i}", f"http://bench{f}.example/{i}") for i in range(per)]


# The account's tree with fixed guids, so that a later version of it changes only what it renames.
TREE = [("{%s}" % uuid.uuid4(), name, [("{%s}" % uuid.uuid4(), t, u) for t, u in marks]) for name, marks in items()]
ACCOUNT_RENAMES = ("Bookmark 2-2", "Bookmark 2-2 renamed on the account")
BROWSER_RENAMES = ("Bookmark 1-1", "Bookmark 1-1 renamed in the browser")


def tree_xml(renamed=None):
    folders = [node(fg, "folder", name,
                    children=[node(g, "bookmark", renamed[1] if renamed and t == renamed[0] else t, u)
                              for g, t, u in marks])
               for fg, name, marks in TREE]
    roots = [node("BOOKMARK_TOOLBAR", "folder", "Bookmarks Toolbar"),
             node("BOOKMARK_MENU", "folder", "Bookmarks Menu", children=folders),
             node("BOOKMARK_UNFILED", "folder", "Unsorted Bookmarks")]
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<nodeset>'
            + node("ROOT", "folder", "", children=roots) + "</nodeset>\n")


def bookmarks_html():
    out = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>", '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">',
           "<TITLE>Bookmarks</TITLE>", "<H1>Bookmarks Menu</H1>", "<DL><p>"]
    for name, marks in items():
        out.append(f"<DT><H3>{html.escape(name)}</H3>")
        out.append("<DL><p>")
        out += [f'<DT><A HREF="{html.escape(u)}">{html.escape(t)}</A>' for t, u in marks]
        out.append("</DL><p>")
    out.append("</DL>")
    return "\n".join(out) + "\n"


def host_call(proc, message):
    proc.stdin.write(json.dumps(message) + "\n")
    proc.stdin.flush()
    while True:
        reply = json.loads(proc.stdout.readline())
        if "id" in reply and reply["id"] == message["id"]:
            return reply


def other_computer(tmp, port, folder="filler"):
    env = dict(os.environ, RAVENQUILL_SERVICE_HOST=f"127.0.0.1:{port}", XDG_STATE_HOME=os.path.join(tmp, "state"))
    os.makedirs(os.path.join(tmp, folder), exist_ok=True)
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    host_call(proc, {"id": 1, "method": "SetDataFolder", "args": [os.path.join(tmp, folder)]})
    host_call(proc, {"id": 2, "method": "SetUser", "args": ["bench", "bench-pw"]})
    return proc


def fill_account(tmp, port):
    proc = other_computer(tmp, port)
    host_call(proc, {"id": 3, "method": "Update"})
    host_call(proc, {"id": 4, "host": "poll_until", "timeout_ms": 30000})
    host_call(proc, {"id": 5, "method": "Overwrite", "args": [tree_xml()]})
    assert host_call(proc, {"id": 6, "host": "poll_until", "timeout_ms": 300000})["result"]["notified"]
    host_call(proc, {"id": 7, "host": "quit"})
    proc.wait()


def change_account(tmp, port):
    """Another computer renames one bookmark; returns the account's tree text afterwards."""
    proc = other_computer(tmp, port)
    host_call(proc, {"id": 3, "method": "Sync", "args": [tree_xml(ACCOUNT_RENAMES)]})
    assert host_call(proc, {"id": 4, "host": "poll_until", "timeout_ms": 300000})["result"]["notified"]
    info = host_call(proc, {"id": 5, "method": "GetInfo"})["result"]["object"]
    tree = host_call(proc, {"id": 6, "method": "GetBookmarks", "object": info})["result"]
    host_call(proc, {"id": 7, "host": "quit"})
    proc.wait()
    return tree


def account_tree(tmp, port):
    proc = other_computer(tmp, port, "reader-%s" % uuid.uuid4())
    host_call(proc, {"id": 3, "method": "Update"})
    assert host_call(proc, {"id": 4, "host": "poll_until", "timeout_ms": 300000})["result"]["notified"]
    info = host_call(proc, {"id": 5, "method": "GetInfo"})["result"]["object"]
    tree = host_call(proc, {"id": 6, "method": "GetBookmarks", "object": info})["result"]
    host_call(proc, {"id": 7, "host": "quit"})
    proc.wait()
    return tree


def firefox(tmp, name, port, steps, extra_prefs=""):
    """Runs the browser once on the profile NAME (made on its first run) with the test steps."""
    root = os.path.join(tmp, name)
    if not os.path.exists(root):
        os.makedirs(os.path.join(root, "home", ".mozilla", "native-messaging-hosts"))
        os.makedirs(os.path.join(root, "profile", "extensions"))
        shutil.copy(MANIFEST, os.path.join(root, "home", ".mozilla", "native-messaging-hosts", "ravenquill.json"))
        with open(USER_JS) as f, open(os.path.join(root, "profile", "user.js"), "w") as out:
            out.write(f.read() + extra_prefs)
        zipfile.ZipFile(XPI).extractall(os.path.join(root, "extension"))
    with open(os.path.join(root, "extension", "test-steps.json"), "w") as f:
        json.dump(steps, f)
    with open(os.path.join(root, "profile", "extensions", "sync@ravenquill.example"), "w") as f:
        f.write(os.path.join(root, "extension"))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(root, "home"), MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_AUTO_SAFE_MODE="1",
               MOZ_REMOTE_SETTINGS_DEVTOOLS="1", RAVENQUILL_SERVICE_HOST=f"127.0.0.1:{port}",
               XDG_DATA_HOME=os.path.join(root, "home", ".local", "share"),
               XDG_STATE_HOME=os.path.join(root, "home", ".local", "state"))
    start = time.monotonic()
    proc = subprocess.Popen(["firefox-esr", "--headless", "-no-remote", "-profile", os.path.join(root, "profile"),
                             "about:blank"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=1200)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        out, _ = proc.communicate()
    seconds = time.monotonic() - start
    timed = [l for l in out.splitlines() if "ravenquill-test:" in l or "wrote the account" in l]
    if not any("all steps done" in l for l in timed):
        print("\n".join(timed), file=sys.stderr)
        raise SystemExit(f"{name}: the browser run failed")
    count = places(root, "SELECT count(*) FROM moz_bookmarks WHERE type = 1")
    return seconds, timed, count


def places(root, query):
    return subprocess.run(["sqlite3", os.path.join(root, "profile", "places.sqlite"), query], capture_output=True,
                          text=True).stdout.strip()


def main():
    tmp = tempfile.mkdtemp(prefix="rq-ffx-bench-")
    service = None
    try:
        db = os.path.join(tmp, "service.db")
        subprocess.run([SERVICE, "user", "add", "bench", "--db", db, "--iterations", "1000"], input="bench-pw\n",
                       text=True, check=True)
        service = subprocess.Popen([SERVICE, "--db", db, "--port", "0", "--address", "127.0.0.1"],
                                   stdout=subprocess.PIPE, text=True)
        port = int(service.stdout.readline().split(":")[-1])
        fill_account(tmp, port)
        with open(os.path.join(tmp, "bookmarks.html"), "w") as f:
            f.write(bookmarks_html())

        # The quicker of two runs with nothing to do: start-up and exit alone.
        base = min(firefox(tmp, "baseline-%d" % i, port, [{"do": "close"}])[0] for i in range(2))
        sync, lines, sync_count = firefox(tmp, "sync", port, [
            {"do": "choice", "choice": "server"},
            {"do": "time", "label": "sign-in-and-write", "step": {"do": "signIn", "user": "bench",
                                                                 "password": "bench-pw", "expect": "ok"}},
            {"do": "close"}])
        prefs = ('user_pref("browser.places.importBookmarksHTML", true);\n'
                 f'user_pref("browser.bookmarks.file", "{os.path.join(tmp, "bookmarks.html")}");\n')
        imp, imp_lines, imp_count = firefox(tmp, "import", port, [
            {"do": "time", "label": "wait-for-import", "step": {"do": "waitCount", "count": COUNT,
                                                               "timeout_ms": 600000}},
            {"do": "close"}], prefs)
        api, api_lines, api_count = firefox(tmp, "api", port, [
            {"do": "time", "label": "create-all-in-flight", "step": {
                "do": "createTree", "parent": "menu", "folders": FOLDERS, "per": COUNT // FOLDERS, "title": "Api ",
                "url": "http://api.example/"}},
            {"do": "close"}])

        # One change on each side of the synced profile: the account's from another computer, the
        # browser's by the user before signing in; the sign-in syncs both.
        change_account(tmp, port)
        one, one_lines, one_count = firefox(tmp, "sync", port, [
            {"do": "rename", "path": "menu/Folder 1/" + BROWSER_RENAMES[0], "title": BROWSER_RENAMES[1]},
            {"do": "time", "label": "sign-in-and-sync", "step": {"do": "signIn", "user": "bench",
                                                                "password": "bench-pw", "expect": "ok"}},
            {"do": "close"}])
        arrived = places(os.path.join(tmp, "sync"), "SELECT count(*) FROM moz_bookmarks WHERE title IN ('%s', '%s')"
                         % (ACCOUNT_RENAMES[1], BROWSER_RENAMES[1]))
        sent = BROWSER_RENAMES[1] in account_tree(tmp, port)

        def work(t):
            return f"{t - base:7.1f} s work"

        print(f"bookmarks: {COUNT} in {FOLDERS} folders")
        print(f"browser run, nothing to do:        {base:7.1f} s")
        print(f"browser run, sync from service:    {sync:7.1f} s,{work(sync)} ({sync_count} bookmarks in places.sqlite)")
        print("   " + " ".join(l for l in lines if " time " in l or "wrote" in l))
        print(f"browser run, import from HTML:     {imp:7.1f} s,{work(imp)} ({imp_count} bookmarks in places.sqlite)")
        print("   " + " ".join(l.split("ravenquill-test: ")[1] for l in imp_lines if " time " in l))
        print(f"browser run, API alone, in flight: {api:7.1f} s,{work(api)} ({api_count} bookmarks in places.sqlite)")
        print("   " + " ".join(l.split("ravenquill-test: ")[1] for l in api_lines if " time " in l))
        print(f"sync / import: {sync / imp:.1f}x the run, {(sync - base) / max(imp - base, 0.1):.1f}x the work")
        print(f"browser run, one change each side: {one:7.1f} s,{work(one)} ({one_count} bookmarks; both changes in "
              f"the browser: {arrived == '2'}, the browser's on the account: {sent})")
        print("   " + " ".join(l for l in one_lines if " time " in l or "wrote" in l))
    finally:
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
