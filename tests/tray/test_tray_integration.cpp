// The tray program's window-free pieces: command line, menus as data, web pages, the autostart
// entry, the Tools-menu values, the instance channel and starting programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "platform/registry.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/command_line.h"
#include "tray/app/instance_channel.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/system_integration.h"
#include "tray/app/tray_menu_model.h"

using namespace Tray_App;
using Core_Bookmarks::BookmarkNode;
namespace fs = std::filesystem;

// Each row lists the arguments and the five flags parse_command_line must return; a mis-cased,
// valued, unknown or two-character option sets ignored and leaves every action flag false, even
// beside a valid one.
TEST(TrayCommandLine, Table) {
  struct Case {
    std::vector<std::wstring> args;
    bool reg, unreg, tray, exit, ignored;
  } cases[] = {
      {{}, false, false, false, false, false},
      {{L"/tray"}, false, false, true, false, false},
      {{L"--tray"}, false, false, true, false, false},
      {{L"--tr"}, false, false, true, false, false},       // an unambiguous prefix
      {{L"/TRAY"}, false, false, false, false, true},      // names are case-sensitive
      {{L"/x"}, false, false, false, false, true},         // two characters keep their "/"
      {{L"/reg", L"/exit"}, true, false, false, true, false},
      {{L"/unreg"}, false, true, false, false, false},
      {{L"--tray", L"--bogus"}, false, false, false, false, true},  // one bad option drops the line
      {{L"--tray=1"}, false, false, false, false, true},   // flags take no value
      {{L"tray"}, false, false, false, false, false},      // a word without dashes is not an option
  };
  for (const auto& c : cases) {
    // Labels failures with the first argument in UTF-8, or "(none)" for the empty row.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : Core_Common::wide_to_utf8(c.args[0]));
    const command_line_t r = parse_command_line(c.args);
    EXPECT_EQ(r.reg, c.reg);
    EXPECT_EQ(r.unreg, c.unreg);
    EXPECT_EQ(r.tray, c.tray);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.ignored, c.ignored);
  }
  // Only two phrases of the help text are checked, not its layout.
  const std::string help = command_line_help();
  EXPECT_NE(help.find("Ravenquill Commandline"), std::string::npos);
  EXPECT_NE(help.find("Minimize to system tray when start"), std::string::npos);
}

namespace {

// Folder node with a chosen guid; the children vector is moved in.
BookmarkNode folder(const std::string& guid, const std::wstring& name, std::vector<BookmarkNode> children) {
  BookmarkNode n(guid, Core_Bookmarks::TypeFolder);
  n.name = name;
  n.children = std::move(children);
  return n;
}

BookmarkNode bookmark(const std::wstring& name, const std::string& url) {
  // The guid is the UTF-8 name, or "x" when the name is empty, so every bookmark here gets its
  // name as guid.
  BookmarkNode n(name == L"" ? "x" : Core_Common::wide_to_utf8(name), Core_Bookmarks::TypeBookmark);
  n.name = name;
  n.url = url;
  return n;
}

// Flattens a menu tree to one string per item, one space of indent per level, "----" for
// separators and " (off)" for disabled items, so a whole menu compares as one vector.
std::vector<std::wstring> labels(const std::vector<menu_item_t>& items, int depth = 0) {
  std::vector<std::wstring> out;
  for (const auto& i : items) {
    out.push_back(std::wstring(static_cast<size_t>(depth), L' ') +
                  (i.kind == menu_item_t::Separator ? L"----" : i.label) + (i.enabled ? L"" : L" (off)"));
    for (auto& l : labels(i.children, depth + 1)) out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(TrayMenus, BookmarksMenuFromATree) {
  BookmarkNode root = folder("ROOT", L"", {});
  BookmarkNode separator("sep", Core_Bookmarks::TypeSeparator);
  root.children.push_back(folder("BOOKMARK_TOOLBAR", L"Links", {}));
  root.children.push_back(folder(
      "BOOKMARK_MENU", L"Menu",
      {bookmark(L"Top", "http://top.example/"),
       folder("f1", L"News", {bookmark(L"A", "http://a.example/"), separator, bookmark(L"B", "http://b.example/")}),
       folder("f2", L"Hollow", {}),
       folder("f3", L"Deep", {folder("f4", L"Inner", {bookmark(L"C", "http://c.example/")})})}));
  const bookmarks_menu_t m = build_bookmarks_menu(root);
  // Expected: the toolbar folder first with a disabled Empty row, then the menu folder's
  // subfolders in order with the empty Hollow left out, and its loose bookmark Top last; a folder
  // with bookmarks of its own ends with a separator and Open All, and the separator node inside
  // News is not shown.
  const std::vector<std::wstring> expected = {L"Links",   L" Empty (off)", L"News", L" A",      L" B", L" ----",
                                              L" Open All", L"Deep",       L" Inner", L"  C", L"  ----", L"  Open All",
                                              L"Top"};
  EXPECT_EQ(labels(m.items), expected);
  // Ids: in the order the bookmarks were met; "Open All" points back to its folder's bookmarks.
  EXPECT_EQ(addresses_of(m, ID_FIRST_BOOKMARK), std::vector<std::wstring>{L"http://a.example/"});
  // +2 is News's Open All, returning A and B together; Top, the last entry, is +5, and +6,
  // ID_EMPTY and ID_EXIT carry no addresses.
  EXPECT_EQ(addresses_of(m, ID_FIRST_BOOKMARK + 2),
            (std::vector<std::wstring>{L"http://a.example/", L"http://b.example/"}));
  EXPECT_EQ(addresses_of(m, ID_FIRST_BOOKMARK + 4), std::vector<std::wstring>{L"http://c.example/"});
  EXPECT_EQ(addresses_of(m, ID_FIRST_BOOKMARK + 5), std::vector<std::wstring>{L"http://top.example/"});
  EXPECT_TRUE(addresses_of(m, ID_FIRST_BOOKMARK + 6).empty());
  EXPECT_TRUE(addresses_of(m, ID_EMPTY).empty());
  EXPECT_TRUE(addresses_of(m, ID_EXIT).empty());
  // No favourites at all: no item.
  EXPECT_TRUE(build_bookmarks_menu(BookmarkNode()).items.empty());
}

TEST(TrayMenus, CommandMenuRows) {
  // Signed out, notes window hidden and third argument false: the ids come in menu order, with -1
  // marking the one separator before the last row.
  const auto rows = command_menu(false, false, false);
  std::vector<int> ids;
  for (const auto& r : rows) ids.push_back(r.kind == menu_item_t::Separator ? -1 : r.id);
  EXPECT_EQ(ids, (std::vector<int>{11000, 11001, 11002, 11003, 11004, 13011, 13012, 11005, 11006, -1, 11007}));
  EXPECT_EQ(rows[2].kind, menu_item_t::Check);
  EXPECT_TRUE(rows[0].enabled) << "the welcome window";
  EXPECT_FALSE(rows[2].enabled) << "no notes without an account";
  const auto signed_in = command_menu(true, true, false);
  EXPECT_TRUE(signed_in[2].enabled);
  EXPECT_TRUE(signed_in[2].checked) << "checked while the notes window shows";
  EXPECT_FALSE(command_menu(true, false, false)[2].checked);
  // The Google import needs an account; the bookmark-file commands and the settings do not.
  EXPECT_FALSE(rows[4].enabled);
  for (size_t i : {5u, 6u, 7u, 8u}) EXPECT_TRUE(rows[i].enabled) << rows[i].id;
  // Synchronize Now: while signed in, or signed out with an account stored (it signs in, or opens
  // the settings when that account cannot sign in); signed out without one there is nothing to do.
  const struct {
    bool signed_in, account_stored, enabled;
  } sync_cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto& c : sync_cases) {
    const auto m = command_menu(c.signed_in, false, false, c.account_stored);
    // ASSERT stops the test if row 1 is not Sync Now, instead of checking the wrong row's state.
    ASSERT_EQ(m[1].id, ID_SYNC_NOW);
    EXPECT_EQ(m[1].enabled, c.enabled) << "signed in " << c.signed_in << ", account stored " << c.account_stored;
  }
  // With the third argument true, row 2 is ID_ALLOW_DELETIONS and the Google import sits at row 5
  // instead of 4, enabled since signed in.
  const auto held = command_menu(true, false, true);
  EXPECT_EQ(held[2].id, ID_ALLOW_DELETIONS);
  EXPECT_TRUE(held[5].enabled) << "Google import once signed in";
  EXPECT_EQ(held[5].id, ID_IMPORT_GOOGLE);
}

class TrayPages : public rq_tray_test::ConfigFolderTest {};

// Hosts come from the two environment variables, the language from CtrlLanguage and u from the
// stored account name, empty until one is stored; index 8 and -1 give an empty address.
TEST_F(TrayPages, AddressesExpandLanguageUserAndVersion) {
  env_.set("RAVENQUILL_SITE_HOST", "www.site.test");
  env_.set("RAVENQUILL_ACCOUNT_SITE_HOST", "id.site.test");
  CtrlSettings settings;
  CtrlLanguage language;
  language.set_language(L"en_US");
  EXPECT_EQ(page_address(0), L"http://www.site.test/client/manage/?l=en_US&u=");
  settings.store_account(L"alice", L"secret-pw");
  EXPECT_EQ(page_address(0), L"http://www.site.test/client/manage/?l=en_US&u=alice");
  EXPECT_EQ(page_address(1), L"http://id.site.test/client/retrievepassword/?l=en_US");
  EXPECT_EQ(page_address(7), L"http://www.site.test/client/update-changelog/?lang=en_US&ver=1.65");
  EXPECT_EQ(page_address(8), L"");
  EXPECT_EQ(page_address(-1), L"");
}

class TrayIntegration : public rq_tray_test::ConfigFolderTest {};

TEST_F(TrayIntegration, AutostartEntryIsWrittenValidAndRemoved) {
  // autostart_file() must name this path, under the fixture's root().
  const fs::path file = root() / "autostart" / "ravenquill.desktop";
  EXPECT_EQ(Core_Common::wide_to_utf8(autostart_file()), file.string());
  EXPECT_TRUE(remove_auto_start()) << "nothing to remove is fine";
  ASSERT_TRUE(register_auto_start());
  const std::string text = rq_tray_test::read_text(file);
  // The Exec line quotes the program path and adds --tray, ending in a newline.
  EXPECT_NE(text.find("Exec=\"" + Core_Common::wide_to_utf8(program_path()) + "\" --tray\n"), std::string::npos) << text;
  int status = -1;
  // desktop-file-validate must exit 0 and print nothing; its stderr is merged in so warnings also
  // fail the empty-output check.
  const std::string out = rq_tray_test::run_capture("desktop-file-validate '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_TRUE(remove_auto_start());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TrayIntegration, ExecQuotesAwkwardProgramPaths) {
  // Quotes, dollars, back quotes, backslashes and percent signs survive the desktop-entry rules.
  const std::string entry = autostart_entry(L"/opt/my \"odd\" $dir/`x`\\50%/tray");
  // Traced in the file text: each double quote, $ and back quote gets two backslashes in front,
  // each backslash becomes four, and each % becomes %%, then the whole path is wrapped in quotes.
  EXPECT_NE(entry.find("Exec=\"/opt/my \\\\\"odd\\\\\" \\\\$dir/\\\\`x\\\\`\\\\\\\\50%%/tray\" --tray\n"), std::string::npos)
      << entry;
  const fs::path file = root() / "odd.desktop";
  rq_tray_test::write_text(file, entry);
  int status = -1;
  // The same validator must accept the escaped entry written to disk.
  const std::string out = rq_tray_test::run_capture("desktop-file-validate '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(autostart_entry(L"/opt/line\nbreak"), "") << "a path with a line break cannot be an Exec line";
}

TEST_F(TrayIntegration, MenuItemValuesInTheRegistryFile) {
  ASSERT_TRUE(register_menu_item());
  ASSERT_TRUE(register_menu_item()) << "twice leaves the same values";
  Platform::registry_t reg;
  std::wstring v;
  // Each value is read back through Platform::registry_t under kMenuItemKey; Exec holds the
  // program path in double quotes.
  ASSERT_TRUE(reg.read_string(kMenuItemKey, L"Exec", v));
  EXPECT_EQ(v, L"\"" + program_path() + L"\"");
  ASSERT_TRUE(reg.read_string(kMenuItemKey, L"CLSID", v));
  EXPECT_EQ(v, L"{1FBA04EE-3024-11d2-8F1F-0000F87ABD16}");
  ASSERT_TRUE(reg.read_string(kMenuItemKey, L"MenuText", v));
  EXPECT_EQ(v, L"Ravenquill");
  ASSERT_TRUE(reg.read_string(kMenuItemKey, L"Default Visible", v));
  EXPECT_EQ(v, L"YES");
  // Exactly four value names, so the second register left no extra values.
  EXPECT_EQ(reg.value_names(kMenuItemKey).size(), 4u);
  // A subkey written by hand shows that remove_menu_item deletes the key with what lies under it.
  ASSERT_TRUE(reg.write_string(std::wstring(kMenuItemKey) + L"\\Other", L"x", L"y"));
  EXPECT_TRUE(remove_menu_item());
  EXPECT_FALSE(reg.key_exists(kMenuItemKey));
  EXPECT_FALSE(reg.key_exists(std::wstring(kMenuItemKey) + L"\\Other"));
  EXPECT_TRUE(remove_menu_item()) << "a missing key is fine";
}

TEST(TrayIntegrationNames, ProductNameByLanguage) {
  // The language match ignores case, as ZH_cn gives the same name as zh_CN; zh_HK and other
  // languages get the Latin name.
  EXPECT_EQ(product_name(L"zh_CN"), L"\u6e21\u9e26\u7b14");
  EXPECT_EQ(product_name(L"ZH_cn"), L"\u6e21\u9e26\u7b14");
  EXPECT_EQ(product_name(L"zh_TW"), L"\u6e21\u9d09\u7b46");
  EXPECT_EQ(product_name(L"zh_HK"), L"Ravenquill");
  EXPECT_EQ(product_name(L"de"), L"Ravenquill");
  EXPECT_FALSE(program_path().empty());
  // program_folder() is the parent directory of program_path().
  EXPECT_EQ(fs::path(Core_Common::wide_to_utf8(program_path())).parent_path().string(),
            Core_Common::wide_to_utf8(program_folder()));
  EXPECT_EQ(os_version().code, 0);
}

TEST(TrayLaunch, ProgramsGetTheirArgumentUnchangedAndWaitRespectsTheLimit) {
  rq_tray_test::ScopedEnv env;
  // mkdtemp fills in the X's and creates the directory, so templ must be a writable array rather
  // than a literal.
  char templ[] = "/tmp/rq-launch-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  const fs::path script = dir / "record";
  // The script writes its argument count and first argument, joined by |, to out, so 1|... proves
  // the parameters arrived as one unchanged argument.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" << (dir / "out").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  launch_request_t r;
  r.file = Core_Common::utf8_to_wide(script.string());
  r.parameters = L"a b; $(touch nope) \"q\"";
  r.wait = true;
  ASSERT_TRUE(launch(r));
  EXPECT_EQ(rq_tray_test::read_text(dir / "out"), "1|a b; $(touch nope) \"q\"\n");
  // No nope file means the $(touch nope) inside the parameters was never run by a shell.
  EXPECT_FALSE(fs::exists(dir / "nope"));

  launch_request_t slow;
  slow.file = L"sleep";
  slow.parameters = L"2";
  slow.wait = true;
  slow.wait_limit = 100;
  const auto t0 = std::chrono::steady_clock::now();
  // sleep 2 outlasts wait_limit 100, so launch reports false, and it must return within 1500 ms
  // instead of waiting for the child.
  EXPECT_FALSE(launch(slow));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  launch_request_t elevated = r;
  elevated.elevated = true;
  // The same request that succeeded above fails once elevated is set.
  EXPECT_FALSE(launch(elevated));
  // A document goes to xdg-open (here a stand-in on PATH).
  const fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened").string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  // With dir first on PATH, the xdg-open script written there is found before any other, recording
  // each path it is given.
  env.set("PATH", dir.string() + ":" + ::getenv("PATH"));
  ASSERT_TRUE(run_program(L"/tmp/some document.txt", L""));
  ASSERT_TRUE(open_document(L"http://example.com/?a=1&b=2"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The openers may finish after the calls return, so the loop polls for up to 10 s until both
  // lines are in: 23 bytes for the document path and 28 for the address, 51 in all.
  while (rq_tray_test::read_text(dir / "opened").size() < 51 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two opener processes: either may finish first.
  const std::string opened = rq_tray_test::read_text(dir / "opened");
  EXPECT_TRUE(opened == "/tmp/some document.txt\nhttp://example.com/?a=1&b=2\n" ||
              opened == "http://example.com/?a=1&b=2\n/tmp/some document.txt\n")
      << opened;

  fs::remove_all(dir);
}

class TrayInstance : public rq_tray_test::ConfigFolderTest {};

TEST_F(TrayInstance, RequestsReachTheOwnerAndAStaleSocketIsReplaced) {
  // Without XDG_RUNTIME_DIR the socket path falls back to instance.sock in the config folder.
  env_.unset("XDG_RUNTIME_DIR");
  const std::string path = instance_socket_path();
  EXPECT_EQ(path, (config() / "instance.sock").string());
  EXPECT_FALSE(send_instance_request(path, "where 1", 200)) << "nobody listens yet";
  // A plain file left at the path must not stop listen, which replaces it with a socket readable
  // and writable by the owner only.
  rq_tray_test::write_text(path, "stale");
  InstanceServer server;
  ASSERT_TRUE(server.listen(path));
  EXPECT_EQ(rq_tray_test::mode_of(path), 0600u);
  std::vector<std::string> seen;
  // The client sends from its own thread with a 5000 limit while this thread polls the server
  // every 10 ms, up to 10 s, handing each request to the callback.
  std::thread client([&] { EXPECT_TRUE(send_instance_request(path, "where 2", 5000)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    server.poll([&](const std::string& r) { seen.push_back(r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.join();
  // The request arrives as sent, exactly once.
  EXPECT_EQ(seen, std::vector<std::string>{"where 2"});
  server.close();
  // close also removes the socket file.
  EXPECT_FALSE(fs::exists(path));
}
