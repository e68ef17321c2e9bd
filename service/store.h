#pragma once
// Accounts and bookmark versions behind one small interface, with two databases behind it: one
// SQLite file (the default) and a PostgreSQL server that several service processes share. One
// bookmark_store is one connection; it is used by one thread at a time. Every statement is
// prepared with bound parameters.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/password_hash.h"

namespace RavenquillService {

struct user_record_t {
  int64_t id = 0;
  std::string name;
  password_record_t password;
};

struct version_record_t {
  int64_t version = 0;
  std::string date;
  std::string client_type;
  std::string tree;
};

enum class store_result { ok, exists, missing, conflict, error };

// Where the accounts live: "sqlite:PATH", "postgresql://..." (or "postgres://..."), or a bare
// path, which is an SQLite file.
struct store_location_t {
  enum class kind_t { sqlite, postgresql } kind = kind_t::sqlite;
  std::string target;  // the file path, or the whole PostgreSQL connection URI
  static store_location_t parse(const std::string& setting);
};

class bookmark_store {
public:
  // Opens (creating an SQLite file owner-only, and the schema, when missing; upgrading an older
  // schema). Null with error set on failure.
  static std::unique_ptr<bookmark_store> open(const std::string& location, std::string& error);
  // An SQLite file opened read-only: nothing is created, upgraded or written (the source of a move).
  static std::unique_ptr<bookmark_store> open_sqlite_read_only(const std::string& path, std::string& error);

  virtual ~bookmark_store() = default;
  bookmark_store(const bookmark_store&) = delete;
  bookmark_store& operator=(const bookmark_store&) = delete;

  // ok (found), missing, or error.
  virtual store_result find_user(const std::string& name, user_record_t& out) = 0;
  virtual store_result add_user(const std::string& name, const password_record_t& password) = 0;
  virtual store_result set_password(const std::string& name, const password_record_t& password) = 0;
  // Removes the account and all its bookmark versions.
  virtual store_result remove_user(const std::string& name) = 0;

  // The iteration count most accounts' hashes use: ok, missing when there are no accounts, or error.
  virtual store_result usual_iterations(int& out) = 0;

  // ok with the newest version, missing when the user has none, or error.
  virtual store_result current_version(int64_t user_id, version_record_t& out) = 0;
  // The same, its number only (an Update on the current version needs no tree read).
  virtual store_result current_version_number(int64_t user_id, int64_t& version) = 0;

  // In one write transaction: unless overwrite, a user who has a version whose number differs from
  // baseline gets conflict and out = that version, nothing stored. Otherwise the tree is stored as
  // the next version (1 for the first) and out describes it. Versions older than the newest
  // keep_versions are pruned (keep_versions <= 0 keeps all). Safe against commits of the same
  // user through other connections and other processes.
  virtual store_result commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                              const std::string& tree, const std::string& date, int keep_versions,
                              version_record_t& out) = 0;

  // Moving accounts between databases: every account (by name), every stored version of one
  // (oldest first), and an account written whole in one transaction (exists when the name is taken).
  virtual store_result list_users(std::vector<user_record_t>& out) = 0;
  virtual store_result all_versions(int64_t user_id, std::vector<version_record_t>& out) = 0;
  virtual store_result import_user(const user_record_t& user, const std::vector<version_record_t>& versions) = 0;

  // Failed sign-ins shared by every process on this database, for the sign-in limiter. False when
  // the database has no shared counts (one SQLite file belongs to one process): the limiter then
  // counts in memory. failed_signin adds one failure to each key and returns the new counts;
  // signin_failures reads them; clear_signin_failures forgets one key. Counts older than
  // forget_seconds start afresh.
  virtual bool shares_signin_failures() const { return false; }
  virtual store_result failed_signin(const std::vector<std::string>& keys, int forget_seconds,
                                     std::vector<int>& counts);
  virtual store_result signin_failures(const std::vector<std::string>& keys, int forget_seconds,
                                       std::vector<int>& counts);
  virtual store_result clear_signin_failures(const std::string& key);

  // Whether writers in one process should take turns before their transaction (one file: yes, so
  // they never wait in SQLite's busy handler; a database server locks per account instead).
  virtual bool serialise_writes() const = 0;

  const std::string& last_error() const { return last_error_; }

protected:
  bookmark_store() = default;
  std::string last_error_;
};

// A fixed set of connections to one database, handed out to request handlers. Writes of all users
// are additionally serialised in-process where the database wants it (see serialise_writes).
class store_pool {
public:
  static std::unique_ptr<store_pool> open(const std::string& location, size_t connections, std::string& error);

  class lease {
  public:
    lease(store_pool& pool, bookmark_store* store) : pool_(pool), store_(store) {}
    ~lease() { pool_.give_back(store_); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    bookmark_store* operator->() const { return store_; }
    bookmark_store& operator*() const { return *store_; }

  private:
    store_pool& pool_;
    bookmark_store* store_;
  };

  lease acquire();
  std::mutex& write_mutex() { return write_mutex_; }
  bool serialise_writes() const { return serialise_writes_; }
  bool shares_signin_failures() const { return shares_signin_failures_; }

private:
  void give_back(bookmark_store* store);

  std::vector<std::unique_ptr<bookmark_store>> all_;
  std::vector<bookmark_store*> free_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::mutex write_mutex_;
  bool serialise_writes_ = true;
  bool shares_signin_failures_ = false;
};

// The SQLite and PostgreSQL stores (store_sqlite.cpp, store_postgresql.cpp).
std::unique_ptr<bookmark_store> open_sqlite_store(const std::string& path, bool read_only, std::string& error);
std::unique_ptr<bookmark_store> open_postgresql_store(const std::string& uri, std::string& error);

}  // namespace RavenquillService
