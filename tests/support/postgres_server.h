#pragma once
// A PostgreSQL server of the tests' own: initdb and pg_ctl from Debian's postgresql package in a
// temporary folder, listening only on a unix socket inside that folder. PostgreSQL refuses to run
// as root, so under root the server runs as the unprivileged user "nobody".
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rq_test {

class postgres_server {
public:
  // Initialises and starts; running() tells whether that worked, error() why not. The tests' server
  // skips flushes to disk (fsync=off); settings ("-c name=value ...") go after its own and win.
  explicit postgres_server(std::string settings = std::string());
  ~postgres_server();
  postgres_server(const postgres_server&) = delete;
  postgres_server& operator=(const postgres_server&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }

  // A new empty database; returns its connection URI (empty on failure).
  std::string create_database();
  // The connection URI of a database on this server.
  std::string uri(const std::string& database) const;

  // Fast shutdown (every connection is dropped) and start again, each waiting until done.
  bool stop();
  bool start();

  // Runs the psql program on a database (a name on this server or a URI): its unaligned output
  // without the final line break.
  std::string query(const std::string& database, const std::string& sql) const;
  // The server's data folder (its postmaster.pid names the main process).
  const std::string& data_folder() const { return data_; }

private:
  bool run(const std::vector<std::string>& args, std::string* output = nullptr) const;

  temp_dir dir_;
  std::string bin_;
  std::string data_;
  std::string socket_dir_;
  std::string settings_;
  bool running_ = false;
  mutable std::string error_;
  int next_database_ = 0;
};

// One server for the whole test program, started on first use and stopped when the program ends.
postgres_server& shared_postgres();

// "sqlite" or "postgresql": a database of that kind for one test: the path in the test's folder or
// a fresh database on the shared server.
std::string database_for(const std::string& backend, const temp_dir& dir, const std::string& name = "service.db");

// A query run by the database's own program (sqlite3 or psql), independently of our store.
std::string database_query(const std::string& database, const std::string& sql);

}  // namespace rq_test
