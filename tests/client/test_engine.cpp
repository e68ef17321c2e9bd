// The client's operations that decide locally, before or instead of a request.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/text.h"
#include "tests/client/client_test_util.h"
#include "tests/support/temp_dir.h"

using namespace Core_RavenquillClient;
using namespace rq_client_test;

namespace {

// With no servlet configured, any request the client sends fails synchronously in transport, so a
// completion with error 10 means "a request was sent" and no completion means "nothing was sent".
class EngineTest : public ::testing::Test {
protected:
  // client_kind is assigned rather than declared here, so it outlives each test; resetting it to
  // Firefox keeps a test that switches to IE from leaking into the next one. Each completion
  // callback appends its operation's name and error to completions, so a test sees both how many
  // requests were sent and in what order.
  void SetUp() override {
    client_kind = Core_Bookmarks::ClientFirefox;
    data_folder = Core_Common::utf8_to_wide(dir.path());
    on_update_done = [this](const boost::system::error_code& e) { completions.push_back({"update", e}); };
    on_sync_done = [this](const boost::system::error_code& e) { completions.push_back({"sync", e}); };
    on_overwrite_done = [this](const boost::system::error_code& e) { completions.push_back({"overwrite", e}); };
  }
  // The callbacks capture this, and the fixture is destroyed after the test, so leaving them set
  // would let a later test's client call into a dead fixture.
  void TearDown() override {
    on_update_done = on_sync_done = on_overwrite_done = nullptr;
    data_folder.clear();
  }
  // Marks the client signed in by setting its fields directly, with no Update request; the default
  // version 3 is a known version, so update() sends nothing unless a test sets it back to -1.
  void sign_in_with_snapshot(const std::vector<std::string>& titles, int version = 3) {
    client.set_user(L"alice", L"pw");
    client.signed_in = true;
    client.snapshot.version = version;
    client.snapshot.tree = tree_of(titles);
  }

  rq_test::temp_dir dir;
  RavenquillClient client;
  // Filled only by the callbacks installed in SetUp, in the order the client reports completions.
  std::vector<std::pair<std::string, boost::system::error_code>> completions;
};

// The error every request reports here, because with no servlet each send fails synchronously in
// transport.
const boost::system::error_code kTransport = make_error_code(ErrorUnknown);

}  // namespace

// Before sign-in, sync and overwrite refuse with ErrorNotLoginned. After sign-in, each unusable
// tree text is refused with ErrorInvalidBookmark: empty, an empty nodeset, non-XML, and a nodeset
// holding one node. Every refusal happens before a request, so completions stays empty and
// operation stays None.
TEST_F(EngineTest, RefusalsSetLastErrorAndSendNothing) {
  client.sync(tree_text({"a"}));
  EXPECT_EQ(client.last_error, make_error_code(ErrorNotLoginned));
  client.overwrite(tree_text({"a"}));
  EXPECT_EQ(client.last_error, make_error_code(ErrorNotLoginned));

  sign_in_with_snapshot({"a"});
  for (const std::string bad : {"", "<nodeset/>", "not xml", "<nodeset><node><guid>g</guid><type>bookmark</type>"
                                                              "<name>n</name></node></nodeset>"}) {
    client.sync(bad);
    EXPECT_EQ(client.last_error, make_error_code(ErrorInvalidBookmark)) << bad;
    client.overwrite(bad);
    EXPECT_EQ(client.last_error, make_error_code(ErrorInvalidBookmark)) << bad;
  }
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(client.operation, ClientOperation::None);
}

// update() sends only while the snapshot version is -1. With version 4 nothing is sent. With -1
// exactly one update completion arrives, and last_error records the transport error. A fresh
// client with no user set sends nothing, so the count stays at 1.
TEST_F(EngineTest, UpdateOnlyWhileTheVersionIsUnknown) {
  client.set_user(L"alice", L"pw");
  client.snapshot.version = 4;  // as after a loaded cache
  client.update();
  EXPECT_TRUE(completions.empty());

  client.snapshot.version = -1;
  client.update();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], std::make_pair(std::string("update"), kTransport));
  EXPECT_EQ(client.last_error, kTransport);

  RavenquillClient nameless;
  nameless.update();
  EXPECT_EQ(completions.size(), 1u);
}

// While a Sync or OverWrite is in flight, update() neither replaces the operation nor sends.
TEST_F(EngineTest, UpdateDoesNotInterruptASyncOrOverwrite) {
  client.set_user(L"alice", L"pw");
  for (ClientOperation busy : {ClientOperation::Sync, ClientOperation::OverWrite}) {
    client.operation = busy;
    client.update();
    EXPECT_EQ(client.operation, busy);
  }
  EXPECT_TRUE(completions.empty());
}

// Each call sends at once and fails in transport, so the completions come in call order, and
// operation is back to None afterwards.
TEST_F(EngineTest, TransportFailuresReachTheOperationsCallback) {
  sign_in_with_snapshot({"a"});
  client.overwrite(tree_text({"a", "b"}));
  client.sync(tree_text({"a", "c"}));
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0], std::make_pair(std::string("overwrite"), kTransport));
  EXPECT_EQ(completions[1], std::make_pair(std::string("sync"), kTransport));
  EXPECT_EQ(client.operation, ClientOperation::None);

  // A failure while nothing is in flight calls nobody and reports a server exception.
  client.on_soap_error(Core_Common::service_error_t{4, L"Unexpected Disconnect"}, {});
  // Still two: the error above reached no callback.
  EXPECT_EQ(completions.size(), 2u);
  EXPECT_EQ(client.last_error, make_error_code(ErrorServerException));
}

// needs_commit merges three ways, with the snapshot as the base. Base {a,b}, local {a,b,mine},
// server {b,theirs}: the server dropped a and added theirs, and local added mine, giving
// {b,mine,theirs}. That differs from the server's tree, so a commit is needed. When local already
// equals the server's tree it returns false.
TEST_F(EngineTest, NeedsCommitMergesTheServersChangesIntoTheLocalTree) {
  sign_in_with_snapshot({"a", "b"});
  client.local_tree = tree_of({"a", "b", "mine"});
  BookmarkSnapshot record;
  record.version = 4;
  record.tree = tree_of({"b", "theirs"});  // the server deleted "a" and added "theirs"
  EXPECT_TRUE(client.needs_commit(record));
  std::vector<std::string> merged = menu_titles(client.local_tree);
  // Sorted because only the merged set is asserted, not its order.
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, (std::vector<std::string>{"b", "mine", "theirs"}));

  client.local_tree = tree_of({"b", "theirs"});
  EXPECT_FALSE(client.needs_commit(record));

  // Without a snapshot to merge against, nothing on either side is dropped.
  client.snapshot.tree = Core_Bookmarks::BookmarkNode();
  client.local_tree = tree_of({"mine"});
  EXPECT_TRUE(client.needs_commit(record));
  std::vector<std::string> titles = menu_titles(client.local_tree);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "mine", "theirs"}));
}

// With the IE kind, a tree that only reorders a,b,c is not a change: sync sends an Update instead
// of a Commit, and local_tree keeps the snapshot's order. Under Firefox the same reorder makes
// sync commit.
TEST_F(EngineTest, InternetExplorerOrderAloneCausesNoCommit) {
  client_kind = Core_Bookmarks::ClientIE;
  sign_in_with_snapshot({"a", "b", "c"});
  client.sync(tree_text({"c", "a", "b"}));
  // Nothing to commit: the client asked for an Update (and failed in transport).
  EXPECT_TRUE(client.sync_sent_update);
  EXPECT_EQ(menu_titles(client.local_tree), (std::vector<std::string>{"a", "b", "c"}));

  client_kind = Core_Bookmarks::ClientFirefox;
  client.sync(tree_text({"c", "a", "b"}));
  EXPECT_FALSE(client.sync_sent_update);  // in Firefox the order is data
}

// merge_local with no snapshot tree adopts the tree as it is, without marking a change. Later
// calls union it with the snapshot, so x survives a tree holding only y, and local_changed is set
// only when something was added. Text that does not parse leaves the snapshot's two titles as they
// were.
TEST_F(EngineTest, MergeLocalIsAUnionAndMarksLocalChanges) {
  client.set_user(L"alice", L"pw");
  client.merge_local(tree_text({"x"}));  // no snapshot tree yet: taken as is
  EXPECT_EQ(menu_titles(client.snapshot.tree), std::vector<std::string>{"x"});
  EXPECT_FALSE(client.local_changed);

  client.merge_local(tree_text({"y"}));
  const std::vector<std::string> titles = menu_titles(client.snapshot.tree);
  EXPECT_EQ(titles.size(), 2u);  // "x" is not deleted
  EXPECT_TRUE(client.local_changed);

  client.local_changed = false;
  client.merge_local(tree_text({"x"}));
  EXPECT_FALSE(client.local_changed);
  client.merge_local("garbage");
  EXPECT_EQ(menu_titles(client.snapshot.tree).size(), 2u);
}

// False while there is no snapshot tree, true only for an equal tree, and false for text that does
// not parse.
TEST_F(EngineTest, MatchesSnapshot) {
  client.set_user(L"alice", L"pw");
  EXPECT_FALSE(client.matches_snapshot(tree_text({"a"})));  // no snapshot
  client.snapshot.tree = tree_of({"a"});
  EXPECT_TRUE(client.matches_snapshot(tree_text({"a"})));
  EXPECT_FALSE(client.matches_snapshot(tree_text({"b"})));
  EXPECT_FALSE(client.matches_snapshot("junk"));
}

// local_changed alone makes sync commit even when the tree equals the snapshot; once it is
// cleared, the same tree leads to an Update.
TEST_F(EngineTest, LocalChangesForceACommit) {
  sign_in_with_snapshot({"a"});
  client.local_changed = true;
  client.sync(tree_text({"a"}));
  EXPECT_FALSE(client.sync_sent_update);
  client.local_changed = false;
  client.sync(tree_text({"a"}));
  EXPECT_TRUE(client.sync_sent_update);
}
