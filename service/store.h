#pragma once
// Accounts and bookmark versions in one SQLite file. One bookmark_store is one connection; it is
// used by one thread at a time. Every statement is prepared with bound parameters.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/password_hash.h"

struct sqlite3;
struct sqlite3_stmt;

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

class bookmark_store {
public:
  // Opens (creating the file owner-only, and the schema, when missing). Null with error set on failure.
  static std::unique_ptr<bookmark_store> open(const std::string& path, std::string& error);
  ~bookmark_store();
  bookmark_store(const bookmark_store&) = delete;
  bookmark_store& operator=(const bookmark_store&) = delete;

  // ok (found), missing, or error.
  store_result find_user(const std::string& name, user_record_t& out);
  store_result add_user(const std::string& name, const password_record_t& password);
  store_result set_password(const std::string& name, const password_record_t& password);
  // Removes the account and all its bookmark versions.
  store_result remove_user(const std::string& name);

  // The iteration count most accounts' hashes use: ok, missing when there are no accounts, or error.
  store_result usual_iterations(int& out);

  // ok with the newest version, missing when the user has none, or error.
  store_result current_version(int64_t user_id, version_record_t& out);

  // In one write transaction: unless overwrite, a user who has a version whose number differs from
  // baseline gets conflict and out = that version, nothing stored. Otherwise the tree is stored as
  // the next version (1 for the first) and out describes it. Versions older than the newest
  // keep_versions are pruned (keep_versions <= 0 keeps all).
  store_result commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                      const std::string& tree, const std::string& date, int keep_versions, version_record_t& out);

  const std::string& last_error() const { return last_error_; }

private:
  bookmark_store() = default;
  bool exec(const char* sql);
  sqlite3_stmt* prepare(const char* sql);
  store_result fail(const char* what);

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* find_user_ = nullptr;
  sqlite3_stmt* add_user_ = nullptr;
  sqlite3_stmt* set_password_ = nullptr;
  sqlite3_stmt* remove_versions_ = nullptr;
  sqlite3_stmt* remove_user_ = nullptr;
  sqlite3_stmt* usual_iterations_ = nullptr;
  sqlite3_stmt* current_ = nullptr;
  sqlite3_stmt* insert_version_ = nullptr;
  sqlite3_stmt* prune_ = nullptr;
  std::string last_error_;
};

// A fixed set of connections to one file, handed out to request handlers. Writes of all users are
// additionally serialised in-process, so concurrent commits never wait in SQLite's busy handler.
class store_pool {
public:
  static std::unique_ptr<store_pool> open(const std::string& path, size_t connections, std::string& error);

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

private:
  void give_back(bookmark_store* store);

  std::vector<std::unique_ptr<bookmark_store>> all_;
  std::vector<bookmark_store*> free_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::mutex write_mutex_;
};

}  // namespace RavenquillService
