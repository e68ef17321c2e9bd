// Recorded runs replayed: three computers on one account, one user edit per line made with plain
// file operations, each computer syncing with the `ravenquill` program when its line says so. At
// the end the three folders are equal, every folder and bookmark is there once, and the account
// holds what the folders hold.
//
// A run file (tests/tray/cases/) has lines like
//   t=5 A add B4 in /F1                      t=16 A rename folder /F1/F2 to 'F2 &1'
//   t=6 A create folder /F1/F2               t=31 A rename B6 (Links/B6.url) to 'B6 ß3'
//   t=15 A edit URL of B3 (Links/B3.url) to https://b3.test/v1
//   t=17 A move B6 from / to /Links          t=24 A delete B2 (B2.url)
//   t=56 A delete folder /F1 -2              t=19 A sync: version 4, 8 bookmarks
// Bookmark BN has the address https://bN.test/...: it is found by its host wherever it is. A folder
// keeps its first word ("F1") across renames: that word is its identity for the checks. An edit
// whose folder the replay does not find (the run took another turn once mended) is passed over and
// listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "core/common/text.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";

// The name a user's file manager on Windows would have given (the runs were recorded that way).
std::string windows_name(std::string s) {
  for (char& c : s)
    if (std::string("\\/:*?\"<>|").find(c) != std::string::npos) c = '-';
  return s;
}

std::string url_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("URL=", 0) == 0) return line.substr(4);
  }
  return std::string();
}

// "https://b12.test/v3" -> "b12"; "" for other addresses.
std::string bookmark_id(const std::string& url) {
  static const std::regex host(R"(^https?://(b[0-9]+)\.test(/.*)?$)");
  std::smatch m;
  return std::regex_match(url, m, host) ? m[1].str() : std::string();
}

// A folder's identity: the first word of its name, without a "~n" the store added for a clash.
std::string folder_id(const std::string& name) {
  std::string word = name.substr(0, name.find(' '));
  const size_t tilde = word.find('~');
  return tilde == std::string::npos ? word : word.substr(0, tilde);
}

// A path given as "/F1/F2" (or "/") relative to the favourites folder.
fs::path under(const computer& pc, const std::string& slash_path) {
  fs::path p(pc.favourites());
  std::string rel = slash_path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? p : p / rel;
}

// What a folder shows: every folder and bookmark with its full path; and the same by identity.
struct view_t {
  std::set<std::string> named;
  std::multiset<std::string> by_id;  // "D F1/F2", "B F1/F2/b5 <url>"
  std::multiset<std::string> bookmark_ids;
  std::multiset<std::string> folder_ids;
  std::map<std::string, std::string> folder_of;  // bookmark id -> its folder by identity ("F1/F2", "")
};

view_t view_of(const computer& pc) {
  view_t v;
  std::function<void(const fs::path&, const std::string&, const std::string&)> walk =
      [&](const fs::path& dir, const std::string& named, const std::string& ids) {
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          if (e.is_directory()) {
            const std::string id = named.empty() && name == "Links" ? "Links" : folder_id(name);
            const std::string n = named.empty() ? name : named + "/" + name;
            const std::string i = ids.empty() ? id : ids + "/" + id;
            v.named.insert("D " + n);
            v.by_id.insert("D " + i);
            if (id != "Links") v.folder_ids.insert(id);
            walk(e.path(), n, i);
          } else if (e.path().extension() == ".url") {
            const std::string url = url_in(e.path());
            const std::string id = bookmark_id(url);
            v.named.insert("B " + (named.empty() ? name : named + "/" + name) + " " + url);
            v.by_id.insert("B " + (ids.empty() ? id : ids + "/" + id) + " " + url);
            v.bookmark_ids.insert(id);
            v.folder_of[id] = ids;
          }
        }
      };
  walk(pc.favourites(), "", "");
  return v;
}

// The account's tree in the same form (the menu is the favourites folder, the toolbar "Links").
std::multiset<std::string> account_by_id(const std::string& tree_text) {
  Core_Bookmarks::BookmarkNode tree;
  Core_Bookmarks::from_xml_text(tree_text, tree);
  std::multiset<std::string> out;
  std::function<void(const Core_Bookmarks::BookmarkNode&, const std::string&)> walk =
      [&](const Core_Bookmarks::BookmarkNode& n, const std::string& ids) {
        for (const auto& c : n.children) {
          if (c.type == Core_Bookmarks::TypeFolder) {
            const std::string i = (ids.empty() ? "" : ids + "/") + folder_id(windows_name(Core_Common::wide_to_utf8(c.name)));
            out.insert("D " + i);
            walk(c, i);
          } else if (c.type == Core_Bookmarks::TypeBookmark) {
            const std::string id = bookmark_id(c.url);
            out.insert("B " + (ids.empty() ? id : ids + "/" + id) + " " + c.url);
          }
        }
      };
  for (const auto& root : tree.children) {
    if (root.guid == Core_Bookmarks::kGuidMenu) walk(root, "");
    if (root.guid == Core_Bookmarks::kGuidToolbar) {
      out.insert("D Links");
      walk(root, "Links");
    }
  }
  return out;
}

class replay_t {
public:
  replay_t(const fs::path& root, uint16_t port) : port_(port) {
    // Each computer starts with its Links folder, as a fresh Windows profile has one.
    for (const char* name : {"A", "B", "C"}) {
      pcs_[name] = std::make_unique<computer>(root.string(), name);
      fs::create_directories(fs::path(pcs_[name]->favourites()) / "Links");
    }
  }

  const computer& pc(const std::string& name) const { return *pcs_.at(name); }
  const std::vector<std::string>& passed_over() const { return passed_over_; }

  // One line of a run; false (with a test failure) when a sync fails.
  bool apply(const std::string& line) {
    static const std::regex sync_re(R"(^t=\d+ ([ABC]) sync:.*$)");
    static const std::regex add_re(R"(^t=\d+ ([ABC]) add (B\d+) in (/.*)$)");
    static const std::regex create_re(R"(^t=\d+ ([ABC]) create folder (/.+)$)");
    static const std::regex edit_re(R"(^t=\d+ ([ABC]) edit URL of (B\d+) \(.*\) to (\S+)$)");
    static const std::regex rename_folder_re(R"(^t=\d+ ([ABC]) rename folder (/.+) to '(.*)'$)");
    static const std::regex rename_re(R"(^t=\d+ ([ABC]) rename (B\d+) \((.*)\) to '(.*)'$)");
    static const std::regex move_re(R"(^t=\d+ ([ABC]) move (B\d+) from (/.*) to (/.*)$)");
    static const std::regex delete_folder_re(R"(^t=\d+ ([ABC]) delete folder (/.+)$)");
    static const std::regex delete_re(R"(^t=\d+ ([ABC]) delete (B\d+) \((.*)\)$)");
    std::smatch m;
    if (std::regex_match(line, m, sync_re)) return sync(m[1]);
    bool done = false;
    if (std::regex_match(line, m, add_re)) {
      const fs::path dir = under(pc(m[1]), m[3]);
      std::string id = m[2].str();
      id[0] = 'b';
      done = fs::is_directory(dir) && write_url(dir / (m[2].str() + ".url"), "https://" + id + ".test/v0");
    } else if (std::regex_match(line, m, create_re)) {
      const fs::path dir = under(pc(m[1]), m[2]);
      done = fs::is_directory(dir.parent_path()) && fs::create_directory(dir);
    } else if (std::regex_match(line, m, edit_re)) {
      const fs::path file = find(pc(m[1]), m[2]);
      done = !file.empty();
      if (done) rewrite_url(file.string(), m[3]);
    } else if (std::regex_match(line, m, rename_folder_re)) {
      const fs::path dir = under(pc(m[1]), m[2]);
      done = fs::is_directory(dir) && rename(dir, dir.parent_path() / windows_name(m[3]));
    } else if (std::regex_match(line, m, rename_re)) {
      const fs::path file = find(pc(m[1]), m[2]);
      done = !file.empty() && rename(file, file.parent_path() / (windows_name(m[4]) + ".url"));
    } else if (std::regex_match(line, m, move_re)) {
      const fs::path file = find(pc(m[1]), m[2]);
      const fs::path to = under(pc(m[1]), m[4]);
      done = !file.empty() && fs::is_directory(to) && rename(file, to / file.filename());
    } else if (std::regex_match(line, m, delete_folder_re)) {
      const fs::path dir = under(pc(m[1]), m[2]);
      done = fs::is_directory(dir) && fs::remove_all(dir) > 0;
    } else if (std::regex_match(line, m, delete_re)) {
      const fs::path file = find(pc(m[1]), m[2]);
      done = !file.empty() && fs::remove(file);
    } else {
      ADD_FAILURE() << "a line the replay does not know: " << line;
      return false;
    }
    if (!done) passed_over_.push_back(line);
    return true;
  }

private:
  bool sync(const std::string& name) {
    const computer& c = pc(name);
    run_result r;
    if (signed_in_.insert(name).second)
      r = c.sign_in(kUser, kPassword, port_);
    else
      r = c.sync(port_, {"--allow-deletions"});
    EXPECT_EQ(r.code, 0) << name << ": " << r.out << r.err;
    return r.code == 0;
  }

  // The bookmark's file wherever it is (the first one found when a fault doubled it).
  static fs::path find(const computer& c, const std::string& bookmark) {
    std::string id = bookmark;
    id[0] = 'b';
    for (const auto& e : fs::recursive_directory_iterator(c.favourites()))
      if (e.path().extension() == ".url" && bookmark_id(url_in(e.path())) == id) return e.path();
    return fs::path();
  }
  static bool write_url(const fs::path& file, const std::string& url) {
    if (fs::exists(file)) return false;
    std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
    return true;
  }
  static bool rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(to)) return false;
    fs::rename(from, to, ec);
    return !ec;
  }

  uint16_t port_;
  std::map<std::string, std::unique_ptr<computer>> pcs_;
  std::set<std::string> signed_in_;
  std::vector<std::string> passed_over_;
};

std::multiset<std::string> doubled(const std::multiset<std::string>& ids) {
  std::multiset<std::string> out;
  for (const std::string& id : ids)
    if (ids.count(id) > 1) out.insert(id);
  return out;
}

// A run and what its end must show, worked out from the edits and the merge's order (deletions
// first, then what the other side changed comes back with the folders on its way).
struct recorded_case {
  const char* name;
  std::vector<std::string> deleted;                // bookmarks a user deleted who had seen them last
  std::map<std::string, std::string> kept_in;      // bookmark -> the folder it must end in
};

class RecordedRuns : public ::testing::TestWithParam<recorded_case> {};

TEST_P(RecordedRuns, ThreeComputersEndEqualWithEverythingOnce) {
  const recorded_case& rc = GetParam();
  std::ifstream in(std::string(RQ_CASES_DIR) + "/" + rc.name + ".txt");
  ASSERT_TRUE(in) << rc.name;
  rq_test::temp_dir dir;
  const std::string db = dir.file("service.db");
  ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
  rq_test::service_process service(db);
  ASSERT_TRUE(service.running());
  replay_t replay(dir.path(), service.port());

  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("t=", 0) != 0 || line.find("(gone with it") != std::string::npos) continue;
    SCOPED_TRACE(line);
    ASSERT_TRUE(replay.apply(line));
  }
  for (const std::string& l : replay.passed_over()) std::cout << "passed over: " << l << "\n";

  const view_t a = view_of(replay.pc("A"));
  const view_t b = view_of(replay.pc("B"));
  const view_t c = view_of(replay.pc("C"));
  EXPECT_EQ(a.named, b.named);
  EXPECT_EQ(a.named, c.named);
  EXPECT_EQ(doubled(a.bookmark_ids), std::multiset<std::string>());
  EXPECT_EQ(doubled(a.folder_ids), std::multiset<std::string>());
  EXPECT_EQ(account_by_id(read_account(service.port(), kUser, kPassword).tree), a.by_id);
  for (const std::string& id : rc.deleted) EXPECT_EQ(a.folder_of.count(id), 0u) << id << " was deleted";
  for (const auto& [id, folder] : rc.kept_in) {
    ASSERT_EQ(a.folder_of.count(id), 1u) << id << " was lost";
    EXPECT_EQ(a.folder_of.at(id), folder) << id;
  }
}

const recorded_case kCases[] = {
    // A deletes F1 (renamed by A) with B4, B7, B13 and B14 at t=56, having seen all of them; B
    // edits B5 in F1/F2 before it sees that, so F1 comes back under the name B knows; C deletes
    // it again at t=106 while B adds B26 in F1/F10, which brings F1 and F10 back once more.
    {"renamed-folder-twice-1", {"b4", "b7", "b13", "b14", "b5", "b15", "b3", "b22"}, {{"b26", "F1/F10"}, {"b11", "F7"}}},
    // C deletes F1 (renamed by C) at t=60 without having seen B11 added in F1/F5 and B12 in
    // F1/F2 (renamed by A): both come back in their folders, the rest of F1 stays deleted.
    {"renamed-folder-twice-2", {"b7", "b3", "b4", "b9", "b2"}, {{"b12", "F1/F2"}, {"b11", "F1/F5"}, {"b5", "Links"}, {"b13", ""}}},
    // A deletes F6 with B13, B15, B23, B26 and B29 at t=189 after seeing B's move of B13 into it
    // and B26's addition: all five stay deleted.
    {"deletion-kept-1", {"b13", "b15", "b23", "b26", "b29"}, {{"b12", "F5"}, {"b21", "Links"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordedRuns, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
