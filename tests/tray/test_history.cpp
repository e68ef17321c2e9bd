// When the service's answer contradicts what a computer remembers: a tree that does not read, a
// version that went back (a restored backup), an account record that is gone, a damaged cache.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "core/wire_format/frame.h"
#include "tests/client/client_test_util.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The single account that SetUp creates; every computer in these tests signs in to it, whether
// directly or through the proxy.
const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";
using titles_t = std::multiset<std::string>;

// A service of our own in front of the real one: passes requests through, or, while a bad reply
// is set, answers every request with it.
class misbehaving_service {
public:
  // Binding to port 0 on the loopback address lets the system choose a free port, which is read
  // back into port_ before the serving thread starts. The acceptor is already listening by the
  // time the thread calls accept, so a client that connects right after construction is queued,
  // not refused.
  explicit misbehaving_service(uint16_t real_port) : real_port_(real_port), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the acceptor is closed and the dummy connection is made, so serve returns
  // whichever way its accept ends: with an error or with a connection. Errors are collected in ec
  // and ignored. join comes last so the thread never outlives the members it uses.
  ~misbehaving_service() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the blocking accept.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // The mutex is needed because the serving thread copies bad_ once per connection while the test
  // thread may replace it. A non-empty payload is sent back, wrapped in a reply frame, to every
  // request until pass_through is called.
  void set_bad_reply(std::vector<char> payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    bad_ = std::move(payload);
  }
  // An empty payload is the pass-through state: serve forwards to the real service whenever its
  // copy of bad_ is empty.
  void pass_through() { set_bad_reply({}); }
  // Counts the answers built from the bad payload. Tests compare it before and after a run to show
  // the client really reached the proxy.
  int bad_answers() const { return bad_answers_; }

private:
  // Handles one request per connection. The request is read, answered with the bad payload or
  // forwarded to the real service, then the socket is shut down so the client sees the end of the
  // reply.
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec || stop_) return;
      std::vector<char> request;
      Core_WireFormat::request_frame_t frame;
      size_t consumed = 0;
      char buf[65536];
      while (true) {
        const size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec) break;
        request.insert(request.end(), buf, buf + n);
        // Any state other than need_more, whether a complete frame or a malformed one, ends the
        // read, so the request is still answered rather than waited on forever. The 64 << 20 limit
        // is 64 MiB.
        if (Core_WireFormat::parse_request_frame(request.data(), request.size(), 64 << 20, frame, consumed) !=
            Core_WireFormat::frame_state::need_more)
          break;
      }
      // A read error, such as a client closing early, drops this connection without an answer. The
      // socket closes as it leaves scope.
      if (ec) continue;
      std::vector<char> bad;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The payload is copied under the lock and then used without it, so a set_bad_reply call
        // during a slow forward neither blocks nor races.
        bad = bad_;
      }
      std::vector<char> reply;
      if (!bad.empty()) {
        ++bad_answers_;
        reply = Core_WireFormat::build_reply_frame(bad);
      } else {
        bool closed = false;
        // Forwarding takes the raw request bytes, with a 10 second limit, and whatever comes back
        // is relayed unchanged.
        reply = rq_test::tcp_exchange(real_port_, request, std::chrono::seconds(10), closed);
      }
      asio::write(client, asio::buffer(reply), ec);
      client.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  uint16_t real_port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  // Atomic because the destructor sets it from the test thread while serve reads it.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<char> bad_;
  // Atomic because serve increments it while bad_answers reads it from the test thread.
  std::atomic<int> bad_answers_{0};
};

// The folder as the user sees it: every file's bytes except the identity stamps a read may add to
// a new favourite (GUID, names, times) and the folders' own metadata files.
std::map<std::string, std::string> user_view(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto [path, bytes] : folder_bytes(folder)) {
    if (fs::path(path).filename() == "Ravenquill.ini") continue;
    std::string kept, line;
    std::istringstream in(bytes);
    while (std::getline(in, line)) {
      const std::string key = line.substr(0, line.find('='));
      if (key == "GUID" || key == "OriginalName" || key == "FileName" || key == "Created" || key == "Modified") continue;
      kept += line + "\n";
    }
    out[path] = kept;
  }
  return out;
}

class History : public ::testing::Test {
protected:
  // The user is added to a new database before the first service start, so the service sees the
  // account from its first request.
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    start_service();
  }
  // Started again, the service keeps its address: to the clients it is the same service.
  void start_service() {
    // The old port is taken before reset, which stops the old process, and is handed to the new
    // one. On the first start 0 is passed.
    const uint16_t old_port = service ? service->port() : 0;
    service.reset();
    service = std::make_unique<rq_test::service_process>(db, std::vector<std::string>{}, rq_test::service_program(),
                                                         old_port);
    ASSERT_TRUE(service->running());
  }
  uint16_t port() const { return service->port(); }
  account_state account() const { return read_account(port(), kUser, kPassword); }

  // laptop: a, b, c; desktop signed in after it.
  void two_computers_in_step() {
    // One bookmark each in the menu, a sub-folder and the toolbar. The desktop signs in second and
    // receives all three, which the assertion confirms before any test disturbs either side.
    laptop.add("a", "http://example.com/a");
    laptop.add("News/b", "http://example.com/b");
    laptop.add("Links/c", "http://example.com/c");
    ASSERT_EQ(laptop.sign_in(kUser, kPassword, port()).code, 0);
    ASSERT_EQ(desktop.sign_in(kUser, kPassword, port()).code, 0);
    ASSERT_EQ(desktop.titles(), (titles_t{"a", "b", "c"}));
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  computer laptop{dir.path(), "laptop"};
  computer desktop{dir.path(), "desktop"};
};

// Each unreadable tree is sent in both an Update and a Commit reply, to a computer with a pending
// change and to one signing in for the first time. Both must fail with code 6, and nothing may
// change on the service, in the desktop's folder or cache, or in the new computer's folder.
TEST_F(History, ATreeThatDoesNotReadChangesNothingAnywhere) {
  const std::vector<std::pair<const char*, std::string>> trees = {
      {"cut off", "<nodeset><node><guid>{X"},
      {"not XML", "this is not a bookmark tree"},
      {"empty body", ""},
      {"no node element", "<nodeset><other/></nodeset>"},
      {"bookmark without url",
       "<nodeset><node><guid>ROOT</guid><type>folder</type><name>r</name><children><node><guid>{1}</guid>"
       "<type>bookmark</type><name>x</name></node></children></node></nodeset>"},
      {"type in other case", "<nodeset><node><guid>ROOT</guid><type>Folder</type><name>r</name></node></nodeset>"},
  };
  two_computers_in_step();
  desktop.add("e", "http://example.com/e");  // a local change: its sync commits
  misbehaving_service proxy(port());
  computer fresh(dir.path(), "fresh");
  fresh.add("q", "http://example.com/q");

  for (const auto& [name, tree] : trees) {
    for (const char* element : {"Update", "Commit"}) {
      SCOPED_TRACE(std::string(name) + " in " + element);
      rq_client_test::reply_fields f;
      f.element = element;
      if (std::string(element) == "Commit") f.commit_result = "OK";
      // One version above the account's, so the reply claims to be newer than what the desktop
      // remembers. The Commit form also claims success.
      f.version = account().version + 1;
      f.tree = tree;
      proxy.set_bad_reply(rq_client_test::crafted_reply(f));
      const int answers = proxy.bad_answers();

      const account_state before = account();
      // Compared through user_view, because a read may stamp identity lines into new favourites
      // without the user's data changing.
      const auto desktop_folder = user_view(desktop.favourites());
      const std::string desktop_cache = file_bytes(desktop.cache_file());
      const auto fresh_folder = user_view(fresh.favourites());

      const run_result signed_in = desktop.sync(proxy.port());
      EXPECT_EQ(signed_in.code, 6) << signed_in.out << signed_in.err;
      EXPECT_NE(signed_in.err.find("Server Error"), std::string::npos) << signed_in.err;
      EXPECT_EQ(signed_in.out.find("Sync OK"), std::string::npos);
      const run_result first = fresh.sign_in(kUser, kPassword, proxy.port());
      EXPECT_EQ(first.code, 6) << first.out << first.err;
      EXPECT_GT(proxy.bad_answers(), answers);

      const account_state after = account();
      EXPECT_EQ(after.version, before.version);
      EXPECT_EQ(after.tree, before.tree);
      EXPECT_EQ(user_view(desktop.favourites()), desktop_folder);
      EXPECT_EQ(file_bytes(desktop.cache_file()), desktop_cache);
      EXPECT_EQ(user_view(fresh.favourites()), fresh_folder);
      // A first sign-in that failed must leave no cache behind, or the next run would treat the
      // bad tree as remembered state.
      EXPECT_FALSE(fs::exists(fresh.cache_file()));
    }
  }
  // Good replies again: nothing of either side was lost.
  proxy.pass_through();
  ASSERT_EQ(desktop.sync(proxy.port()).code, 0);
  const run_result r = fresh.sync(proxy.port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // e comes from the desktop and q from the new computer, so neither side's pending change was
  // dropped by the failed rounds.
  EXPECT_EQ(account().titles, (titles_t{"a", "b", "c", "e", "q"}));
  EXPECT_EQ(fresh.titles(), account().titles);
}

TEST_F(History, ARestoredBackupGetsBackWhatWasAddedSince) {
  two_computers_in_step();
  // The backup is taken here.
  ASSERT_EQ(service->stop(), 0);
  // The copy is made while the service is stopped, so the file holds everything committed up to
  // this point.
  fs::copy_file(db, db + ".backup");
  start_service();
  laptop.add("C", "http://example.com/C");
  ASSERT_EQ(laptop.sync(port()).code, 0);
  ASSERT_EQ(desktop.sync(port()).code, 0);
  desktop.add("D", "http://example.com/D");
  ASSERT_EQ(desktop.sync(port()).code, 0);
  ASSERT_EQ(account().titles, (titles_t{"a", "b", "c", "C", "D"}));

  // The service is restored from the backup.
  ASSERT_EQ(service->stop(), 0);
  fs::copy_file(db + ".backup", db, fs::copy_options::overwrite_existing);
  // Removing the -wal and -shm side files leaves the backup copy as the only state the service
  // reads on restart.
  for (const char* extra : {"-wal", "-shm"}) fs::remove(db + extra);
  start_service();
  // The service's version is now behind what both computers remember.
  ASSERT_EQ(account().titles, (titles_t{"a", "b", "c"}));

  const run_result l = laptop.sync(port());
  ASSERT_EQ(l.code, 0) << l.out << l.err;
  // The laptop still holds C on disk, so its sync sends C back. The desktop's sync then sends D,
  // which it alone holds.
  EXPECT_NE(l.out.find("older copy"), std::string::npos) << l.out;
  const run_result d = desktop.sync(port());
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  // After each synced once the service has everything; one more round brings it everywhere.
  EXPECT_EQ(account().titles, (titles_t{"a", "b", "c", "C", "D"}));
  ASSERT_EQ(laptop.sync(port()).code, 0);
  EXPECT_EQ(laptop.titles(), account().titles);
  EXPECT_EQ(desktop.titles(), account().titles);
}

TEST_F(History, AnAccountCreatedAgainReceivesTheFolder) {
  two_computers_in_step();
  ASSERT_EQ(service->stop(), 0);
  // Deleting the database and its side files and adding the same user again gives an empty account
  // under the same name.
  for (const char* extra : {"", "-wal", "-shm"}) fs::remove(db + extra);
  ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
  start_service();
  ASSERT_TRUE(account().titles.empty());

  const run_result l = laptop.sync(port());
  ASSERT_EQ(l.code, 0) << l.out << l.err;
  // The laptop sends its a, b and c to the new record instead of reading the empty account as
  // deletions.
  EXPECT_NE(l.out.find("no record"), std::string::npos) << l.out << l.err;
  EXPECT_EQ(account().titles, (titles_t{"a", "b", "c"}));
  desktop.add("d", "http://example.com/d");
  ASSERT_EQ(desktop.sync(port()).code, 0);
  EXPECT_EQ(account().titles, (titles_t{"a", "b", "c", "d"}));
  EXPECT_EQ(desktop.titles(), account().titles);
}

// A cache sealed as the program seals it, around a tree text that does not read.
std::vector<char> cache_with_tree(const std::string& tree_text) {
  // Builds the XML document, serializes it, gzips it and encrypts it with the cache key from
  // key_settings. For "demo-pw-1", 9 characters become 18 UTF-16LE bytes, low byte first. These
  // are hashed with SHA-1 into 20 bytes, which become 40 hex digits.
  Core_Common::xml_node_t doc(L"Ravenquill");
  Core_Common::xml_node_t* marks = doc.add_child(L"BookMarks");
  marks->set_child_text_wide(L"Username", Core_Common::utf8_to_wide(kUser));
  const std::u16string units = Core_Common::wide_to_utf16(Core_Common::utf8_to_wide(kPassword));
  std::string le;
  for (char16_t u : units) {
    le.push_back(static_cast<char>(u & 0xFF));
    le.push_back(static_cast<char>(u >> 8));
  }
  unsigned char digest[20];
  EXPECT_TRUE(Core_Common::sha1(le.data(), le.size(), digest));
  static const char hex[] = "0123456789abcdef";
  std::string digest_hex;
  // High nibble first: byte 0xA3 becomes "a3".
  for (unsigned char b : digest) digest_hex += {hex[b >> 4], hex[b & 15]};
  marks->set_child_text_ansi(L"Password", digest_hex);
  marks->set_child_text_int(L"Version", 5);
  std::string content;
  Core_Common::base64_encode(content, tree_text.data(), tree_text.size());
  marks->set_child_text_ansi(L"Content", content);
  std::vector<char> bytes, zipped;
  doc.to_bytes(bytes);
  EXPECT_TRUE(Core_Common::gzip_bytes(bytes.data(), bytes.size(), zipped));
  EXPECT_TRUE(Core_Common::encrypt_bytes(Core_Common::key_settings().cache_key, zipped));
  return zipped;
}

TEST_F(History, ADamagedCacheIsSetAsideAndBothSidesCombined) {
  // Three kinds of damage: a truncated cache file, a cache read under a different key, and a cache
  // that opens correctly but holds a tree that does not read.
  enum damage { cut, wrong_key, unreadable_tree };
  two_computers_in_step();
  int n = 0;
  for (damage how : {cut, wrong_key, unreadable_tree}) {
    SCOPED_TRACE(how);
    // Names are new each round, so each round's additions are told apart from earlier ones.
    const std::string l = "laptop" + std::to_string(n), d = "desktop" + std::to_string(n);
    ++n;
    laptop.add(l, "http://example.com/" + l);
    ASSERT_EQ(laptop.sync(port()).code, 0);
    desktop.add(d, "http://example.com/" + d);  // not synced yet
    // Expected is what the service already holds plus the desktop's unsynced bookmark: the damaged
    // cache must not turn either side into deletions.
    const titles_t expected = [&] {
      titles_t t = account().titles;
      t.insert(d);
      return t;
    }();
    std::map<std::string, std::string> env;
    if (how == cut) {
      // Dropping the last byte is enough to spoil the sealed file.
      fs::resize_file(desktop.cache_file(), fs::file_size(desktop.cache_file()) - 1);
    } else if (how == wrong_key) {
      // Only this run gets the other key, so the cache written earlier under the usual key does
      // not open.
      env["RAVENQUILL_CACHE_KEY"] = "another-key";
    } else {
      const std::vector<char> bytes = cache_with_tree("<nodeset><node><guid>{X");
      std::ofstream(desktop.cache_file(), std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    }
    const run_result r = desktop.sync(port(), {}, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(account().titles, expected);
    EXPECT_EQ(desktop.titles(), expected);
    // The log must show that the cache was set aside, not that it was trusted or silently deleted.
    EXPECT_NE(desktop.log().find("set aside"), std::string::npos);
    if (how == wrong_key) {
      // Back to the usual key: the cache written under the other key is set aside in turn.
      ASSERT_EQ(desktop.sync(port()).code, 0);
      EXPECT_EQ(account().titles, expected);
    }
  }
  // The laptop picks up the desktop's bookmarks from every round.
  ASSERT_EQ(laptop.sync(port()).code, 0);
  EXPECT_EQ(laptop.titles(), account().titles);
}

}  // namespace
