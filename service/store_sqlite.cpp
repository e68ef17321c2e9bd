// The SQLite store: every account in one file, as it always was (the file format is unchanged).
#include "service/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace RavenquillService {

namespace {

// Runs on every writable open; IF NOT EXISTS leaves an existing file's tables as they are.
// Versions have no ON DELETE CASCADE here, so remove_user() deletes them itself.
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

// A zero-length blob can come back as a null pointer, which maps to an empty vector.
std::vector<unsigned char> column_blob(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

// Read through sqlite3_column_blob so the bytes come as stored, with no text conversion; the
// length is taken after the pointer so both describe the same value. NULL or empty gives an empty
// string.
std::string column_text(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the bind.
void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// A zero length still binds "" rather than a null pointer, which SQLite would store as NULL and
// the NOT NULL columns would refuse.
void bind_blob(sqlite3_stmt* st, int i, const void* p, size_t n) {
  sqlite3_bind_blob(st, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
}

// Resets a statement on every path out of a call.
struct statement_guard {
  // Borrowed from the store, not owned; the guard is declared before the first bind so it runs on
  // every return.
  sqlite3_stmt* st;
  // Resetting ends a query stepped only once, and clearing drops bindings such as the tree that
  // insert_version() binds without copying.
  ~statement_guard() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

// Holds one connection to the file; open() prepares every statement once and each call reuses one,
// resetting it through statement_guard.
class sqlite_store final : public bookmark_store {
public:
  // Creates the file owner-only when missing, opens it, sets it up unless read-only, and prepares
  // the statements; null with error on any failure.
  static std::unique_ptr<bookmark_store> open(const std::string& path, bool read_only, std::string& error);
  ~sqlite_store() override;

  store_result find_user(const std::string& name, user_record_t& out) override;
  store_result add_user(const std::string& name, const password_record_t& password) override;
  store_result set_password(const std::string& name, const password_record_t& password) override;
  store_result remove_user(const std::string& name) override;
  store_result usual_iterations(int& out) override;
  store_result current_version(int64_t user_id, version_record_t& out) override;
  store_result current_version_number(int64_t user_id, int64_t& version) override;
  store_result commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                      const std::string& tree, const std::string& date, int keep_versions,
                      version_record_t& out) override;
  store_result list_users(std::vector<user_record_t>& out) override;
  store_result all_versions(int64_t user_id, std::vector<version_record_t>& out) override;
  store_result import_user(const user_record_t& user, const std::vector<version_record_t>& versions) override;
  bool serialise_writes() const override { return true; }

private:
  // Private, so a store exists only through open().
  sqlite_store() = default;
  bool exec(const char* sql);
  sqlite3_stmt* prepare(const char* sql);
  store_result fail(const char* what);
  store_result insert_version(int64_t user_id, int64_t version, const std::string& date, const std::string& client_type,
                              const std::string& tree);
  static void read_user(sqlite3_stmt* st, user_record_t& out);
  static void read_version(sqlite3_stmt* st, version_record_t& out);

  // Null until open(); closed by the destructor.
  sqlite3* db_ = nullptr;
  // Every statement prepare() made, null ones included, for the check in open() and for
  // finalising.
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* find_user_ = nullptr;
  sqlite3_stmt* add_user_ = nullptr;
  sqlite3_stmt* set_password_ = nullptr;
  sqlite3_stmt* remove_versions_ = nullptr;
  sqlite3_stmt* remove_user_ = nullptr;
  sqlite3_stmt* usual_iterations_ = nullptr;
  sqlite3_stmt* current_ = nullptr;
  sqlite3_stmt* current_number_ = nullptr;
  sqlite3_stmt* insert_version_ = nullptr;
  sqlite3_stmt* prune_ = nullptr;
  sqlite3_stmt* list_users_ = nullptr;
  sqlite3_stmt* all_versions_ = nullptr;
};


std::unique_ptr<bookmark_store> sqlite_store::open(const std::string& path, bool read_only, std::string& error) {
  // The file holds password hashes and every user's bookmarks: create it owner-only before SQLite
  // opens it (SQLite gives its journal files the database file's permissions).
  if (!read_only && path != ":memory:" && ::access(path.c_str(), F_OK) != 0) {
    // O_EXCL: if another process creates the file between the access check and here, EEXIST is
    // accepted and SQLite opens that file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      error = "cannot create the database file";
      return nullptr;
    }
    if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<sqlite_store> s(new sqlite_store());
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // NOMUTEX means SQLite does not guard this connection between threads, so one store must not be
  // used by two threads at the same time.
  if (sqlite3_open_v2(path.c_str(), &s->db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = s->db_ ? sqlite3_errmsg(s->db_) : "cannot open the database";
    return nullptr;
  }
  // Waits up to 10,000 ms for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(s->db_, 10000);
  // Read-only: the file stays exactly as it is (no journal mode, no schema).
  if (!read_only && (!s->exec("PRAGMA journal_mode=WAL;") || !s->exec("PRAGMA synchronous=NORMAL;") ||
      !s->exec("PRAGMA foreign_keys=ON;") || !s->exec(kSchema))) {
    error = s->last_error_;
    return nullptr;
  }
  // Each prepare also records its statement in statements_; a failure leaves null with its message
  // in last_error_, checked for all of them below.
  s->find_user_ = s->prepare("SELECT id, name, salt, hash, iterations FROM users WHERE name = ?1");
  s->add_user_ = s->prepare("INSERT INTO users (name, salt, hash, iterations) VALUES (?1, ?2, ?3, ?4)");
  s->set_password_ = s->prepare("UPDATE users SET salt = ?2, hash = ?3, iterations = ?4 WHERE name = ?1");
  s->remove_versions_ = s->prepare("DELETE FROM versions WHERE user_id = (SELECT id FROM users WHERE name = ?1)");
  s->remove_user_ = s->prepare("DELETE FROM users WHERE name = ?1");
  s->usual_iterations_ = s->prepare(
      "SELECT iterations FROM users GROUP BY iterations ORDER BY COUNT(*) DESC, iterations DESC LIMIT 1");
  s->current_ = s->prepare(
      "SELECT version, date, client_type, tree FROM versions WHERE user_id = ?1 ORDER BY version DESC LIMIT 1");
  // max() always yields one row, NULL for an account without versions; current_version_number()
  // relies on that.
  s->current_number_ = s->prepare("SELECT max(version) FROM versions WHERE user_id = ?1");
  s->insert_version_ =
      s->prepare("INSERT INTO versions (user_id, version, date, client_type, tree) VALUES (?1, ?2, ?3, ?4, ?5)");
  s->prune_ = s->prepare("DELETE FROM versions WHERE user_id = ?1 AND version <= ?2");
  s->list_users_ = s->prepare("SELECT id, name, salt, hash, iterations FROM users ORDER BY name");
  s->all_versions_ = s->prepare(
      "SELECT version, date, client_type, tree FROM versions WHERE user_id = ?1 ORDER BY version");
  for (sqlite3_stmt* st : s->statements_) {
    if (!st) {
      error = s->last_error_;
      return nullptr;
    }
  }
  // The release hands the object over as its base type.
  return std::unique_ptr<bookmark_store>(s.release());
}

sqlite_store::~sqlite_store() {
  // Finalising a null statement does nothing, so a partly failed open() is cleaned up too.
  for (sqlite3_stmt* st : statements_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

// SQLite's own message is preferred, the connection's message used when there is none; the message
// is freed either way.
bool sqlite_store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  last_error_ = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

// Pushes the statement even when null, so open() finds the failure when it checks statements_.
sqlite3_stmt* sqlite_store::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) last_error_ = sqlite3_errmsg(db_);
  statements_.push_back(st);
  return st;
}

// Always returns error, after saving the step name with SQLite's message.
store_result sqlite_store::fail(const char* what) {
  last_error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return store_result::error;
}

store_result sqlite_store::find_user(const std::string& name, user_record_t& out) {
  statement_guard g{find_user_};
  bind_text(find_user_, 1, name);
  const int rc = sqlite3_step(find_user_);
  // No row means no account with that name: missing, not error.
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("find user");
  read_user(find_user_, out);
  return store_result::ok;
}

store_result sqlite_store::add_user(const std::string& name, const password_record_t& password) {
  statement_guard g{add_user_};
  bind_text(add_user_, 1, name);
  bind_blob(add_user_, 2, password.salt.data(), password.salt.size());
  bind_blob(add_user_, 3, password.hash.data(), password.hash.size());
  sqlite3_bind_int(add_user_, 4, password.iterations);
  const int rc = sqlite3_step(add_user_);
  if (rc == SQLITE_DONE) return store_result::ok;
  // A taken name shows as the extended unique-constraint code and gives exists; any other failure
  // is an error.
  if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) return store_result::exists;
  return fail("add user");
}

store_result sqlite_store::set_password(const std::string& name, const password_record_t& password) {
  statement_guard g{set_password_};
  bind_text(set_password_, 1, name);
  bind_blob(set_password_, 2, password.salt.data(), password.salt.size());
  bind_blob(set_password_, 3, password.hash.data(), password.hash.size());
  sqlite3_bind_int(set_password_, 4, password.iterations);
  if (sqlite3_step(set_password_) != SQLITE_DONE) return fail("set password");
  // sqlite3_changes counts the rows this update touched; 0 means no account has that name.
  return sqlite3_changes(db_) > 0 ? store_result::ok : store_result::missing;
}

store_result sqlite_store::remove_user(const std::string& name) {
  // IMMEDIATE takes the write lock at once, so other connections see both deletes together or
  // neither.
  if (!exec("BEGIN IMMEDIATE;")) return store_result::error;
  store_result result = store_result::ok;
  {
    // Versions first: with foreign_keys on and no cascade, deleting an account that still has
    // versions would fail.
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
  // missing is not an error: nothing changed, the empty transaction commits and missing is
  // returned.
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

store_result sqlite_store::usual_iterations(int& out) {
  statement_guard g{usual_iterations_};
  const int rc = sqlite3_step(usual_iterations_);
  // No row means no accounts exist: missing.
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("read iterations");
  out = sqlite3_column_int(usual_iterations_, 0);
  return store_result::ok;
}

store_result sqlite_store::current_version(int64_t user_id, version_record_t& out) {
  statement_guard g{current_};
  sqlite3_bind_int64(current_, 1, user_id);
  const int rc = sqlite3_step(current_);
  if (rc == SQLITE_DONE) return store_result::missing;
  if (rc != SQLITE_ROW) return fail("read version");
  read_version(current_, out);
  return store_result::ok;
}

store_result sqlite_store::current_version_number(int64_t user_id, int64_t& version) {
  statement_guard g{current_number_};
  sqlite3_bind_int64(current_number_, 1, user_id);
  if (sqlite3_step(current_number_) != SQLITE_ROW) return fail("read version number");
  // An account without versions gives missing, while a failed step gives error.
  if (sqlite3_column_type(current_number_, 0) == SQLITE_NULL) return store_result::missing;
  version = sqlite3_column_int64(current_number_, 0);
  return store_result::ok;
}

store_result sqlite_store::commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                                    const std::string& tree, const std::string& date, int keep_versions,
                                    version_record_t& out) {
  // IMMEDIATE takes the write lock before the current number is read, so no other connection can
  // store a version between that read and the insert.
  if (!exec("BEGIN IMMEDIATE;")) return store_result::error;
  auto rollback = [this](store_result r) {
    exec("ROLLBACK;");
    return r;
  };
  // The current tree is read only for a conflict's answer: at 100,000 bookmarks it is tens of MB.
  int64_t current = 0;
  const store_result found = current_version_number(user_id, current);
  if (found == store_result::error) return rollback(store_result::error);
  // As in the server store: with current 7, baseline 7 stores 8, baseline 6 without overwrite
  // answers conflict with version 7 in out, and an account without versions accepts any baseline.
  if (found == store_result::ok && !overwrite && baseline != current) {
    if (current_version(user_id, out) != store_result::ok) return rollback(store_result::error);
    return rollback(store_result::conflict);
  }
  const int64_t next = found == store_result::ok ? current + 1 : 1;
  if (insert_version(user_id, next, date, client_type, tree) != store_result::ok) return rollback(store_result::error);
  // Storing 8 with keep_versions 5 deletes versions up to 3, leaving 4 to 8; zero or less keeps
  // all.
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
  // out is filled only after COMMIT succeeded, with copies of the arguments.
  out.version = next;
  out.date = date;
  out.client_type = client_type;
  out.tree = tree;
  return store_result::ok;
}

// The column order matches find_user_ and list_users_: id, name, salt, hash, iterations.
void sqlite_store::read_user(sqlite3_stmt* st, user_record_t& out) {
  out.id = sqlite3_column_int64(st, 0);
  out.name = column_text(st, 1);
  out.password.salt = column_blob(st, 2);
  out.password.hash = column_blob(st, 3);
  out.password.iterations = sqlite3_column_int(st, 4);
}

// The column order matches current_ and all_versions_; the tree is read as raw bytes.
void sqlite_store::read_version(sqlite3_stmt* st, version_record_t& out) {
  out.version = sqlite3_column_int64(st, 0);
  out.date = column_text(st, 1);
  out.client_type = column_text(st, 2);
  out.tree = column_text(st, 3);
}

store_result sqlite_store::insert_version(int64_t user_id, int64_t version, const std::string& date,
                                            const std::string& client_type, const std::string& tree) {
  statement_guard g{insert_version_};
  sqlite3_bind_int64(insert_version_, 1, user_id);
  sqlite3_bind_int64(insert_version_, 2, version);
  bind_text(insert_version_, 3, date);
  bind_text(insert_version_, 4, client_type);
  // Not copied: the tree outlives the statement's step, and the guard clears the binding after it.
  sqlite3_bind_blob(insert_version_, 5, tree.empty() ? "" : tree.data(), static_cast<int>(tree.size()), SQLITE_STATIC);
  if (sqlite3_step(insert_version_) != SQLITE_DONE) return fail("store version");
  return store_result::ok;
}

store_result sqlite_store::list_users(std::vector<user_record_t>& out) {
  out.clear();
  statement_guard g{list_users_};
  int rc;
  // Steps until no row is left: DONE means all rows were read; anything else is an error, with out
  // holding the rows read before it.
  while ((rc = sqlite3_step(list_users_)) == SQLITE_ROW) {
    out.emplace_back();
    read_user(list_users_, out.back());
  }
  return rc == SQLITE_DONE ? store_result::ok : fail("list users");
}

store_result sqlite_store::all_versions(int64_t user_id, std::vector<version_record_t>& out) {
  out.clear();
  statement_guard g{all_versions_};
  sqlite3_bind_int64(all_versions_, 1, user_id);
  int rc;
  // Rows come oldest first; on a failed step out keeps the versions read so far.
  while ((rc = sqlite3_step(all_versions_)) == SQLITE_ROW) {
    out.emplace_back();
    read_version(all_versions_, out.back());
  }
  return rc == SQLITE_DONE ? store_result::ok : fail("read versions");
}

store_result sqlite_store::import_user(const user_record_t& user, const std::vector<version_record_t>& versions) {
  // The account and its versions are one transaction: a failed version removes the account too.
  if (!exec("BEGIN IMMEDIATE;")) return store_result::error;
  auto rollback = [this](store_result r) {
    exec("ROLLBACK;");
    return r;
  };
  const store_result added = add_user(user.name, user.password);
  if (added != store_result::ok) return rollback(added);
  // The row add_user() just inserted on this connection; with an INTEGER PRIMARY KEY its rowid is
  // the account's id.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  for (const version_record_t& v : versions)
    if (insert_version(id, v.version, v.date, v.client_type, v.tree) != store_result::ok) return rollback(store_result::error);
  if (!exec("COMMIT;")) return rollback(store_result::error);
  return store_result::ok;
}

// Forwards to sqlite_store::open(), which returns null and fills error on failure.
std::unique_ptr<bookmark_store> open_sqlite_store(const std::string& path, bool read_only, std::string& error) {
  return sqlite_store::open(path, read_only, error);
}

}  // namespace RavenquillService
