// The real service program: account administration, the TCP side and its limits, the request log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace rq_test;
using namespace std::chrono_literals;

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

parsed_reply exchange(uint16_t port, const request_fields& f) {
  bool closed = false;
  return read_reply(reply_payload(tcp_exchange(port, make_frame(make_request(f)), 10s, closed)));
}

request_fields update_of(const std::string& user, const std::string& pw) {
  request_fields f;
  f.username = user;
  f.password = pw;
  return f;
}

}  // namespace

TEST(ServiceProgram, UserAdministrationKeepsNoClearPassword) {
  temp_dir dir;
  const std::string db = dir.file("accounts.db");
  const std::string pw = "Cl3ar-Pw-Marker-42";
  ASSERT_EQ(run_user_command(db, "add", "alice", pw), 0);
  EXPECT_EQ(run_user_command(db, "add", "alice", "other-pw"), 3);  // exists
  EXPECT_EQ(run_user_command(db, "passwd", "nobody", "nobody-pw"), 3);
  EXPECT_EQ(run_user_command(db, "add", "bad\nname", "secret-pw"), 2);
  EXPECT_EQ(run_user_command(db, "add", "weak", "weak-pw-1", {"--iterations", "10"}), 2);

  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_bytes(db).find(pw), std::string::npos);
  EXPECT_EQ(sqlite_query(db, "SELECT name, length(salt), length(hash), iterations >= 600000 FROM users;"),
            "alice|16|32|1");

  service_process service(db);
  ASSERT_TRUE(service.running());
  EXPECT_EQ(exchange(service.port(), update_of("alice", pw)).status, "NO_RECORD");

  // A new password works at once on the running service, the old one no longer does.
  ASSERT_EQ(run_user_command(db, "passwd", "alice", "second"), 0);
  EXPECT_EQ(exchange(service.port(), update_of("alice", pw)).status, "INVALID_PASSWORD");
  EXPECT_EQ(exchange(service.port(), update_of("alice", "second")).status, "NO_RECORD");
  ASSERT_EQ(run_user_command(db, "remove", "alice", ""), 0);
  EXPECT_EQ(exchange(service.port(), update_of("alice", "second")).status, "INVALID_PASSWORD");
  EXPECT_EQ(run_user_command(db, "remove", "alice", ""), 3);

  // One log line per request, naming user, operation and status, never the password.
  const std::string log = service.output();
  EXPECT_NE(log.find("user=alice op=Update status=NO_RECORD bytes_in="), std::string::npos) << log;
  EXPECT_NE(log.find("user=alice op=Update status=INVALID_PASSWORD"), std::string::npos) << log;
  EXPECT_NE(log.find(" ms="), std::string::npos);
  EXPECT_EQ(log.find(pw), std::string::npos);
  EXPECT_EQ(log.find("second"), std::string::npos);
}

// The program's frame limits and command-line switches, on each database.
class ServiceProgramOn : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    db = database_for(GetParam(), dir);
    ASSERT_FALSE(db.empty()) << shared_postgres().error();
  }
  temp_dir dir;
  std::string db;
};

TEST_P(ServiceProgramOn, ClosesOversizedFramesAndIdleConnections) {
  ASSERT_EQ(run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
  service_process service(db, {"--max-frame", "4096", "--idle-timeout", "1"});
  ASSERT_TRUE(service.running());

  // A header announcing more than the limit is cut off without a reply, before the payload comes.
  bool closed = false;
  std::vector<char> header = {0, 0, 0, 0, 0, 0, 0x20, 0};  // 8 KB announced
  EXPECT_TRUE(tcp_exchange(service.port(), header, 5s, closed).empty());
  EXPECT_TRUE(closed);

  // A connection that sends half a frame and goes silent is closed after the idle time.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tcp_exchange(service.port(), {0, 0, 0}, 10s, closed).empty());
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Within the limit the service still answers.
  EXPECT_EQ(exchange(service.port(), update_of("alice", "alice-pw")).status, "NO_RECORD");
  // A frame of bytes that are no request gets an answer, not a crash.
  std::vector<char> junk_payload(200, '\x5a');
  const parsed_reply r = read_reply(reply_payload(tcp_exchange(service.port(), make_frame(junk_payload), 10s, closed)));
  EXPECT_EQ(r.status, "PROTOCOL_ERROR");
  EXPECT_NE(service.output().find("FRAME_TOO_LARGE"), std::string::npos);
}

TEST_P(ServiceProgramOn, MaintenanceAndMinimumVersionFromTheCommandLine) {
  ASSERT_EQ(run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
  {
    service_process service(db, {"--maintenance"});
    ASSERT_TRUE(service.running());
    EXPECT_EQ(exchange(service.port(), update_of("alice", "alice-pw")).status, "MAINTENANCE");
  }
  service_process service(db, {"--min-client-version", "1"});
  ASSERT_TRUE(service.running());
  EXPECT_EQ(exchange(service.port(), update_of("alice", "alice-pw")).status, "OUT_OF_DATE");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceProgramOn, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
