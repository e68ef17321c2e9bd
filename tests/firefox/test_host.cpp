// The component driven through the host program, as a browser extension's script drives it,
// against the reference service on a free loopback port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "firefox/host/host_protocol.h"
#include "firefox/xpcom/xpcom_base.h"
#include "tests/firefox/host_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/node_difference.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace std::chrono_literals;
using nlohmann::json;
using rq_ffx_test::host_process;
using Core_Bookmarks::BookmarkNode;

namespace {

const char* const UPDATE_TOPIC = "ravenquill_update_callback";
const char* const SYNC_TOPIC = "ravenquill_sync_callback";
const char* const OVERWRITE_TOPIC = "ravenquill_overwrite_callback";

// A browser tree: the default root with the given bookmarks in the menu folder (and a query
// when asked).
std::string browser_tree(const std::vector<std::string>& titles, bool with_query = false,
                         const std::string& query_url = "place:sort=8&maxResults=10") {
  BookmarkNode root;
  root.make_default_root();
  BookmarkNode* menu = root.find_child(Core_Bookmarks::kGuidMenu);
  int n = 0;
  for (const std::string& t : titles) {
    BookmarkNode b("{B-" + t + "}", Core_Bookmarks::TypeBookmark);
    b.name = std::wstring(t.begin(), t.end());
    b.url = "http://example.com/" + t;
    b.created = b.modified = 1700000000 + n++;
    menu->append_child(b);
  }
  if (with_query) {
    BookmarkNode q("{Q-" + query_url + "}", Core_Bookmarks::TypeQuery);
    q.name = L"Recent";
    q.url = query_url;
    q.created = q.modified = 1700000100;
    menu->append_child(q);
  }
  std::string text;
  Core_Bookmarks::to_xml_text(root, text);
  return text;
}

// A loopback port where nothing listens.
uint16_t closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class HostDrive : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
    service.reset(new rq_test::service_process(db));
    ASSERT_TRUE(service->running());
  }

  std::unique_ptr<host_process> start_host(const std::string& service_host = "") {
    auto h = std::make_unique<host_process>(
        std::vector<std::string>{RQ_FFX_HOST, RQ_FFX_COMPONENT},
        std::vector<std::string>{"RAVENQUILL_SERVICE_HOST=" +
                                     (service_host.empty() ? "127.0.0.1:" + std::to_string(service->port()) : service_host),
                                 "XDG_STATE_HOME=" + dir.file("state")});
    EXPECT_TRUE(h->running());
    return h;
  }

  // A data folder of its own for one browser profile.
  std::string profile(const std::string& name) {
    std::string folder = dir.file(name);
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Polls until one notification arrives, then a while longer to see that no second one does.
  std::vector<rq_ffx_test::notification> one_round(host_process& h, std::chrono::milliseconds first = 20s) {
    EXPECT_TRUE(h.poll_until(first)) << "no notification";
    EXPECT_FALSE(h.poll_until(300ms)) << "a second notification";
    return h.take_notifications();
  }

  void sign_in(host_process& h, const std::string& folder, const std::string& user, const std::string& pass) {
    h.invoke("SetDataFolder", {folder});
    h.invoke("SetUser", {user, pass});
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
};

TEST_F(HostDrive, UpdateNotifiesOnceWithTheStatusText) {
  // No bookmarks yet: no record, and signed in afterwards.
  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  sign_in(*h, profile("p1"), "alice", "alice-pw");
  EXPECT_EQ(h->invoke("GetSignedIn", {}, info), false);
  EXPECT_EQ(h->invoke("Update"), nullptr);
  auto got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, UPDATE_TOPIC);
  EXPECT_EQ(got[0].data, "ravenquill.kernel.status.no_record");
  EXPECT_EQ(h->invoke("GetSignedIn", {}, info), true);
  EXPECT_EQ(h->invoke("GetBookmarks", {}, info), "");  // no snapshot tree: empty, not an empty document

  // Sync stores the first tree; its topic says OK.
  h->invoke("Sync", {browser_tree({"one", "two"})});
  got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, SYNC_TOPIC);
  EXPECT_EQ(got[0].data, "OK");
  EXPECT_EQ(h->invoke("GetVersion", {}, info), 1);

  // Another profile signs in and gets the tree.
  auto h2 = start_host();
  int64_t info2 = h2->invoke("GetInfo")["object"];
  sign_in(*h2, profile("p2"), "alice", "alice-pw");
  h2->invoke("Update");
  got = one_round(*h2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, UPDATE_TOPIC);
  EXPECT_EQ(got[0].data, "OK");
  EXPECT_EQ(h2->invoke("GetBookmarks", {}, info2), h->invoke("GetBookmarks", {}, info));
  EXPECT_EQ(h2->invoke("MatchesSnapshot", {browser_tree({"one", "two"})}), true);
  EXPECT_EQ(h2->invoke("MatchesSnapshot", {browser_tree({"one"})}), false);
  EXPECT_EQ(h2->invoke("MatchesSnapshot", {"not a tree"}), false);

  // A wrong password.
  auto h3 = start_host();
  sign_in(*h3, profile("p3"), "alice", "wrong");
  h3->invoke("Update");
  got = one_round(*h3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "ravenquill.kernel.status.invalid_password");
}

TEST_F(HostDrive, ServiceStatesGiveTheirStatusTexts) {
  struct row {
    std::vector<std::string> service_args;
    const char* text;
  } rows[] = {{{"--min-client-version", "5"}, "ravenquill.kernel.status.out_of_date"},
              {{"--maintenance"}, "ravenquill.kernel.status.exception"}};
  for (const row& r : rows) {
    service.reset();
    service.reset(new rq_test::service_process(db, r.service_args));
    ASSERT_TRUE(service->running());
    auto h = start_host();
    sign_in(*h, profile("p"), "alice", "alice-pw");
    h->invoke("Update");
    auto got = one_round(*h);
    ASSERT_EQ(got.size(), 1u) << r.text;
    EXPECT_EQ(got[0].topic, UPDATE_TOPIC);
    EXPECT_EQ(got[0].data, r.text);
  }
}

TEST_F(HostDrive, UnreachableServiceGivesConnectFailed) {
  auto h = start_host("127.0.0.1:" + std::to_string(closed_port()));
  sign_in(*h, profile("p"), "alice", "alice-pw");
  h->invoke("Update");
  auto got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, UPDATE_TOPIC);
  EXPECT_EQ(got[0].data, "ravenquill.kernel.status.connect_failed");
}

// A service that accepts and never answers: the connection's idle time-out (10 s in the
// component) ends the request with connect-failed.
TEST_F(HostDrive, SilentServiceEndsAfterTheIdleTimeOut) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 8), 0);  // the kernel completes the handshake; nobody reads
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto h = start_host("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  sign_in(*h, profile("p"), "alice", "alice-pw");
  const auto started = std::chrono::steady_clock::now();
  h->invoke("Update");
  EXPECT_FALSE(h->poll_until(8s)) << "ended before the idle time-out";
  EXPECT_TRUE(h->poll_until(12s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto got = h->take_notifications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "ravenquill.kernel.status.connect_failed");
  EXPECT_GE(seconds, 9.5);
  EXPECT_LE(seconds, 14.0);
  close(s);
}

TEST_F(HostDrive, StatusDuringRequestsAndTopicsOfSyncAndOverwrite) {
  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  sign_in(*h, profile("p"), "alice", "alice-pw");
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");
  h->invoke("Update");
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.updating");
  one_round(*h);
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");

  struct row {
    const char* method;
    const char* status;
    const char* topic;
  } rows[] = {{"Sync", "ravenquill.kernel.status.syncing", SYNC_TOPIC},
              {"Overwrite", "ravenquill.kernel.status.overwriting", OVERWRITE_TOPIC}};
  for (const row& r : rows) {
    h->invoke(r.method, {browser_tree({r.method})});
    EXPECT_EQ(h->invoke("GetStatus", {}, info), r.status);
    auto got = one_round(*h);
    ASSERT_EQ(got.size(), 1u) << r.method;
    EXPECT_EQ(got[0].topic, r.topic);
    EXPECT_EQ(got[0].data, "OK");
    EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");
  }
  EXPECT_EQ(h->invoke("MatchesSnapshot", {browser_tree({"Overwrite"})}), true);

  // Refusals send nothing: an invalid tree.
  h->invoke("Sync", {"<nodeset/>"});
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");
  EXPECT_FALSE(h->poll_until(300ms));
}

TEST_F(HostDrive, SyncBeforeSignInAndCancelledRequestsNeverNotify) {
  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  h->invoke("Sync", {browser_tree({"a"})});
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");
  EXPECT_FALSE(h->poll_until(300ms));

  sign_in(*h, profile("p"), "alice", "alice-pw");
  h->invoke("Update");
  h->invoke("Cancel");
  EXPECT_EQ(h->invoke("GetStatus", {}, info), "ravenquill.kernel.status.idle");
  EXPECT_FALSE(h->poll_until(1500ms));
  // Update was abandoned before its answer: the version is still unknown, so it may run again.
  h->invoke("Update");
  one_round(*h);
  h->invoke("Sync", {browser_tree({"a"})});
  h->invoke("Cancel");
  EXPECT_FALSE(h->poll_until(1500ms));
  EXPECT_TRUE(h->take_notifications().empty());
}

size_t log_lines(const rq_test::service_process& s) {
  const std::string text = s.output();
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// SetService names the service the next SetUser signs in to: the same name there is another
// account, whose cache this profile does not have, and the first service hears nothing of it.
TEST_F(HostDrive, SetServiceSignsInToThatServiceAsAnotherAccount) {
  const std::string db2 = dir.file("second.db");
  ASSERT_EQ(rq_test::run_user_command(db2, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
  rq_test::service_process second(db2);
  ASSERT_TRUE(second.running());
  // Nothing in the environment: the service is the one the script names.
  host_process h({RQ_FFX_HOST, RQ_FFX_COMPONENT}, {"RAVENQUILL_SERVICE_HOST=", "XDG_STATE_HOME=" + dir.file("state")});
  ASSERT_TRUE(h.running());
  const int64_t info = h.invoke("GetInfo")["object"];
  const std::string folder = profile("p");
  h.invoke("SetDataFolder", {folder});
  h.invoke("SetService", {"127.0.0.1:" + std::to_string(service->port())});
  h.invoke("SetUser", {"alice", "alice-pw"});
  h.invoke("Update");
  ASSERT_EQ(one_round(h).at(0).data, "ravenquill.kernel.status.no_record");
  h.invoke("Sync", {browser_tree({"one"})});
  ASSERT_EQ(one_round(h).at(0).data, "OK");
  ASSERT_EQ(h.invoke("GetVersion", {}, info), 1);
  const size_t first_heard = log_lines(*service);
  const size_t second_before = log_lines(second);

  h.invoke("SetService", {" 127.0.0.1:" + std::to_string(second.port()) + " "});
  h.invoke("SetUser", {"alice", "alice-pw"});
  EXPECT_EQ(h.invoke("GetSignedIn", {}, info), false);  // the first service's copy is not this account's
  h.invoke("Update");
  EXPECT_EQ(one_round(h).at(0).data, "ravenquill.kernel.status.no_record");
  h.invoke("Sync", {browser_tree({"two"})});
  EXPECT_EQ(one_round(h).at(0).data, "OK");
  EXPECT_EQ(h.invoke("GetVersion", {}, info), 1);
  EXPECT_GT(log_lines(second), second_before);
  EXPECT_EQ(log_lines(*service), first_heard) << service->output();

  // Back on the first service, the account is as it was left there.
  auto again = start_host();
  const int64_t info2 = again->invoke("GetInfo")["object"];
  sign_in(*again, profile("check"), "alice", "alice-pw");
  again->invoke("Update");
  ASSERT_EQ(one_round(*again).at(0).data, "OK");
  EXPECT_EQ(again->invoke("GetVersion", {}, info2), 1);
  EXPECT_EQ(again->invoke("MatchesSnapshot", {browser_tree({"one"})}), true);
}

TEST_F(HostDrive, NotesAndSignOut) {
  auto h = start_host();
  const std::string folder = profile("p");
  int64_t info = h->invoke("GetInfo")["object"];
  int64_t note = h->invoke("GetLocalNote")["object"];
  sign_in(*h, folder, "alice", "alice-pw");
  const std::string text = "Grüße ✓ \xF0\x9F\x98\x80 line\nnext";
  h->invoke("SetNotes", {text}, note);
  EXPECT_EQ(h->invoke("GetNotes", {}, note), text);
  h->invoke("DeleteNotes", {}, note);
  EXPECT_EQ(h->invoke("GetNotes", {}, note), "");
  EXPECT_FALSE(std::filesystem::exists(folder + "/ravenquill_notes.dat"));

  h->invoke("Update");
  one_round(*h);
  h->invoke("Sync", {browser_tree({"n"})});
  one_round(*h);
  ASSERT_TRUE(std::filesystem::exists(folder + "/ravenquill.dat"));
  h->invoke("SetNotes", {text}, note);

  // Deleting the local data leaves the state in memory.
  h->invoke("DeleteLocalData");
  EXPECT_FALSE(std::filesystem::exists(folder + "/ravenquill.dat"));
  EXPECT_EQ(h->invoke("GetNotes", {}, note), "");
  EXPECT_EQ(h->invoke("GetSignedIn", {}, info), true);
  EXPECT_NE(h->invoke("GetBookmarks", {}, info), "");

  h->invoke("Sync", {browser_tree({"n", "m"})});
  one_round(*h);
  h->invoke("SetNotes", {text}, note);
  h->invoke("SignOut");
  EXPECT_EQ(h->invoke("GetNotes", {}, note), "");
  EXPECT_FALSE(std::filesystem::exists(folder + "/ravenquill.dat"));
  EXPECT_EQ(h->invoke("GetSignedIn", {}, info), false);
  EXPECT_EQ(h->invoke("GetBookmarks", {}, info), "");
  EXPECT_EQ(h->invoke("GetVersion", {}, info), -1);
  EXPECT_EQ(h->invoke("GetUserName", {}, info), "alice");  // the name is kept
}

// The browser edition stays signed in across browser restarts: the host keeps the password of a
// sign-in in the desktop's keyring (a real one on a private bus) and a new host signs in with it;
// forgetting the account deletes the item.
TEST_F(HostDrive, ANewHostSignsInWithThePasswordTheKeyringKept) {
  rq_test::keyring_session keyring(dir.file("keyring"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  const std::string address = "127.0.0.1:" + std::to_string(service->port());
  const std::map<std::string, std::string> item{{"user", "alice"}, {"service", address}};
  auto host_on = [&](const std::string& bus) {
    auto h = std::make_unique<host_process>(
        std::vector<std::string>{RQ_FFX_HOST, RQ_FFX_COMPONENT},
        std::vector<std::string>{"RAVENQUILL_SERVICE_HOST=" + address, "XDG_STATE_HOME=" + dir.file("state"),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus});
    EXPECT_TRUE(h->running());
    return h;
  };
  const std::string folder = profile("p");
  {
    auto h = host_on(keyring.bus_address());
    sign_in(*h, folder, "alice", "alice-pw");
    h->invoke("Update");
    one_round(*h);
    h->invoke("Sync", {browser_tree({"n"})});
    const auto got = one_round(*h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "OK");
  }
  std::string stored;
  ASSERT_TRUE(keyring.lookup(item, stored));
  EXPECT_EQ(stored, "alice-pw");
  EXPECT_EQ(rq_test::files_containing(dir.file("state"), "alice-pw"), std::vector<std::string>{});
  EXPECT_EQ(rq_test::files_containing(folder, "alice-pw"), std::vector<std::string>{});

  // The browser restarts: a new host, and the extension names only the account.
  {
    auto h = host_on(keyring.bus_address());
    h->invoke("SetDataFolder", {folder});
    EXPECT_EQ(h->call(json{{"host", "stored_sign_in"}, {"user", "bob"}})["result"], false);
    const json reply = h->call(json{{"host", "stored_sign_in"}, {"user", "alice"}});
    ASSERT_EQ(reply["result"], true) << reply.dump() << h->error_output();
    int64_t info = h->invoke("GetInfo")["object"];
    EXPECT_EQ(h->invoke("GetUserName", {}, info), "alice");
    // The service takes a sync: the password was right.
    h->invoke("Sync", {browser_tree({"n", "m"})});
    const auto got = one_round(*h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "OK");
    EXPECT_EQ(h->invoke("GetVersion", {}, info), 2);
    // Signing out forgets it.
    h->invoke("SignOut");
    EXPECT_EQ(h->call(json{{"host", "forget_password"}, {"user", "alice"}})["result"], true);
  }
  EXPECT_EQ(keyring.count(item), 0);
  {
    auto h = host_on(keyring.bus_address());
    h->invoke("SetDataFolder", {folder});
    EXPECT_EQ(h->call(json{{"host", "stored_sign_in"}, {"user", "alice"}})["result"], false);
  }
  // With no Secret Service a sign-in still works for the session, the log says the password is not
  // kept, and the next host has nothing to sign in with.
  const std::string nowhere = "unix:path=" + dir.file("no-bus");
  {
    auto h = host_on(nowhere);
    sign_in(*h, folder, "alice", "alice-pw");
    h->invoke("Update");
    one_round(*h);
    h->invoke("Sync", {browser_tree({"n", "m"})});
    const auto got = one_round(*h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "OK");
    h->call(json{{"host", "quit"}});
    EXPECT_EQ(h->wait_exit(10s), 0);
    EXPECT_NE(h->error_output().find("no Secret Service"), std::string::npos) << h->error_output();
  }
  {
    auto h = host_on(nowhere);
    h->invoke("SetDataFolder", {folder});
    EXPECT_EQ(h->call(json{{"host", "stored_sign_in"}, {"user", "alice"}})["result"], false);
  }
  EXPECT_EQ(keyring.count(item), 0);
}

// A write into the browser that did not end (the browser closed during it) leaves the profile
// out of step, across a restart of the host: the next Sync keeps what the profile lacks. Once
// written, the same partial tree is the user's deletions.
TEST_F(HostDrive, AnUnfinishedWriteMakesTheNextSyncKeepEverything) {
  const std::string folder = profile("p");
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  {
    auto h = start_host();
    sign_in(*h, folder, "alice", "alice-pw");
    h->invoke("Update");
    one_round(*h);
    h->invoke("Sync", {browser_tree(all)});
    ASSERT_EQ(one_round(*h).at(0).data, "OK");
    h->invoke("MarkWriting");  // and the browser closes before MarkWritten
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/ravenquill_unwritten.flag"));

  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  sign_in(*h, folder, "alice", "alice-pw");
  ASSERT_EQ(h->invoke("GetSignedIn", {}, info), true) << "signed in from the cache, as after a browser restart";
  h->invoke("Sync", {browser_tree({"a"})});
  ASSERT_EQ(one_round(*h).at(0).data, "OK");
  EXPECT_EQ(h->invoke("MatchesSnapshot", {browser_tree(all)}), true) << "the missing bookmarks were kept";

  // The script wrote the answer: the marker goes, and a later removal is the user's.
  h->invoke("MarkWriting");
  h->invoke("MarkWritten");
  EXPECT_FALSE(std::filesystem::exists(folder + "/ravenquill_unwritten.flag"));
  h->invoke("Sync", {browser_tree({"a"})});
  ASSERT_EQ(one_round(*h).at(0).data, "OK");
  EXPECT_EQ(h->invoke("MatchesSnapshot", {browser_tree({"a"})}), true);
  EXPECT_GT(static_cast<int>(h->invoke("GetVersion", {}, info)), 1);
}

TEST_F(HostDrive, InfoObjectsShowTheSameLiveState) {
  auto h = start_host();
  int64_t early = h->invoke("GetInfo")["object"];
  sign_in(*h, profile("p"), "alice", "alice-pw");
  h->invoke("Update");
  one_round(*h);
  h->invoke("Sync", {browser_tree({"x", "y"})});
  one_round(*h);
  int64_t late = h->invoke("GetInfo")["object"];
  EXPECT_NE(early, late);
  for (const char* getter : {"GetUserName", "GetSignedIn", "GetBookmarks", "GetVersion", "GetDate", "GetStatus"}) {
    json a = h->invoke(getter, {}, early);
    EXPECT_FALSE(a.contains("failed")) << getter;
    EXPECT_EQ(a, h->invoke(getter, {}, late)) << getter;
  }
  EXPECT_NE(h->invoke("GetDate", {}, late), "");
  // Asking an info object for the extension's interface fails in QueryInterface.
  json reply = h->call(json{{"object", late}, {"interface", "IRavenquillExtension"}, {"method", "Poll"}});
  EXPECT_EQ(reply["rv"], NS_NOINTERFACE);
}

// Stores a first tree for alice as the given client type would.
void commit_as(uint16_t port, const std::string& client_type, const std::string& tree) {
  rq_test::request_fields f;
  f.op = "Commit";
  f.username = "alice";
  f.password = "alice-pw";
  f.client_type = client_type;
  f.tree = tree;
  bool closed = false;
  auto frame = rq_test::tcp_exchange(port, rq_test::make_frame(rq_test::make_request(f)), 10s, closed);
  auto reply = rq_test::read_reply(rq_test::reply_payload(frame));
  ASSERT_TRUE(reply.readable);
  ASSERT_EQ(reply.status, "OK");
}

TEST_F(HostDrive, ReconcileKeepsASnapshotTheWebSubmitted) {
  commit_as(service->port(), "WEB", browser_tree({"from-web"}));
  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  sign_in(*h, profile("p"), "alice", "alice-pw");
  h->invoke("Update");
  auto got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data, "OK");
  const std::string before = h->invoke("GetBookmarks", {}, info);
  h->invoke("Reconcile", {browser_tree({"local"}, true)});
  EXPECT_EQ(h->invoke("GetBookmarks", {}, info), before);
  // Nothing became a local change: syncing the snapshot's own tree commits nothing.
  h->invoke("Sync", {before});
  got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "OK");
  EXPECT_EQ(h->invoke("GetVersion", {}, info), 1);
}

TEST_F(HostDrive, ReconcileFollowsTheSubmitter) {
  // Submitted by another edition: the browser's queries stay, the rest comes from the snapshot.
  commit_as(service->port(), "IE", browser_tree({"from-ie"}));
  auto h = start_host();
  int64_t info = h->invoke("GetInfo")["object"];
  sign_in(*h, profile("p"), "alice", "alice-pw");
  // Without a snapshot tree, nothing happens.
  h->invoke("Reconcile", {browser_tree({"local"}, true)});
  EXPECT_EQ(h->invoke("GetBookmarks", {}, info), "");
  h->invoke("Update");
  auto got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data, "OK");
  h->invoke("Reconcile", {browser_tree({"local"}, true)});
  std::string after = h->invoke("GetBookmarks", {}, info);
  EXPECT_NE(after.find("place:sort=8"), std::string::npos) << after;
  EXPECT_NE(after.find("from-ie"), std::string::npos);
  EXPECT_EQ(after.find("/local"), std::string::npos);
  EXPECT_FALSE(h->poll_until(300ms));  // sends nothing
  // The changed snapshot is committed by the next Sync: the service then holds the query.
  h->invoke("Sync", {after});
  got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "OK");
  EXPECT_EQ(h->invoke("GetVersion", {}, info), 2);

  // Now the snapshot was submitted by this edition: Reconcile leaves it as it is.
  const std::string before = h->invoke("GetBookmarks", {}, info);
  h->invoke("Reconcile", {browser_tree({"other"}, true, "place:sort=12")});
  EXPECT_EQ(h->invoke("GetBookmarks", {}, info), before);
  // Nothing to commit either: the next Sync of the same tree asks for updates only.
  h->invoke("Sync", {before});
  got = one_round(*h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(h->invoke("GetVersion", {}, info), 2);
}

TEST_F(HostDrive, SecondInstanceThroughTheHost) {
  auto h = start_host();
  json created = h->call(json{{"host", "create"}});
  ASSERT_EQ(created["rv"], 0);
  int64_t second = created["result"]["object"];
  int64_t info = h->invoke("GetInfo", {}, second)["object"];
  h->invoke("SetUser", {"bob", "pw"});
  EXPECT_EQ(h->invoke("GetUserName", {}, info), "bob");  // one core behind both
  EXPECT_EQ(h->call(json{{"host", "release"}, {"object", second}})["result"], 0);
  EXPECT_EQ(h->invoke("GetUserName", {}, info), "bob");
  EXPECT_TRUE(h->call(json{{"method", "Poll"}, {"object", 99}}).contains("error"));
  EXPECT_EQ(h->call(json{{"host", "quit"}})["result"], nullptr);
  EXPECT_EQ(h->wait_exit(30s), 0);
}

TEST(HostStart, AMissingComponentEndsTheHostWithALogLine) {
  rq_test::temp_dir dir;
  host_process h({RQ_FFX_HOST, dir.file("no-such-component.so")}, {"XDG_STATE_HOME=" + dir.file("state")});
  ASSERT_TRUE(h.running());
  EXPECT_EQ(h.wait_exit(30s), 1);
  EXPECT_NE(h.error_output().find("cannot start"), std::string::npos) << h.error_output();
}

// The browser's side of native messaging: the manifest it found and the frames it sends.
class NativeHost : public HostDrive {
protected:
  const std::string extension_id = "sync@ravenquill.example";

  std::string manifest(const std::string& program = RQ_FFX_HOST) {
    std::string path = dir.file("ravenquill.json");
    std::ofstream(path) << json{{"name", "ravenquill"}, {"description", "test"}, {"path", program},
                                {"type", "stdio"}, {"allowed_extensions", {extension_id}}}.dump();
    return path;
  }

  std::unique_ptr<host_process> start_native(const std::vector<std::string>& browser_args) {
    std::vector<std::string> args{RQ_FFX_HOST, "--native-messaging", "--component", RQ_FFX_COMPONENT};
    args.insert(args.end(), browser_args.begin(), browser_args.end());
    auto h = std::make_unique<host_process>(
        args, std::vector<std::string>{"XDG_STATE_HOME=" + dir.file("state"), "XDG_DATA_HOME=" + dir.file("data"),
                                       "RAVENQUILL_SERVICE_HOST=127.0.0.1:" + std::to_string(service->port())});
    EXPECT_TRUE(h->running());
    return h;
  }

  static std::string header(uint32_t n) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
  }

  // One frame from the host, parsed (null on time-out).
  static json read_frame(host_process& h) {
    std::string head = h.read_raw(4, 20s);
    if (head.size() != 4) return nullptr;
    uint32_t n = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8 |
                 static_cast<unsigned char>(head[2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(head[3])) << 24;
    EXPECT_LE(n, rq_host::MAX_HOST_FRAME);
    std::string body = h.read_raw(n, 20s);
    if (body.size() != n) return nullptr;
    return json::parse(body);
  }

  // One message, joined from its pieces when it came in pieces.
  static json read_message(host_process& h, size_t* pieces = nullptr) {
    json first = read_frame(h);
    if (pieces) *pieces = 1;
    if (!first.is_object() || !first.contains("pieces")) return first;
    std::string text = first["text"];
    size_t n = first["pieces"];
    for (size_t i = 1; i < n; ++i) {
      json next = read_frame(h);
      EXPECT_EQ(next["piece"], i);
      text += next["text"].get<std::string>();
    }
    if (pieces) *pieces = n;
    return json::parse(text);
  }
};

TEST_F(NativeHost, ABadFrameEndsTheConnectionWithALogLine) {
  struct row {
    std::string bytes;
    const char* log;
  } rows[] = {
      {header(rq_host::MAX_BROWSER_FRAME + 1), "refused (limit 67108864)"},
      {header(0xFFFFFFFFu), "refused"},
      {rq_host::encode_frame("{\"id\":1,\"method\":"), "not JSON"},
      {rq_host::encode_frame("{\"id\":2,\"method\":\"\xC3\x28\"}"), "not UTF-8"},
      {header(100) + "{", "input ended inside a frame"},
  };
  const std::string path = manifest();
  for (const row& r : rows) {
    auto h = start_native({path, extension_id});
    // The frame before the bad one is answered; the one after it never is.
    h->write_raw(rq_host::encode_frame(R"({"id":3,"method":"GetInfo"})") + r.bytes +
                 rq_host::encode_frame(R"({"id":4,"method":"GetInfo"})"));
    json first = read_message(*h);
    EXPECT_EQ(first["id"], 3) << r.log;
    h->close_input();
    EXPECT_EQ(h->wait_exit(30s), 1) << r.log;
    EXPECT_TRUE(h->read_raw(1, 200ms).empty()) << r.log;
    const std::string log = h->error_output();
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    EXPECT_NE(log.find("connection ended"), std::string::npos) << log;
  }
}

TEST_F(NativeHost, RefusesAnExtensionItsManifestDoesNotAllow) {
  const std::string ours = manifest();
  std::string other = dir.file("other.json");
  std::ofstream(other) << json{{"name", "ravenquill"}, {"path", "/bin/cat"}, {"type", "stdio"},
                               {"allowed_extensions", {extension_id}}}.dump();
  struct row {
    std::vector<std::string> args;
    const char* log;
  } rows[] = {
      {{ours, "evil@example.com"}, "not allowed"},
      {{other, extension_id}, "another program"},
      {{dir.file("missing.json"), extension_id}, "cannot read"},
      {{}, "missing"},
  };
  for (const row& r : rows) {
    auto h = start_native(r.args);
    h->write_raw(rq_host::encode_frame(R"({"id":1,"method":"GetInfo"})"));
    EXPECT_EQ(h->wait_exit(30s), 3) << r.log;
    EXPECT_TRUE(h->read_raw(1, 200ms).empty()) << r.log;
    EXPECT_NE(h->error_output().find(r.log), std::string::npos) << h->error_output();
  }
  // The allowed one is served.
  auto h = start_native({ours, extension_id});
  h->write_raw(rq_host::encode_frame(R"({"id":1,"method":"GetInfo"})"));
  EXPECT_EQ(read_message(*h)["result"]["object"], 2);
  h->close_input();
  EXPECT_EQ(h->wait_exit(30s), 0);
  // As the browser starts it: no flags of ours, only the manifest's path and the extension's id.
  host_process plain({RQ_FFX_HOST, ours, extension_id}, {"XDG_STATE_HOME=" + dir.file("state")});
  plain.write_raw(rq_host::encode_frame(R"({"id":1,"method":"GetInfo"})"));
  EXPECT_EQ(read_message(plain)["result"]["object"], 2);
  plain.close_input();
  EXPECT_EQ(plain.wait_exit(30s), 0);
  host_process stranger({RQ_FFX_HOST, ours, "evil@example.com"}, {"XDG_STATE_HOME=" + dir.file("state")});
  EXPECT_EQ(stranger.wait_exit(30s), 3);
}

TEST_F(NativeHost, LargeRepliesComeInPiecesAndProfileFoldersStayInside) {
  // A tree of about 2.5 MB as the snapshot, then read back through the browser's 1 MB limit.
  std::vector<std::string> titles;
  for (int i = 0; i < 12000; ++i) titles.push_back("bookmark-number-" + std::to_string(i) + "-\xE6\xB8\xA1");
  const std::string tree = browser_tree(titles);
  ASSERT_GT(tree.size(), 2 * rq_host::MAX_HOST_FRAME);
  auto h = start_native({manifest(), extension_id});
  h->write_raw(rq_host::encode_frame(json{{"id", 1}, {"method", "MergeLocal"}, {"args", {tree}}}.dump()) +
               rq_host::encode_frame(R"({"id":2,"method":"GetInfo"})") +
               rq_host::encode_frame(R"({"id":3,"object":2,"method":"GetBookmarks"})"));
  EXPECT_EQ(read_message(*h)["id"], 1);
  EXPECT_EQ(read_message(*h)["id"], 2);
  size_t pieces = 0;
  json reply = read_message(*h, &pieces);
  EXPECT_GE(pieces, 3u);
  EXPECT_EQ(reply["id"], 3);
  BookmarkNode sent, got;
  Core_Bookmarks::from_xml_text(tree, sent);
  Core_Bookmarks::from_xml_text(reply["result"].get<std::string>(), got);
  ASSERT_EQ(got.type, Core_Bookmarks::TypeFolder);
  EXPECT_EQ(got.find_child(Core_Bookmarks::kGuidMenu)->children.size(), titles.size());
  EXPECT_EQ(rq_test::node_difference(sent, got), "");

  // A profile's own cache folder, made private; a key that would leave the folder is refused.
  h->write_raw(rq_host::encode_frame(R"({"id":4,"host":"data_folder","key":"p-1_A"})") +
               rq_host::encode_frame(R"({"id":5,"host":"data_folder","key":"../x"})") +
               rq_host::encode_frame(R"({"id":6,"host":"data_folder","key":""})"));
  json folder = read_message(*h);
  EXPECT_EQ(folder["result"], dir.file("data") + "/Ravenquill/firefox/p-1_A");
  struct stat st {};
  ASSERT_EQ(::stat(folder["result"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(read_message(*h).contains("error"));
  EXPECT_TRUE(read_message(*h).contains("error"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data") + "/Ravenquill/x"));
  h->close_input();
  EXPECT_EQ(h->wait_exit(30s), 0);
}

}  // namespace
