#include "service/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace RavenquillService {

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS users ("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE,"
    "  salt BLOB NOT NULL,"
    "  hash BLOB NOT NULL,"
    "  iterations INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS versions ("
    "  user_id INTEGER NOT NULL REFERENCES users(id),"
    "  version INTEGER NOT NULL,"
    "  date TEXT NOT NULL,"
    "  client_type TEXT NOT NULL,"
    "  tree BLOB NOT NULL,"
    "  PRIMARY KEY (user_id, version));";

std::vector<unsigned char> column_blob(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

std::string column_text(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void bind_blob(sqlite3_stmt* st, int i, const void* p, size_t n) {
  sqlite3_bind_blob(st, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
}

// Resets a statement on every path out of a call.
struct statement_guard {
  sqlite3_stmt* st;
  ~statement_guard() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

std::unique_ptr<bookmark_store> bookmark_store::open(const std::string& path, std::string& error) {
  // The file holds password hashes and every user's bookmarks: create it owner-only before SQLite
  // opens it (SQLite gives its journal files the database file's permissions).
  if (path != ":memory:" && ::access(path.c_str(), F_OK) != 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      error = "cannot create the database file";
      return nullptr;
    }
    if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<bookmark_store> s(new bookmark_store());
  if (sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = s->db_ ? sqlite3_errmsg(s->db_) : "cannot open the database";
    return nullptr;
  }
  sqlite3_busy_timeout(s->db_, 10000);
  if (!s->exec("PRAGMA journal_mode=WAL;") || !s->exec("PRAGMA synchronous=NORMAL;") ||
      !s->exec("PRAGMA foreign_keys=ON;") || !s->exec(kSchema)) {
    error = s->last_error_;
    return nullptr;
  }
  s->find_user_ = s->prepare("SELECT id, name, salt, hash, iterations FROM users WHERE name = ?1");
  s->add_user_ = s->prepare("INSERT INTO users (name, salt, hash, iterations) VALUES (?1, ?2, ?3, ?4)");
  s->set_password_ = s->prepare("UPDATE users SET salt = ?2, hash = ?3, iterations = ?4 WHERE name = ?1");
  s->remove_versions_ = s->prepare("DELETE FROM versions WHERE user_id = (SELECT id FROM users WHERE name = ?1)");
  s->remove_user_ = s->prepare("DELETE FROM users WHERE name = ?1");
  s->usual_iterations_ = s->prepare(
      "SELECT iterations FROM users GROUP BY iterations ORDER BY COUNT(*) DESC, iterations DESC LIMIT 1");
  s->current_ = s->prepare(
      "SELECT version, date, client_type, tree FROM versions WHERE user_id = ?1 ORDER BY version DESC LIMIT 1");
  s->insert_version_ =
      s->prepare("INSERT INTO versions (user_id, version, date, client_type, tree) VALUES (?1, ?2, ?3, ?4, ?5)");
  s->prune_ = s->prepare("DELETE FROM versions WHERE user_id = ?1 AND version <= ?2");
  for (sqlite3_stmt* st : s->statements_) {
    if (!st) {
      error = s->last_error_;
      return nullptr;
    }
  }
  return s;
}

bookmark_store::~bookmark_store() {
  for (sqlite3_stmt* st : statements_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

bool bookmark_store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  last_error_ = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

sqlite3_stmt* bookmark_store::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) last_error_ = sqlite3_errmsg(db_);
  statements_.push_back(st);
  return st;
}

store_result bookmark_store::fail(const char* what) {
  last_error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return store_result::error;
}

store_result bookmark_store::find_user(const std::string& name, user_record_t& out) {
  statement_guard g{find_user_};
  bind_text(find_user_, 1, name);
  const int rc = sqlite3_step(find_user_);
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("find user");
  out.id = sqlite3_column_int64(find_user_, 0);
  out.name = column_text(find_user_, 1);
  out.password.salt = column_blob(find_user_, 2);
  out.password.hash = column_blob(find_user_, 3);
  out.password.iterations = sqlite3_column_int(find_user_, 4);
  return store_result::ok;
}

store_result bookmark_store::add_user(const std::string& name, const password_record_t& password) {
  statement_guard g{add_user_};
  bind_text(add_user_, 1, name);
  bind_blob(add_user_, 2, password.salt.data(), password.salt.size());
  bind_blob(add_user_, 3, password.hash.data(), password.hash.size());
  sqlite3_bind_int(add_user_, 4, password.iterations);
  const int rc = sqlite3_step(add_user_);
  if (rc == SQLITE_DONE) return store_result::ok;
  if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) return store_result::exists;
  return fail("add user");
}

store_result bookmark_store::set_password(const std::string& name, const password_record_t& password) {
  statement_guard g{set_password_};
  bind_text(set_password_, 1, name);
  bind_blob(set_password_, 2, password.salt.data(), password.salt.size());
  bind_blob(set_password_, 3, password.hash.data(), password.hash.size());
  sqlite3_bind_int(set_password_, 4, password.iterations);
  if (sqlite3_step(set_password_) != SQLITE_DONE) return fail("set password");
  return sqlite3_changes(db_) > 0 ? store_result::ok : store_result::missing;
}

store_result bookmark_store::remove_user(const std::string& name) {
  if (!exec("BEGIN IMMEDIATE;")) return store_result::error;
  store_result result = store_result::ok;
  {
    statement_guard g1{remove_versions_};
    bind_text(remove_versions_, 1, name);
    if (sqlite3_step(remove_versions_) != SQLITE_DONE) result = fail("remove versions");
  }
  if (result == store_result::ok) {
    statement_guard g2{remove_user_};
    bind_text(remove_user_, 1, name);
    if (sqlite3_step(remove_user_) != SQLITE_DONE)
      result = fail("remove user");
    else if (sqlite3_changes(db_) == 0)
      result = store_result::missing;
  }
  if (result == store_result::error) {
    exec("ROLLBACK;");
    return result;
  }
  if (!exec("COMMIT;")) {
    exec("ROLLBACK;");
    return store_result::error;
  }
  return result;
}

store_result bookmark_store::usual_iterations(int& out) {
  statement_guard g{usual_iterations_};
  const int rc = sqlite3_step(usual_iterations_);
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("read iterations");
  out = sqlite3_column_int(usual_iterations_, 0);
  return store_result::ok;
}

store_result bookmark_store::current_version(int64_t user_id, version_record_t& out) {
  statement_guard g{current_};
  sqlite3_bind_int64(current_, 1, user_id);
  const int rc = sqlite3_step(current_);
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("read version");
  out.version = sqlite3_column_int64(current_, 0);
  out.date = column_text(current_, 1);
  out.client_type = column_text(current_, 2);
  out.tree = column_text(current_, 3);
  return store_result::ok;
}

store_result bookmark_store::commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                                    const std::string& tree, const std::string& date, int keep_versions,
                                    version_record_t& out) {
  if (!exec("BEGIN IMMEDIATE;")) return store_result::error;
  auto rollback = [this](store_result r) {
    exec("ROLLBACK;");
    return r;
  };
  version_record_t current;
  const store_result found = current_version(user_id, current);
  if (found == store_result::error) return rollback(store_result::error);
  if (found == store_result::ok && !overwrite && baseline != current.version) {
    out = std::move(current);
    return rollback(store_result::conflict);
  }
  const int64_t next = found == store_result::ok ? current.version + 1 : 1;
  {
    statement_guard g{insert_version_};
    sqlite3_bind_int64(insert_version_, 1, user_id);
    sqlite3_bind_int64(insert_version_, 2, next);
    bind_text(insert_version_, 3, date);
    bind_text(insert_version_, 4, client_type);
    bind_blob(insert_version_, 5, tree.data(), tree.size());
    if (sqlite3_step(insert_version_) != SQLITE_DONE) {
      fail("store version");
      return rollback(store_result::error);
    }
  }
  if (keep_versions > 0 && next > keep_versions) {
    statement_guard g{prune_};
    sqlite3_bind_int64(prune_, 1, user_id);
    sqlite3_bind_int64(prune_, 2, next - keep_versions);
    if (sqlite3_step(prune_) != SQLITE_DONE) {
      fail("prune versions");
      return rollback(store_result::error);
    }
  }
  if (!exec("COMMIT;")) return rollback(store_result::error);
  out.version = next;
  out.date = date;
  out.client_type = client_type;
  out.tree = tree;
  return store_result::ok;
}

std::unique_ptr<store_pool> store_pool::open(const std::string& path, size_t connections, std::string& error) {
  std::unique_ptr<store_pool> pool(new store_pool());
  if (connections == 0) connections = 1;
  for (size_t i = 0; i < connections; ++i) {
    auto s = bookmark_store::open(path, error);
    if (!s) return nullptr;
    pool->free_.push_back(s.get());
    pool->all_.push_back(std::move(s));
  }
  return pool;
}

store_pool::lease store_pool::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  available_.wait(lock, [this] { return !free_.empty(); });
  bookmark_store* s = free_.back();
  free_.pop_back();
  return lease(*this, s);
}

void store_pool::give_back(bookmark_store* store) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(store);
  }
  available_.notify_one();
}

}  // namespace RavenquillService
