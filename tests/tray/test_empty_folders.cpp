// Empty folders travel like any other folder: end to end through the service program, with two
// favourites computers (the `ravenquill` program) and a browser of the other edition (its
// commits made by hand on the wire).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "core/common/text.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;
using Core_Bookmarks::BookmarkNode;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";

using folders_t = std::set<std::string>;

// The account's folders in the same form (the menu is the favourites folder, the toolbar "Links").
folders_t folders_of_tree(const BookmarkNode& tree) {
  folders_t out;
  std::function<void(const BookmarkNode&, const std::string&)> walk = [&](const BookmarkNode& n, const std::string& at) {
    for (const auto& c : n.children) {
      if (c.type != Core_Bookmarks::TypeFolder) continue;
      const std::string path = (at.empty() ? "" : at + "/") + Core_Common::wide_to_utf8(c.name);
      out.insert(path);
      walk(c, path);
    }
  };
  for (const auto& root : tree.children) {
    if (root.guid == Core_Bookmarks::kGuidMenu) walk(root, "");
    if (root.guid == Core_Bookmarks::kGuidToolbar) {
      out.insert("Links");
      walk(root, "Links");
    }
  }
  return out;
}

class EmptyFolders : public ::testing::Test {
public:  // the table's steps reach the fixture
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
    for (const computer* pc : {&laptop, &desktop}) fs::create_directories(fs::path(pc->favourites()) / "Links");
    laptop.add("Keep/a", "http://example.com/a");
  }
  uint16_t port() const { return service->port(); }
  account_state account() const { return read_account(port(), kUser, kPassword); }
  BookmarkNode account_tree() const {
    BookmarkNode tree;
    Core_Bookmarks::from_xml_text(account().tree, tree);
    return tree;
  }
  void sign_in_both() {
    for (const computer* pc : {&laptop, &desktop}) {
      const run_result r = pc->sign_in(kUser, kPassword, port());
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
  }
  void sync(const computer& pc) {
    const run_result r = pc.sync(port());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // A browser of the other edition puts an empty folder into the account's menu.
  void browser_adds_folder(const std::string& guid, const std::wstring& name) {
    const account_state now = account();
    BookmarkNode tree;
    ASSERT_TRUE(Core_Bookmarks::from_xml_text(now.tree, tree));
    BookmarkNode folder(guid, Core_Bookmarks::TypeFolder);
    folder.name = name;
    tree.find_child(Core_Bookmarks::kGuidMenu)->children.push_back(folder);
    rq_test::request_fields f;
    f.op = "Commit";
    f.username = kUser;
    f.password = kPassword;
    f.baseline = now.version;
    Core_Bookmarks::to_xml_text(tree, f.tree);
    const rq_test::parsed_reply reply = rq_test::read_reply(rq_test::round_trip(port(), rq_test::make_frame(rq_test::make_request(f))));
    ASSERT_EQ(reply.status, "OK");
    ASSERT_EQ(account().version, now.version + 1);
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  computer laptop{dir.path(), "laptop"};
  computer desktop{dir.path(), "desktop"};
};

TEST_F(EmptyFolders, TravelLikeAnyFolder) {
  struct row {
    const char* name;
    std::function<void(EmptyFolders&)> act;
    folders_t expected;
  };
  auto at = [](const computer& pc, const std::string& rel) { return fs::path(pc.favourites()) / rel; };
  const std::vector<row> rows = {
      {"made on disk, it reaches the account and the other computer",
       [&](EmptyFolders& t) {
         fs::create_directories(at(t.laptop, "To read"));
         fs::create_directories(at(t.laptop, "Deep/er"));
         t.sync(t.laptop);
         t.sync(t.desktop);
       },
       {"Links", "Keep", "To read", "Deep", "Deep/er"}},
      {"put on the account by the other edition, it survives the favourites computers' syncs",
       [&](EmptyFolders& t) {
         t.browser_adds_folder("{later}", L"Later");
         const long long version = t.account().version;
         for (int i = 0; i < 2; ++i) {
           t.sync(t.laptop);
           t.sync(t.desktop);
         }
         EXPECT_EQ(t.account().version, version);  // nothing committed: the folder was not taken away
       },
       {"Links", "Keep", "Later"}},
      {"deleted on one computer, it is deleted everywhere",
       [&](EmptyFolders& t) {
         fs::create_directories(at(t.laptop, "Old"));
         t.sync(t.laptop);
         t.sync(t.desktop);
         ASSERT_TRUE(fs::is_directory(at(t.desktop, "Old")));
         fs::remove_all(at(t.desktop, "Old"));
         t.sync(t.desktop);
         t.sync(t.laptop);
       },
       {"Links", "Keep"}},
      {"renamed, it follows",
       [&](EmptyFolders& t) {
         fs::create_directories(at(t.laptop, "Draft"));
         t.sync(t.laptop);
         t.sync(t.desktop);
         fs::rename(at(t.desktop, "Draft"), at(t.desktop, "Final"));
         t.sync(t.desktop);
         t.sync(t.laptop);
       },
       {"Links", "Keep", "Final"}},
      {"moved, it follows",
       [&](EmptyFolders& t) {
         fs::create_directories(at(t.laptop, "Box"));
         t.sync(t.laptop);
         t.sync(t.desktop);
         fs::rename(at(t.desktop, "Box"), at(t.desktop, "Links/Box"));
         t.sync(t.desktop);
         t.sync(t.laptop);
       },
       {"Links", "Links/Box", "Keep"}},
      {"emptied by the user, it stays a folder",
       [&](EmptyFolders& t) {
         fs::rename(at(t.laptop, "Keep/a.url"), at(t.laptop, "a.url"));
         t.sync(t.laptop);
         t.sync(t.desktop);
         EXPECT_EQ(t.desktop.bookmarks(), (std::set<bookmark_t>{{"a", "http://example.com/a"}}));
       },
       {"Links", "Keep"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row on a fresh account and fresh computers.
    TearDown();
    service.reset();
    for (const computer* pc : {&laptop, &desktop}) {
      fs::remove_all(fs::path(pc->favourites()).parent_path());
      fs::create_directories(fs::path(pc->favourites()) / "Links");
      fs::create_directories(pc->config());
    }
    fs::remove(db);
    SetUp();
    sign_in_both();
    r.act(*this);
    EXPECT_EQ(folders_of_tree(account_tree()), r.expected);
    EXPECT_EQ(laptop.folders(), r.expected);
    EXPECT_EQ(desktop.folders(), r.expected);
    EXPECT_EQ(account().titles, (std::multiset<std::string>{"a"}));
  }
}

// A folder and cache left by a version that did not keep empty folders: the first sync adds the
// empty folders that are on disk to the account and changes nothing else.
TEST_F(EmptyFolders, TheFirstSyncAfterAnUpgradeAddsTheEmptyFoldersOnDisk) {
  laptop.add("Links/t", "http://example.com/t");
  sign_in_both();
  // What the earlier version left: a folder the user emptied, still holding its metadata (the
  // account had dropped it), and one the user made and never filled, without any.
  fs::create_directories(fs::path(laptop.favourites()) / "Emptied");
  rq_test::write_text(fs::path(laptop.favourites()) / "Emptied" / "Ravenquill.ini",
                      "[Ravenquill]\r\nGUID={11111111-2222-3333-4444-555555555555}\r\nOriginalName=Emptied\r\nFileName=Emptied\r\n");
  fs::create_directories(fs::path(laptop.favourites()) / "Made");
  const auto cache_before = file_bytes(laptop.cache_file());
  std::map<std::string, std::string> before = folder_bytes(laptop.favourites());
  const account_state account_before = account();

  sync(laptop);
  const BookmarkNode tree = account_tree();
  EXPECT_EQ(folders_of_tree(tree), (folders_t{"Links", "Keep", "Emptied", "Made"}));
  EXPECT_EQ(account().titles, account_before.titles);
  EXPECT_EQ(account().version, account_before.version + 1);
  // The emptied folder keeps its identity.
  bool found = false;
  for (const auto& c : tree.find_child(Core_Bookmarks::kGuidMenu)->children)
    found = found || (c.guid == "{11111111-2222-3333-4444-555555555555}" && c.name == L"Emptied");
  EXPECT_TRUE(found);
  // Nothing else on disk changed: every file that was there holds the same bytes (only the new
  // folder got its metadata file).
  std::map<std::string, std::string> after = folder_bytes(laptop.favourites());
  EXPECT_EQ(after.count("Made/Ravenquill.ini"), 1u);
  after.erase("Made/Ravenquill.ini");
  EXPECT_EQ(after, before);
  EXPECT_NE(file_bytes(laptop.cache_file()), cache_before);

  sync(desktop);
  EXPECT_EQ(desktop.folders(), (folders_t{"Links", "Keep", "Emptied", "Made"}));
}

}  // namespace
