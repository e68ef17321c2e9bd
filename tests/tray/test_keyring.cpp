// The account password in the desktop's keyring: the keyring layer against a real
// gnome-keyring-daemon on a private session bus, and the `ravenquill` program that keeps the password
// there (or, without a Secret Service, in the settings file), read back from outside with secret-tool.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "platform/secrets/secret_store.h"
#include "tests/support/keyring_session.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/computer.h"
#include "tray/app/settings.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "Keyring-pw-73";

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The account setting of a settings file, decrypted as the program stores it.
std::string stored_account_text(const std::string& settings_file) {
  const std::string xml = file_bytes(settings_file);
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<UsernameAndPassword[^>]*>([0-9a-f]*)</UsernameAndPassword>"))) return "";
  std::string bytes = Tray_App::hex_decode(m[1].str());
  if (!Core_Common::decrypt_text(Core_Common::key_settings().account_key, bytes)) return "<undecodable>";
  return bytes;
}

// The layer reads DBUS_SESSION_BUS_ADDRESS when called: each test points it at its own bus.
class bus_variable {
public:
  explicit bus_variable(const std::string& address) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    had_ = old != nullptr;
    if (old) old_ = old;
    if (address.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~bus_variable() {
    if (had_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

private:
  bool had_ = false;
  std::string old_;
};

// libsecret keeps one connection per process, to the session bus it met first, and each of these
// tests starts buses of its own: the body runs in a process of its own (a fresh one, not a fork).
void in_own_process(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void one_item_per_account_and_service() {
  rq_test::temp_dir dir;
  rq_test::keyring_session keyring(dir.file("keyring"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  bus_variable bus(keyring.bus_address());
  std::string why;
  ASSERT_TRUE(Platform::secret_service_available(&why)) << why;

  using Platform::secret_result;
  ASSERT_EQ(Platform::store_account_password("alice", "127.0.0.1:8080", "first-pw"), secret_result::ok);
  ASSERT_EQ(Platform::store_account_password("alice", "sync.example:9000", "second-pw"), secret_result::ok);
  ASSERT_EQ(Platform::store_account_password("bob", "127.0.0.1:8080", "bobs-pw"), secret_result::ok);
  // Storing again replaces the item instead of adding one.
  ASSERT_EQ(Platform::store_account_password("alice", "127.0.0.1:8080", "changed-pw"), secret_result::ok);

  struct row {
    const char* user;
    const char* service;
    const char* password;
  };
  for (const row& r : {row{"alice", "127.0.0.1:8080", "changed-pw"}, row{"alice", "sync.example:9000", "second-pw"},
                       row{"bob", "127.0.0.1:8080", "bobs-pw"}}) {
    SCOPED_TRACE(std::string(r.user) + "@" + r.service);
    std::string got;
    EXPECT_EQ(Platform::lookup_account_password(r.user, r.service, got), secret_result::ok);
    EXPECT_EQ(got, r.password);
    std::string outside;
    ASSERT_TRUE(keyring.lookup({{"user", r.user}, {"service", r.service}}, outside));
    EXPECT_EQ(outside, r.password);
    EXPECT_EQ(keyring.count({{"user", r.user}, {"service", r.service}}), 1);
  }
  std::string got = "untouched";
  EXPECT_EQ(Platform::lookup_account_password("carol", "127.0.0.1:8080", got), secret_result::not_found);
  EXPECT_EQ(got, "untouched");

  // An item of another program with the same attribute names is not ours.
  ASSERT_TRUE(keyring.store({{"user", "dave"}, {"service", "127.0.0.1:8080"}}, "not-ours"));
  EXPECT_EQ(Platform::lookup_account_password("dave", "127.0.0.1:8080", got), secret_result::not_found);

  EXPECT_EQ(Platform::delete_account_password("alice", "127.0.0.1:8080"), secret_result::ok);
  EXPECT_EQ(Platform::lookup_account_password("alice", "127.0.0.1:8080", got), secret_result::not_found);
  EXPECT_EQ(keyring.count({{"user", "alice"}, {"service", "127.0.0.1:8080"}}), 0);
  EXPECT_EQ(keyring.count({{"user", "alice"}, {"service", "sync.example:9000"}}), 1) << "the other service's item stays";
  EXPECT_EQ(keyring.count({{"user", "dave"}}), 1);
  EXPECT_EQ(Platform::delete_account_password("alice", "127.0.0.1:8080"), secret_result::ok) << "nothing to delete";
}

TEST(SecretStore, OneItemPerAccountAndServiceReadBackFromOutside) { in_own_process(one_item_per_account_and_service); }

// No session bus, a bus without a Secret Service, and a socket that accepts and never answers: each
// reads as unavailable, and returns (the last one after the layer's own time limit).
void no_secret_service_reads_as_unavailable() {
  rq_test::temp_dir dir;
  rq_test::keyring_session bare(dir.file("bare"), false);
  ASSERT_TRUE(bare.ready()) << bare.why();
  const std::string silent_path = dir.file("silent");
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent_path.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  struct row {
    const char* what;
    std::string address;
  };
  const row rows[] = {
      {"no bus at that address", "unix:path=" + dir.file("nothing-here")},
      {"a bus without a Secret Service", bare.bus_address()},
      {"a socket that never answers", "unix:path=" + silent_path},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bus_variable bus(r.address);
    std::string why, got = "untouched";
    EXPECT_FALSE(Platform::secret_service_available(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(Platform::store_account_password("alice", "127.0.0.1:8080", "pw"), Platform::secret_result::unavailable);
    EXPECT_EQ(Platform::lookup_account_password("alice", "127.0.0.1:8080", got), Platform::secret_result::unavailable);
    EXPECT_EQ(got, "untouched");
    EXPECT_EQ(Platform::delete_account_password("alice", "127.0.0.1:8080"), Platform::secret_result::unavailable);
  }
  ::close(silent);
}

TEST(SecretStore, NoSecretServiceReadsAsUnavailable) { in_own_process(no_secret_service_reads_as_unavailable); }

class KeyringCommand : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
    pc.add("a", "http://example.com/a");
  }
  std::string service_address() const { return "127.0.0.1:" + std::to_string(service->port()); }
  std::map<std::string, std::string> item() const { return {{"user", kUser}, {"service", service_address()}}; }
  std::string settings_file() const { return pc.config() + "/Ravenquill/settings.xml"; }
  std::map<std::string, std::string> no_bus() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus")}};
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  computer pc{dir.path(), "pc"};
};

TEST_F(KeyringCommand, SignInKeepsThePasswordInTheKeyringOnlyAndARestartSyncsWithoutAsking) {
  rq_test::keyring_session keyring(dir.file("keyring"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();

  // While the sign-in runs, no process shows the password in its arguments or environment.
  std::atomic<bool> running{true};
  std::string seen;
  std::thread watcher([&] {
    while (running) {
      std::string where;
      if (!rq_test::no_process_shows(kPassword, where)) seen = where;
    }
  });
  const run_result in = pc.run({"sign-in", kUser}, service->port(), std::string(kPassword) + "\n", keyring.env());
  running = false;
  watcher.join();
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_EQ(seen, "");

  std::string stored;
  ASSERT_TRUE(keyring.lookup(item(), stored));
  EXPECT_EQ(stored, kPassword);
  EXPECT_EQ(keyring.count(item()), 1);
  // Not in any file of the computer (settings, cache, log) nor the keyring's own files in clear.
  EXPECT_EQ(rq_test::files_containing(pc.config(), kPassword), std::vector<std::string>{});
  EXPECT_EQ(rq_test::files_containing(dir.file("keyring"), kPassword), std::vector<std::string>{});
  EXPECT_EQ(stored_account_text(settings_file()), kUser) << "the file names the account only";
  EXPECT_EQ(pc.log().find("no Secret Service"), std::string::npos) << pc.log();

  // A new bookmark and a restart of the command: it syncs with the keyring's password, asking
  // nothing (its standard input is empty).
  pc.add("b", "http://example.com/b");
  const run_result again = pc.sync(service->port(), {}, keyring.env());
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(read_account(service->port(), kUser, kPassword).titles, (std::multiset<std::string>{"a", "b"}));

  // Another service is another account: nothing stored for it.
  rq_test::service_process other(db);
  ASSERT_TRUE(other.running());
  EXPECT_EQ(pc.sync(other.port(), {}, keyring.env()).code, 9);

  // Signing out deletes the item.
  const run_result out = pc.run({"sign-out"}, service->port(), "", keyring.env());
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_EQ(keyring.count(item()), 0);
  EXPECT_EQ(pc.run({"status"}, service->port(), "", keyring.env()).code, 9);
}

TEST_F(KeyringCommand, WithoutASecretServiceTheSettingsFileKeepsItAndTheLogSaysSo) {
  rq_test::keyring_session bare(dir.file("bare"), false);
  ASSERT_TRUE(bare.ready()) << bare.why();
  struct row {
    const char* what;
    std::map<std::string, std::string> env;
  };
  const row rows[] = {{"no session bus", no_bus()}, {"a bus without a Secret Service", bare.env()}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(pc.config());
    const run_result in = pc.run({"sign-in", kUser}, service->port(), std::string(kPassword) + "\n", r.env);
    ASSERT_EQ(in.code, 0) << in.out << in.err;
    EXPECT_EQ(count_of(pc.log(), "the password is kept in the settings file"), 1) << pc.log();
    EXPECT_EQ(stored_account_text(settings_file()), std::string(kUser) + "\r\n" + kPassword);
    EXPECT_EQ(rq_test::files_containing(pc.config(), kPassword), std::vector<std::string>{}) << "encrypted";
    const run_result again = pc.sync(service->port(), {}, r.env);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(count_of(pc.log(), "the password is kept in the settings file"), 2) << "one line per run: " << pc.log();
  }
}

TEST_F(KeyringCommand, APasswordInTheFileMovesIntoTheKeyringOnce) {
  // Signed in where no keyring ran: the password is in the file.
  ASSERT_EQ(pc.run({"sign-in", kUser}, service->port(), std::string(kPassword) + "\n", no_bus()).code, 0);
  ASSERT_EQ(stored_account_text(settings_file()), std::string(kUser) + "\r\n" + kPassword);

  rq_test::keyring_session keyring(dir.file("keyring"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  pc.add("b", "http://example.com/b");
  const run_result first = pc.sync(service->port(), {}, keyring.env());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::string stored;
  ASSERT_TRUE(keyring.lookup(item(), stored));
  EXPECT_EQ(stored, kPassword);
  EXPECT_EQ(stored_account_text(settings_file()), kUser) << "the password left the file";
  EXPECT_EQ(count_of(pc.log(), "the password moved from the settings file into the keyring"), 1) << pc.log();
  EXPECT_EQ(read_account(service->port(), kUser, kPassword).titles, (std::multiset<std::string>{"a", "b"}));

  // The next start finds nothing to move and still syncs.
  const std::string file_before = file_bytes(settings_file());
  const run_result second = pc.sync(service->port(), {}, keyring.env());
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(count_of(pc.log(), "the password moved"), 1) << pc.log();
  EXPECT_EQ(keyring.count(item()), 1);
  EXPECT_EQ(file_bytes(settings_file()), file_before);

  // Without the keyring the file alone cannot sign in any more: the password really left it, and
  // the log says where it is.
  EXPECT_EQ(pc.sync(service->port(), {}, no_bus()).code, 9);
  EXPECT_EQ(count_of(pc.log(), "the account's password is in the keyring, and no Secret Service is reachable"), 1)
      << pc.log();
}

}  // namespace
