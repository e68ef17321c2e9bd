// The three requests as the service will read them.
#include <gtest/gtest.h>

#include "core/client/protocol.h"
#include "core/client/ravenquill_client.h"
#include "tests/client/client_test_util.h"

using namespace Core_RavenquillClient;
using namespace rq_client_test;

namespace {

// One decoded request: the operation element's name, its child element names in order, the parsed
// document, and in `tree` whatever split_envelope leaves in the payload after taking the message
// out.
struct opened {
  std::vector<std::string> names;  // children of the operation element, in order
  std::string operation;
  Core_Common::xml_node_t doc;
  std::string tree;
};

// Unwraps the payload with open_payload, then split_envelope, then parses the message and checks
// the Ravenquill/Request shape. It is void because gtest's ASSERT macros can only return from a
// void function.
void open(std::vector<char> payload, opened& out) {
  ASSERT_TRUE(open_payload(payload));
  std::vector<char> message;
  envelope_status_t status;
  ASSERT_TRUE(split_envelope(payload, message, status));
  out.tree.assign(payload.begin(), payload.end());
  const std::string xml(message.begin(), message.end());
  // rfind with position 0 only tests whether the message begins with the declaration; it does not
  // search further in.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u) << xml;
  ASSERT_TRUE(out.doc.parse(message));
  EXPECT_EQ(out.doc.name, L"Ravenquill");
  const Core_Common::xml_node_t* request = out.doc.find_path(L"Ravenquill/Request");
  ASSERT_TRUE(request);
  // Request must hold exactly one child, the operation element, whose own children become `names`.
  ASSERT_EQ(request->children.size(), 1u);
  const Core_Common::xml_node_t* op = request->children[0];
  out.operation.assign(op->name.begin(), op->name.end());
  for (const auto* c : op->children) out.names.emplace_back(c->name.begin(), c->name.end());
}

// Reads a named child of the operation element as narrow text. It dereferences find_path's result
// unchecked, so it assumes `open` already succeeded on this `opened`.
std::string text(const opened& o, const wchar_t* name) {
  std::string s;
  o.doc.find_path(L"Ravenquill/Request")->children[0]->child_text_ansi(name, s);
  return s;
}

}  // namespace

TEST(Requests, ShapesOfTheThreeRequests) {
  RavenquillClient client;
  // A non-ASCII letter in the user name and XML markup characters in the password show that both
  // travel as UTF-8 text, escaped so that they read back unchanged.
  client.user_name = L"al\u00efce";
  client.password = L"p<w>&";
  client.snapshot.version = 6;
  client.local_tree = tree_of({"a"});

  // client_kind is a global that the builders read; it decides the ClientType text: IE here,
  // FIREFOX and an empty string further down.
  client_kind = Core_Bookmarks::ClientIE;
  opened update;
  open(build_update_request(client), update);
  EXPECT_EQ(update.operation, "Update");
  EXPECT_EQ(update.names, (std::vector<std::string>{"Username", "Password", "ClientVersion", "BookmarkVersionBaseline"}));
  EXPECT_TRUE(update.tree.empty());  // second length 0
  // U+00EF becomes the two UTF-8 bytes c3 af. The literal is split so that "ce" is not taken as
  // more hex digits of the escape.
  EXPECT_EQ(text(update, L"Username"), "al\xc3\xaf" "ce");
  EXPECT_EQ(text(update, L"Password"), "p<w>&");
  EXPECT_EQ(text(update, L"ClientVersion"), "0");
  EXPECT_EQ(text(update, L"BookmarkVersionBaseline"), "6");

  // A negative snapshot version goes out as baseline 0.
  client.snapshot.version = -1;
  opened first_update;
  open(build_update_request(client), first_update);
  EXPECT_EQ(text(first_update, L"BookmarkVersionBaseline"), "0");

  opened commit;
  // The second argument is the baseline that is sent, 6 here. Unlike Update, a commit carries the
  // local tree's text after the message.
  open(build_commit_request(client, 6), commit);
  EXPECT_EQ(commit.operation, "Commit");
  EXPECT_EQ(commit.names,
            (std::vector<std::string>{"Username", "Password", "ClientVersion", "ClientType", "BookmarkVersionBaseline"}));
  EXPECT_EQ(text(commit, L"ClientType"), "IE");
  EXPECT_EQ(text(commit, L"BookmarkVersionBaseline"), "6");
  EXPECT_EQ(commit.tree, text_of(client.local_tree));

  client_kind = Core_Bookmarks::ClientFirefox;
  opened over;
  // Overwrite adds OverWrite=true before ClientType. Its baseline reads 0 with the snapshot
  // version still at -1.
  open(build_overwrite_request(client), over);
  EXPECT_EQ(over.names, (std::vector<std::string>{"Username", "Password", "ClientVersion", "OverWrite", "ClientType",
                                                  "BookmarkVersionBaseline"}));
  EXPECT_EQ(text(over, L"OverWrite"), "true");
  EXPECT_EQ(text(over, L"ClientType"), "FIREFOX");
  EXPECT_EQ(text(over, L"BookmarkVersionBaseline"), "0");
  EXPECT_EQ(over.tree, text_of(client.local_tree));

  // With ClientNone the ClientType element is still written, with empty text.
  client_kind = Core_Bookmarks::ClientNone;
  opened none;
  open(build_commit_request(client, 0), none);
  EXPECT_EQ(text(none, L"ClientType"), "");
}
