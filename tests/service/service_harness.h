#pragma once
// Test helpers around the reference service: temporary folders, request payloads built by hand,
// reply reading, the real service process on a free loopback port, and raw TCP exchanges.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rq_test {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

struct request_fields {
  std::string op = "Update";  // "Update" or "Commit"
  std::string username;
  std::string password;
  std::string client_version = "0";
  std::string client_type = "FIREFOX";
  bool overwrite = false;
  long long baseline = 0;
  std::string tree;
};

// The sealed payload (envelope, gzip, encryption) of a request, built with the XML wrapper.
std::vector<char> make_request(const request_fields& f);
// A request frame around a payload (value 0, empty tag).
std::vector<char> make_frame(const std::vector<char>& payload);

struct reply_fields {
  bool readable = false;
  std::string status;       // Response "result"
  std::string element;      // "", "Update" or "Commit"
  std::string commit_result;
  long long version = -1;
  std::string date;
  std::string submit_client_type;
  std::string tree;
};
reply_fields read_reply(std::vector<char> payload);

// A small valid tree holding one bookmark per title.
std::string make_tree(const std::vector<std::string>& titles);
// A valid tree of about the given size in bytes.
std::string make_large_tree(size_t bytes, const std::string& salt);

// Path of the built service program.
std::string service_program();

// Runs the service program with a database in the given folder on a free loopback port.
class service_process {
public:
  service_process(const std::string& db_path, const std::vector<std::string>& extra_args = {});
  ~service_process();
  service_process(const service_process&) = delete;
  service_process& operator=(const service_process&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  // Everything the process wrote to standard output so far (the request log).
  std::string output() const;
  // SIGTERM and wait; returns the exit status.
  int stop();

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string out_path_;
};

// Runs "ravenquill-service user <action> <name> --db <db>" with the password on standard input.
int run_user_command(const std::string& db_path, const std::string& action, const std::string& name,
                     const std::string& password, const std::vector<std::string>& extra_args = {});

// Connects to 127.0.0.1:port, sends bytes, reads until the peer closes or the time-out passes.
// closed tells whether the peer closed the connection within the time.
std::vector<char> tcp_exchange(uint16_t port, const std::vector<char>& bytes, std::chrono::milliseconds timeout,
                               bool& closed);
// Runs the sqlite3 program on a database; its standard output without the final line break.
std::string sqlite_query(const std::string& db_path, const std::string& sql);

// Payload of a reply frame; empty when the bytes are not one whole frame.
std::vector<char> reply_payload(const std::vector<char>& frame);

}  // namespace rq_test
