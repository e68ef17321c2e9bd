// Two clients of the two editions syncing one account through the real service program, on each
// of its databases (an SQLite file and a PostgreSQL server).
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/tree_merge.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "core/socket/socket.h"
#include "tests/bookmarks/merge_oracle.h"
#include "tests/bookmarks/tree_gen.h"
#include "tests/client/client_test_util.h"
#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/temp_dir.h"

using namespace Core_RavenquillClient;
using namespace rq_client_test;
using namespace std::chrono_literals;

namespace {

// One machine: its own edition, cache folder and client.
struct machine {
  machine(int kind, const std::string& folder) : kind(kind), folder(Core_Common::utf8_to_wide(folder)) {
    std::filesystem::create_directories(folder);
    client.edition = kind;  // each client its own edition, whatever the process-wide flag says
  }
  int kind;
  std::wstring folder;
  RavenquillClient client;
};

class EndToEnd : public ::testing::TestWithParam<std::string> {
protected:
  static void SetUpTestSuite() {
    Core_Common::register_core(Core_Common::host_kind::firefox);
    Core_Common::start_all();
  }
  static void TearDownTestSuite() {
    Core_Common::stop_all();
    Core_Common::release_all();
  }

  void SetUp() override {
    // CTest runs this suite once more with RAVENQUILL_TRANSPORT=fallback: the same syncs then go
    // through the fallback transport.
    const char* transport = std::getenv("RAVENQUILL_TRANSPORT");
    const bool fallback_asked = transport && std::string(transport) == "fallback";
    ASSERT_EQ(Core_Socket::transport_in_use() == Core_Socket::transport_kind::fallback, fallback_asked);
    db = rq_test::database_for(GetParam(), dir);
    ASSERT_FALSE(db.empty()) << rq_test::shared_postgres().error();
    ASSERT_EQ(rq_test::run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
    ASSERT_EQ(rq_test::run_user_command(db, "add", "bobby", "bob-pw", {"--iterations", "1000"}), 0);
  }
  void TearDown() override {
    on_update_done = on_sync_done = on_overwrite_done = nullptr;
    data_folder.clear();
  }

  void start_service(const std::vector<std::string>& args = {}) {
    service.reset();
    service.reset(new rq_test::service_process(db, args));
    ASSERT_TRUE(service->running());
  }

  // Makes m the machine whose cache folder is in use, and points it at the service. The
  // process-wide edition flag stays the other edition's: each client follows its own.
  void use(machine& m, uint16_t port = 0) {
    client_kind = m.kind == Core_Bookmarks::ClientIE ? Core_Bookmarks::ClientFirefox : Core_Bookmarks::ClientIE;
    data_folder = m.folder;
    m.client.soap_pool().set_servlet_host("127.0.0.1", port ? port : service->port());
  }

  boost::system::error_code wait(std::optional<boost::system::error_code>& result) {
    const boost::system::error_code e = rq_test::wait_for_result(result);
    EXPECT_TRUE(result.has_value()) << "no completion";
    return e;
  }

  boost::system::error_code update(machine& m) {
    use(m);
    std::optional<boost::system::error_code> result;
    on_update_done = [&](const boost::system::error_code& e) { result = e; };
    m.client.update();
    return wait(result);
  }
  boost::system::error_code sync(machine& m, const std::string& tree) {
    use(m);
    std::optional<boost::system::error_code> result;
    on_sync_done = [&](const boost::system::error_code& e) { result = e; };
    m.client.sync(tree);
    return wait(result);
  }
  boost::system::error_code overwrite(machine& m, const std::string& tree) {
    use(m);
    std::optional<boost::system::error_code> result;
    on_overwrite_done = [&](const boost::system::error_code& e) { result = e; };
    m.client.overwrite(tree);
    return wait(result);
  }
  bool set_user(machine& m, const std::wstring& user, const std::wstring& pw) {
    use(m);
    return m.client.set_user(user, pw);
  }

  // The local tree of a machine after the user added a bookmark to its last known tree.
  static std::string with_bookmark(const Core_Bookmarks::BookmarkNode& tree, const std::string& title) {
    Core_Bookmarks::BookmarkNode edited = tree;
    Core_Bookmarks::BookmarkNode b("{guid-" + title + "}", Core_Bookmarks::TypeBookmark);
    b.name = std::wstring(title.begin(), title.end());
    b.url = "http://example.com/" + title;
    edited.find_child(Core_Bookmarks::kGuidMenu)->children.push_back(b);
    return text_of(edited);
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
};

const boost::system::error_code kOk;

// The three-way merge as first written: it doubles a bookmark that one side moved to another
// folder while the other side edited it.
void literal_merge(const Core_Bookmarks::BookmarkNode& theirs, const Core_Bookmarks::BookmarkNode& base,
                   const Core_Bookmarks::BookmarkNode& mine, bool union_only, Core_Bookmarks::BookmarkNode& out, int kind) {
  oracle::merge(Core_Bookmarks::MergeInput{theirs, base, mine, union_only}, out, {kind, false});
}

size_t count_guid(const Core_Bookmarks::BookmarkNode& n, const std::string& guid) {
  size_t total = n.guid == guid ? 1 : 0;
  for (const auto& c : n.children) total += count_guid(c, guid);
  return total;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST_P(EndToEnd, TwoEditionsShareOneAccount) {
  start_service();
  machine ie(Core_Bookmarks::ClientIE, dir.file("ie"));
  machine fx(Core_Bookmarks::ClientFirefox, dir.file("firefox"));

  // First sign-in: no record yet, but signed in.
  EXPECT_FALSE(set_user(ie, L"alice", L"alice-pw"));
  EXPECT_EQ(update(ie), make_error_code(ErrorNotFound));
  EXPECT_TRUE(ie.client.signed_in);
  EXPECT_EQ(sync(ie, tree_text({"start"})), kOk);
  EXPECT_EQ(ie.client.snapshot.version, 1);
  EXPECT_EQ(ie.client.submit_client_type, "IE");

  // The other edition receives the same tree.
  EXPECT_FALSE(set_user(fx, L"alice", L"alice-pw"));
  EXPECT_EQ(update(fx), kOk);
  EXPECT_EQ(fx.client.snapshot.version, 1);
  EXPECT_EQ(text_of(fx.client.snapshot.tree), text_of(ie.client.snapshot.tree));
  EXPECT_EQ(fx.client.submit_client_type, "IE");

  // Both edit; the second to sync is refused with INVALID_VERSION, merges and commits again.
  const std::string ie_local = with_bookmark(ie.client.snapshot.tree, "from-ie");
  const std::string fx_local = with_bookmark(fx.client.snapshot.tree, "from-firefox");
  EXPECT_EQ(sync(ie, ie_local), kOk);
  EXPECT_EQ(ie.client.snapshot.version, 2);
  EXPECT_EQ(sync(fx, fx_local), kOk);
  EXPECT_EQ(fx.client.snapshot.version, 3);
  EXPECT_NE(service->output().find("user=alice op=Commit status=INVALID_VERSION"), std::string::npos);
  EXPECT_EQ(sync(ie, ie_local), kOk);  // nothing new locally: fetches version 3
  EXPECT_EQ(ie.client.snapshot.version, 3);
  EXPECT_EQ(text_of(ie.client.snapshot.tree), text_of(fx.client.snapshot.tree));
  const std::vector<std::string> titles = menu_titles(ie.client.snapshot.tree);
  EXPECT_TRUE(has(titles, "start") && has(titles, "from-ie") && has(titles, "from-firefox")) << titles.size();

  // Another user sees none of it.
  machine other(Core_Bookmarks::ClientFirefox, dir.file("bobby"));
  set_user(other, L"bobby", L"bob-pw");
  EXPECT_EQ(update(other), make_error_code(ErrorNotFound));
  EXPECT_TRUE(other.client.snapshot.tree.empty());

  // OverWrite replaces the tree; the other side picks it up on its next sync.
  EXPECT_EQ(overwrite(fx, tree_text({"only"})), kOk);
  EXPECT_EQ(fx.client.snapshot.version, 4);
  EXPECT_EQ(sync(ie, text_of(ie.client.snapshot.tree)), kOk);
  EXPECT_EQ(ie.client.snapshot.version, 4);
  EXPECT_EQ(menu_titles(ie.client.snapshot.tree), std::vector<std::string>{"only"});

  // The cache lets a restarted client skip the Update.
  {
    machine again(Core_Bookmarks::ClientIE, dir.file("ie"));
    EXPECT_TRUE(set_user(again, L"alice", L"alice-pw"));
    EXPECT_EQ(again.client.snapshot.version, 4);
  }

  // A wrong password.
  machine wrong(Core_Bookmarks::ClientFirefox, dir.file("wrong"));
  set_user(wrong, L"alice", L"not-the-password");
  EXPECT_EQ(update(wrong), make_error_code(ErrorInvalidPassword));

  // The service stops: transport failure. It comes back on the same database: the data is there.
  const uint16_t old_port = service->port();
  service->stop();
  use(ie, old_port);
  EXPECT_EQ(sync(ie, with_bookmark(ie.client.snapshot.tree, "offline")), make_error_code(ErrorUnknown));
  start_service();
  machine fresh(Core_Bookmarks::ClientFirefox, dir.file("fresh"));
  set_user(fresh, L"alice", L"alice-pw");
  EXPECT_EQ(update(fresh), kOk);
  EXPECT_EQ(fresh.client.snapshot.version, 4);
  EXPECT_EQ(menu_titles(fresh.client.snapshot.tree), std::vector<std::string>{"only"});

  // Signing out deletes the cache: the next sign-in needs the service again.
  use(ie);
  ie.client.sign_out();
  EXPECT_FALSE(std::filesystem::exists(dir.file("ie") + "/ravenquill.dat"));
  EXPECT_FALSE(set_user(ie, L"alice", L"alice-pw"));
}

TEST_P(EndToEnd, MaintenanceAndOutOfDateReachTheOwner) {
  machine m(Core_Bookmarks::ClientFirefox, dir.file("m"));
  start_service({"--maintenance"});
  set_user(m, L"alice", L"alice-pw");
  EXPECT_EQ(update(m), make_error_code(ErrorServerMaintenance));
  m.client.signed_in = true;
  EXPECT_EQ(sync(m, tree_text({"a"})), make_error_code(ErrorServerMaintenance));

  start_service({"--min-client-version", "1"});
  set_user(m, L"alice", L"alice-pw");
  EXPECT_EQ(update(m), make_error_code(ErrorClientOutOfDate));
}

// Refused twice in one Sync: the second merge is based on the server tree of the first refusal,
// so a bookmark the server deleted in between stays deleted. Replies are handed in directly while
// the requests go to a listener that never answers.
TEST_P(EndToEnd, SecondRefusalMergesAgainstTheFirstRefusalsTree) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  machine m(Core_Bookmarks::ClientFirefox, dir.file("m"));
  use(m, silent.local_endpoint().port());
  m.client.set_user(L"alice", L"alice-pw");
  m.client.signed_in = true;
  m.client.snapshot.version = 1;
  m.client.snapshot.tree = tree_of({"s", "x"});
  std::optional<boost::system::error_code> result;
  on_sync_done = [&](const boost::system::error_code& e) { result = e; };

  auto answer = [&](const reply_fields& fields) {
    Core_Common::soap_client_received_t received;
    received.payload = crafted_reply(fields);
    m.client.on_soap_received(received);
  };
  auto sorted_titles = [](const Core_Bookmarks::BookmarkNode& t) {
    std::vector<std::string> v = menu_titles(t);
    std::sort(v.begin(), v.end());
    return v;
  };
  reply_fields refused;
  refused.element = "Commit";
  refused.commit_result = "INVALID_VERSION";

  m.client.sync(tree_text({"s", "x", "a"}));
  ASSERT_TRUE(m.client.request_pending());
  EXPECT_EQ(m.client.sync_baseline, 1);

  refused.version = 2;  // someone added "y"
  refused.tree = tree_text({"s", "x", "y"});
  answer(refused);
  EXPECT_EQ(m.client.sync_baseline, 2);
  EXPECT_EQ(sorted_titles(m.client.local_tree), (std::vector<std::string>{"a", "s", "x", "y"}));

  refused.version = 3;  // and someone deleted "y" again
  refused.tree = tree_text({"s", "x"});
  answer(refused);
  EXPECT_EQ(m.client.sync_baseline, 3);
  EXPECT_EQ(sorted_titles(m.client.local_tree), (std::vector<std::string>{"a", "s", "x"}));
  EXPECT_EQ(m.client.snapshot.version, 1);  // not yet replaced
  EXPECT_FALSE(result.has_value());

  reply_fields accepted;
  accepted.element = "Commit";
  accepted.commit_result = "OK";
  accepted.version = 4;
  accepted.tree = text_of(m.client.local_tree);
  answer(accepted);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(m.client.snapshot.version, 4);
  EXPECT_FALSE(m.client.has_conflict_base);
}

TEST_P(EndToEnd, AMergeThatWouldDoubleABookmarkCommitsAndSavesNothing) {
  start_service();
  machine a(Core_Bookmarks::ClientFirefox, dir.file("a"));
  machine b(Core_Bookmarks::ClientFirefox, dir.file("b"));
  const auto tree = [](const char* menu) {
    return text_of(rqtest::parse_tree(std::string("ROOT[BOOKMARK_TOOLBAR[] BOOKMARK_MENU[") + menu + "] BOOKMARK_UNFILED[]]"));
  };
  set_user(a, L"alice", L"alice-pw");
  EXPECT_EQ(update(a), make_error_code(ErrorNotFound));
  ASSERT_EQ(sync(a, tree("F[x] G[]")), kOk);
  set_user(b, L"alice", L"alice-pw");
  ASSERT_EQ(update(b), kOk);
  ASSERT_EQ(b.client.snapshot.version, 1);
  // A moves x into G and syncs; B renames x where it was and syncs after.
  ASSERT_EQ(sync(a, tree("F[] G[x]")), kOk);
  ASSERT_EQ(a.client.snapshot.version, 2);
  const std::string cache = dir.file("b") + "/ravenquill.dat";
  const std::string cache_before = rq_test::read_text(cache);
  ASSERT_FALSE(cache_before.empty());

  b.client.merge_trees = &literal_merge;
  EXPECT_EQ(sync(b, tree("F[x=renamed] G[]")), make_error_code(ErrorInvalidBookmark));
  EXPECT_TRUE(b.client.merge_refused);
  EXPECT_NE(b.client.failure_detail.find("\"renamed\" (x) is twice"), std::string::npos) << b.client.failure_detail;
  EXPECT_EQ(b.client.snapshot.version, 1);
  EXPECT_EQ(rq_test::read_text(cache), cache_before);
  machine c(Core_Bookmarks::ClientFirefox, dir.file("c"));
  set_user(c, L"alice", L"alice-pw");
  ASSERT_EQ(update(c), kOk);
  EXPECT_EQ(c.client.snapshot.version, 2);
  EXPECT_EQ(text_of(c.client.snapshot.tree), text_of(a.client.snapshot.tree));

  // The merge the client runs takes the same sync through: x once, where A put it, renamed.
  b.client.merge_trees = static_cast<RavenquillClient::merge_fn>(&Core_Bookmarks::merge);
  EXPECT_EQ(sync(b, tree("F[x=renamed] G[]")), kOk);
  EXPECT_FALSE(b.client.merge_refused);
  EXPECT_EQ(b.client.snapshot.version, 3);
  EXPECT_EQ(count_guid(b.client.snapshot.tree, "x"), 1u);
  const Core_Bookmarks::BookmarkNode* g = Core_Bookmarks::find_by_guid(b.client.snapshot.tree, "G");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->children.size(), 1u);
  EXPECT_EQ(g->children[0].name, L"renamed");
}

INSTANTIATE_TEST_SUITE_P(Backends, EndToEnd, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
