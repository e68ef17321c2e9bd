// Reading replies into the client's state, against crafted payloads.
#include <gtest/gtest.h>

#include "core/client/protocol.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "tests/client/client_test_util.h"

using namespace Core_RavenquillClient;
using namespace rq_client_test;

namespace {

// Builds an envelope by hand: two 32-bit big-endian lengths, then the body, with no check that
// they agree. This lets tests supply lengths that contradict the body. For l1 = 4 the first four
// bytes are 0,0,0,4, because each char cast keeps only the low byte of its shifted value.
std::vector<char> raw_envelope(uint32_t l1, uint32_t l2, const std::string& body) {
  std::string e = {char(l1 >> 24), char(l1 >> 16), char(l1 >> 8), char(l1),
                   char(l2 >> 24), char(l2 >> 16), char(l2 >> 8), char(l2)};
  e += body;
  return std::vector<char>(e.begin(), e.end());
}

// Credentials are set directly rather than through set_user, and the Firefox kind is restored for
// every test.
class ReplyReaders : public ::testing::Test {
protected:
  void SetUp() override {
    client_kind = Core_Bookmarks::ClientFirefox;
    client.user_name = L"alice";
    client.password = L"pw";
  }
  RavenquillClient client;  // no servlet: anything it sends fails at once with a transport error
};

}  // namespace

// The Update reader turns each result status into its error code. Statuses it has no mapping for,
// including BUSY, POLICY, ACCESS_DENIED, a lowercase ok and an unknown word, become
// ErrorInvalidProtocol. Every row fails with an error in ravenquill_category and leaves operation
// at None.
TEST_F(ReplyReaders, EachStatusMapsToItsErrorCode) {
  const std::pair<const char*, int> rows[] = {
      {"MAINTENANCE", ErrorServerMaintenance}, {"OUT_OF_DATE", ErrorClientOutOfDate},
      {"BUSY", ErrorInvalidProtocol},          {"EXCEPTION", ErrorServerException},
      {"NO_RECORD", ErrorNotFound},            {"INVALID_PASSWORD", ErrorInvalidPassword},
      {"INVALID_VERSION", ErrorInvalidVersion}, {"PROTOCOL_ERROR", ErrorInvalidProtocol},
      {"POLICY", ErrorInvalidProtocol},        {"ACCESS_DENIED", ErrorInvalidProtocol},
      {"ok", ErrorInvalidProtocol},            {"NOT_A_STATUS", ErrorInvalidProtocol},
  };
  for (const auto& [status, expected] : rows) {
    reply_fields fields;
    // Only the result differs; every other reply field keeps its default.
    fields.result = status;
    boost::system::error_code error;
    client.operation = ClientOperation::Update;
    EXPECT_FALSE(read_update_reply(crafted_reply(fields), error, client)) << status;
    EXPECT_EQ(error, make_error_code(static_cast<RavenquillError>(expected))) << status;
    EXPECT_EQ(&error.category(), &ravenquill_category());
    EXPECT_EQ(client.operation, ClientOperation::None);
  }
}

// Each broken payload is fed to all three readers, and each must report ErrorInvalidProtocol
// without signing in. The Update and Overwrite readers' return values are not checked here.
TEST_F(ReplyReaders, UnreadablePayloadsAreInvalidProtocol) {
  const std::string xml = reply_xml(reply_fields());
  const std::string key = Core_Common::key_settings().protocol_key;
  // Encrypted but never gzipped, so decryption succeeds and inflating fails.
  auto sealed_raw = [&](std::vector<char> plain) {  // encrypted, not gzipped
    Core_Common::encrypt_bytes(key, plain);
    return plain;
  };
  // In "first length too large" the first length is one more than the body's size. In "second
  // length wrong" it claims 5 bytes where only the 3 of abc remain.
  const std::vector<std::pair<const char*, std::vector<char>>> rows = {
      {"empty", {}},
      {"too short to decrypt", std::vector<char>(20, 'x')},
      {"not gzip after decrypting", sealed_raw(std::vector<char>(xml.begin(), xml.end()))},
      {"envelope under 8 bytes", seal_payload({1, 2, 3})},
      {"first length too large", seal_payload(raw_envelope(uint32_t(xml.size() + 1), 0, xml))},
      {"second length wrong", seal_payload(raw_envelope(uint32_t(xml.size()), 5, xml + "abc"))},
      {"message not XML", seal_payload(build_envelope("not xml", ""))},
      {"no Ravenquill/Response", seal_payload(build_envelope("<a><Ravenquill/></a>", ""))},
  };
  for (const auto& [what, payload] : rows) {
    // A fresh client per reader keeps one reader's state from affecting the next; reader 0 is
    // Update, 1 is Sync and 2 is Overwrite.
    for (int reader = 0; reader < 3; ++reader) {
      boost::system::error_code error;
      RavenquillClient c;
      if (reader == 0) {
        read_update_reply(payload, error, c);
      } else if (reader == 1) {
        // In this file read_sync_reply returns false only where it has sent a follow-up commit, so
        // a failed reply still returns true.
        EXPECT_TRUE(read_sync_reply(payload, error, c)) << what;
      } else {
        read_overwrite_reply(payload, error, c);
      }
      EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol)) << what << " reader " << reader;
      EXPECT_FALSE(c.signed_in) << what;
    }
  }
}

// On success the message is moved out and payload shrinks in place to the tree part, with status
// code 0. With lengths 4 and 9 over "<m/>tree", the 4-byte message fits but only 4 bytes remain
// for the claimed 9. The split fails with code 4 and its text, and the message has already been
// extracted.
TEST(Envelope, SplitKeepsTheTreeAndReportsBadLengths) {
  std::vector<char> payload = build_envelope("<m/>", "tree");
  std::vector<char> message;
  envelope_status_t status;
  ASSERT_TRUE(split_envelope(payload, message, status));
  EXPECT_EQ(std::string(message.begin(), message.end()), "<m/>");
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "tree");
  EXPECT_EQ(status.code, 0);

  std::vector<char> bad = raw_envelope(4, 9, "<m/>tree");
  EXPECT_FALSE(split_envelope(bad, message, status));
  EXPECT_EQ(status.code, 4);
  EXPECT_EQ(status.message, "Invalid Extend Protocol.");
  EXPECT_EQ(std::string(message.begin(), message.end()), "<m/>");  // already taken out
}

// Sealed without building the envelope first, a payload opens to exactly the envelope.
TEST(Envelope, SealedFromItsPartsOpensToTheWholeEnvelope) {
  // Grows a tree past 300000 bytes with varying guids, so sealing is also checked on a large
  // input.
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += "<node><guid>" + std::to_string(i * 7919) + "</guid></node>\n";
  // The rows include an empty tree and an empty message.
  const std::pair<std::string, std::string> rows[] = {{"<m/>", ""}, {"<m/>", "tree"}, {"", "x"}, {"<m>x</m>", large}};
  for (const auto& [xml, tree] : rows) {
    SCOPED_TRACE(tree.size());
    std::vector<char> sealed = seal_envelope(xml, tree);
    // The one-argument open_payload decrypts and inflates in place, leaving exactly what
    // build_envelope produces from the same parts.
    ASSERT_TRUE(open_payload(sealed));
    EXPECT_EQ(sealed, build_envelope(xml, tree));
  }
}

// A reply with no result is read as OK. Its Update element supplies version 7, the date, the
// submitting client type and the tree. The error starts as ErrorUnknown, to show that a success
// clears it.
TEST_F(ReplyReaders, UpdateReplyWithoutResultIsOkAndAdoptsTheServerState) {
  reply_fields fields;
  fields.result.reset();
  fields.element = "Update";
  fields.version = 7;
  fields.submit_client_type = "IE";
  fields.tree = tree_text({"a", "b"});
  boost::system::error_code error = make_error_code(ErrorUnknown);
  ASSERT_TRUE(read_update_reply(crafted_reply(fields), error, client));
  EXPECT_FALSE(error);
  EXPECT_TRUE(client.signed_in);
  EXPECT_EQ(client.snapshot.version, 7);
  EXPECT_EQ(client.snapshot.date, fields.date);
  EXPECT_EQ(client.submit_client_type, "IE");
  EXPECT_EQ(menu_titles(client.snapshot.tree), (std::vector<std::string>{"a", "b"}));
}

// OK with no Update element signs in but keeps the cached version and tree.
TEST_F(ReplyReaders, UpdateReplyOkWithoutElementChangesNothing) {
  client.snapshot.version = 3;
  client.snapshot.tree = tree_of({"x"});
  boost::system::error_code error;
  ASSERT_TRUE(read_update_reply(crafted_reply(reply_fields()), error, client));
  EXPECT_FALSE(error);
  EXPECT_TRUE(client.signed_in);
  EXPECT_EQ(client.snapshot.version, 3);
  EXPECT_EQ(menu_titles(client.snapshot.tree), std::vector<std::string>{"x"});
}

// NO_RECORD counts as a sign-in, yet the reader returns false with ErrorNotFound, and the version
// stays at the fresh client's -1.
TEST_F(ReplyReaders, UpdateReplyNoRecordSignsInButReportsNotFound) {
  reply_fields fields;
  fields.result = "NO_RECORD";
  boost::system::error_code error;
  EXPECT_FALSE(read_update_reply(crafted_reply(fields), error, client));
  EXPECT_EQ(error, make_error_code(ErrorNotFound));
  EXPECT_TRUE(client.signed_in);
  EXPECT_EQ(client.snapshot.version, -1);
}

// An Update element must carry a version, or the whole reply is ErrorInvalidProtocol.
TEST_F(ReplyReaders, UpdateElementWithoutVersionIsInvalid) {
  reply_fields fields;
  fields.element = "Update";
  fields.version.reset();
  boost::system::error_code error;
  EXPECT_FALSE(read_update_reply(crafted_reply(fields), error, client));
  EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol));
}

// Unlike the Update reader, the Sync reader treats POLICY as success and changes nothing but the
// operation. NO_RECORD also succeeds: it keeps version 0 and clears the tree and the submitting
// client type.
TEST_F(ReplyReaders, SyncReplyPolicyAndNoRecordFinishWithSuccess) {
  client.snapshot.version = 4;
  client.snapshot.tree = tree_of({"kept"});
  client.submit_client_type = "IE";
  client.operation = ClientOperation::Sync;

  reply_fields policy;
  policy.result = "POLICY";
  boost::system::error_code error = make_error_code(ErrorUnknown);
  EXPECT_TRUE(read_sync_reply(crafted_reply(policy), error, client));
  EXPECT_FALSE(error);
  EXPECT_EQ(client.operation, ClientOperation::None);
  EXPECT_EQ(client.snapshot.version, 4);  // nothing else changes

  // NO_RECORD for an account this computer never synced (version 0 after a NO_RECORD sign-in).
  reply_fields no_record;
  no_record.result = "NO_RECORD";
  client.snapshot.version = 0;
  client.operation = ClientOperation::Sync;
  EXPECT_TRUE(read_sync_reply(crafted_reply(no_record), error, client));
  EXPECT_FALSE(error);
  EXPECT_EQ(client.snapshot.version, 0);
  EXPECT_TRUE(client.snapshot.tree.empty());
  EXPECT_TRUE(client.submit_client_type.empty());
}

// An accepted Commit replaces the version and tree and clears local_changed and last_error.
// submit_client_type becomes FIREFOX, matching the kind set in SetUp.
TEST_F(ReplyReaders, SyncCommitAcceptedReplacesTheSnapshot) {
  client.local_changed = true;
  reply_fields fields;
  fields.element = "Commit";
  fields.commit_result = "OK";
  fields.version = 9;
  fields.tree = tree_text({"merged"});
  boost::system::error_code error;
  EXPECT_TRUE(read_sync_reply(crafted_reply(fields), error, client));
  EXPECT_FALSE(error);
  EXPECT_FALSE(client.last_error);
  EXPECT_EQ(client.snapshot.version, 9);
  EXPECT_FALSE(client.local_changed);
  EXPECT_EQ(client.submit_client_type, "FIREFOX");
  EXPECT_EQ(menu_titles(client.snapshot.tree), std::vector<std::string>{"merged"});
}

// INVALID_VERSION where the server's tree already equals local_tree needs no new commit. The
// client adopts version 5 and clears local_changed.
TEST_F(ReplyReaders, SyncInvalidVersionWithAnEqualTreeFinishesWithSuccess) {
  client.snapshot.version = 1;
  client.snapshot.tree = tree_of({"a"});
  client.local_tree = tree_of({"a", "b"});
  client.local_changed = true;
  client.operation = ClientOperation::Sync;
  bool sent_again = false;
  // Any follow-up request would fail in transport at once and call this, so sent_again shows
  // whether one was sent.
  on_sync_done = [&](const boost::system::error_code&) { sent_again = true; };
  reply_fields fields;
  fields.element = "Commit";
  fields.commit_result = "INVALID_VERSION";
  fields.version = 5;
  fields.tree = tree_text({"a", "b"});  // someone else already stored exactly our tree
  boost::system::error_code error = make_error_code(ErrorUnknown);
  EXPECT_TRUE(read_sync_reply(crafted_reply(fields), error, client));
  // The callback captures locals of this test, so it must not outlive it.
  on_sync_done = nullptr;
  EXPECT_FALSE(error);
  EXPECT_FALSE(sent_again);  // no follow-up request was attempted
  EXPECT_EQ(client.snapshot.version, 5);
  EXPECT_EQ(client.operation, ClientOperation::None);
  EXPECT_FALSE(client.local_changed);
}

// INVALID_VERSION with a different tree merges again against the snapshot. Base {a}, local
// {a,mine}, server {a,theirs} gives a tree holding both mine and theirs. sync_baseline becomes the
// refused reply's version 2, and a follow-up commit is sent, so the reader returns false and the
// snapshot keeps version 1.
TEST_F(ReplyReaders, SyncInvalidVersionWithADifferentTreeRecommitsTheMerge) {
  client.snapshot.version = 1;
  client.snapshot.tree = tree_of({"a"});
  client.local_tree = tree_of({"a", "mine"});
  client.operation = ClientOperation::Sync;
  reply_fields fields;
  fields.element = "Commit";
  fields.commit_result = "INVALID_VERSION";
  fields.version = 2;
  fields.tree = tree_text({"a", "theirs"});
  boost::system::error_code error;
  // The follow-up Commit is sent; with no servlet it fails at once in transport.
  boost::system::error_code reported;
  on_sync_done = [&](const boost::system::error_code& e) { reported = e; };
  EXPECT_FALSE(read_sync_reply(crafted_reply(fields), error, client));
  on_sync_done = nullptr;
  EXPECT_EQ(reported, make_error_code(ErrorUnknown));
  const std::vector<std::string> titles = menu_titles(client.local_tree);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "mine"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "theirs"), titles.end());
  EXPECT_EQ(client.sync_baseline, 2);
  EXPECT_EQ(client.snapshot.version, 1);  // replaced only when a commit goes through

  // A refusal that names the very version we committed on cannot be resolved by committing again.
  client.local_tree = tree_of({"a", "mine", "more"});
  client.operation = ClientOperation::Sync;
  reported = boost::system::error_code();
  on_sync_done = [&](const boost::system::error_code& e) { reported = e; };
  EXPECT_TRUE(read_sync_reply(crafted_reply(fields), error, client));
  on_sync_done = nullptr;
  EXPECT_EQ(error, make_error_code(ErrorInvalidVersion));
  EXPECT_FALSE(reported);  // nothing was sent
  EXPECT_EQ(client.operation, ClientOperation::None);
}

// Whether a reply with neither element is valid depends on sync_sent_update.
TEST_F(ReplyReaders, SyncReplyWithNeitherElement) {
  // After a Commit this is a broken reply; after an Update it means "already the newest".
  boost::system::error_code error;
  client.sync_sent_update = false;
  EXPECT_TRUE(read_sync_reply(crafted_reply(reply_fields()), error, client));
  EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol));
  client.sync_sent_update = true;
  EXPECT_TRUE(read_sync_reply(crafted_reply(reply_fields()), error, client));
  EXPECT_FALSE(error);
}

// Any other commit result maps through the same status table as a top-level result.
TEST_F(ReplyReaders, SyncCommitWithAnotherResultFails) {
  reply_fields fields;
  fields.element = "Commit";
  fields.commit_result = "INVALID_PASSWORD";
  fields.version = 2;
  boost::system::error_code error;
  EXPECT_TRUE(read_sync_reply(crafted_reply(fields), error, client));
  EXPECT_EQ(error, make_error_code(ErrorInvalidPassword));
}

// Overwrite ignores commit_result but needs the Commit version. Without it the reply is
// ErrorInvalidProtocol, and a top-level status such as MAINTENANCE still maps to its own error.
TEST_F(ReplyReaders, OverwriteReplyNeedsACommitWithVersion) {
  reply_fields fields;
  fields.element = "Commit";
  fields.commit_result = "ANYTHING";  // not read
  fields.version = 12;
  fields.tree = tree_text({"over"});
  boost::system::error_code error;
  EXPECT_TRUE(read_overwrite_reply(crafted_reply(fields), error, client));
  EXPECT_FALSE(error);
  EXPECT_EQ(client.snapshot.version, 12);

  fields.version.reset();
  EXPECT_FALSE(read_overwrite_reply(crafted_reply(fields), error, client));
  EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol));
  reply_fields maintenance;
  maintenance.result = "MAINTENANCE";
  EXPECT_FALSE(read_overwrite_reply(crafted_reply(maintenance), error, client));
  EXPECT_EQ(error, make_error_code(ErrorServerMaintenance));
}
