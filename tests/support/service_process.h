#pragma once
// The real service program in tests and tools: a database in a given folder, a free loopback port,
// its request log; its account commands; and a look into its database with the sqlite3 program.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rq_test {

// Path of the built service program.
std::string service_program();

// A program that prints "listening on 127.0.0.1:<port>" once it accepts connections, run with its
// standard output in a file (its request log); SIGTERM, then SIGKILL, at the end.
class listening_process {
public:
  listening_process(const std::vector<std::string>& args, std::string out_path);
  ~listening_process();
  listening_process(const listening_process&) = delete;
  listening_process& operator=(const listening_process&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // Everything the process wrote to standard output so far (the request log).
  std::string output() const;
  // SIGTERM and wait; returns the exit status.
  int stop();
  // SIGKILL: the process ends at once, mid-request.
  void kill();

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string out_path_;
};

// Runs the service program on a database (a file path, "sqlite:PATH" or a PostgreSQL URI) on a
// free loopback port.
class service_process : public listening_process {
public:
  // program: another build of the service (the load tool takes one on its command line).
  // port: 0 picks a free one; a service started again at its old address gives the old port (the
  // address is part of an account's identity for the clients).
  service_process(const std::string& db_path, const std::vector<std::string>& extra_args = {},
                  const std::string& program = service_program(), uint16_t port = 0);
};

// Runs "ravenquill-service user <action> <name> --db <db>" with the password on standard input.
int run_user_command(const std::string& db_path, const std::string& action, const std::string& name,
                     const std::string& password, const std::vector<std::string>& extra_args = {});

// Runs a program (output discarded) and returns its exit code, -1 when it did not exit normally.
int run_program(const std::vector<std::string>& args);

// Runs the sqlite3 program on a database; its standard output without the final line break.
std::string sqlite_query(const std::string& db_path, const std::string& sql);

}  // namespace rq_test
