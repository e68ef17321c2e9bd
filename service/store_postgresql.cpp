// The PostgreSQL store: accounts in a database server that several service processes share.
// Commits of one account are serialised by a row lock on the account, so two processes never
// both accept a commit on the same baseline; the (user, version) key is a second guard.
#include <endian.h>
#include <libpq-fe.h>

#include <cstring>
#include <deque>

#include "service/store.h"

namespace RavenquillService {

namespace {

// Step n brings the schema from version n-1 to n; a newer program appends steps, never edits one.
const char* const kSchemaSteps[] = {
    "CREATE TABLE users ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE,"
    "  salt BYTEA NOT NULL,"
    "  hash BYTEA NOT NULL,"
    "  iterations INTEGER NOT NULL);"
    "CREATE TABLE versions ("
    "  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  version BIGINT NOT NULL,"
    "  date TEXT NOT NULL,"
    "  client_type TEXT NOT NULL,"
    "  tree BYTEA NOT NULL,"
    "  PRIMARY KEY (user_id, version));"
    "CREATE TABLE signin_failures ("
    "  key TEXT PRIMARY KEY,"
    "  failures INTEGER NOT NULL,"
    "  last_failure TIMESTAMPTZ NOT NULL);",
};
// The schema version this program writes is the number of steps, here 1; upgrade_schema() runs
// each step past the stored version and then records this number.
const int kSchemaVersion = static_cast<int>(sizeof kSchemaSteps / sizeof kSchemaSteps[0]);

// Taken while the schema is created or upgraded, so processes starting together take turns.
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(7206190001)";

// Pairs a prepared-statement name with its SQL; run() refers to statements only by these names, so
// each name must appear once in kStatements.
struct statement_t {
  const char* name;
  const char* sql;
};

// prepare_all() prepares these on every new connection, in order, and a failure on any one fails
// start() or ready(). Placeholders $n are filled from a params_t, and results come back in binary
// format.
const statement_t kStatements[] = {
    {"find_user", "SELECT id, name, salt, hash, iterations FROM users WHERE name = $1"},
    {"add_user", "INSERT INTO users (name, salt, hash, iterations) VALUES ($1, $2, $3, $4) RETURNING id"},
    {"set_password", "UPDATE users SET salt = $2, hash = $3, iterations = $4 WHERE name = $1"},
    {"remove_user", "DELETE FROM users WHERE name = $1"},
    {"usual_iterations",
     "SELECT iterations FROM users GROUP BY iterations ORDER BY COUNT(*) DESC, iterations DESC LIMIT 1"},
    {"current",
     "SELECT version, date, client_type, tree FROM versions WHERE user_id = $1 ORDER BY version DESC LIMIT 1"},
    {"current_number", "SELECT version FROM versions WHERE user_id = $1 ORDER BY version DESC LIMIT 1"},
    {"lock_user", "SELECT id FROM users WHERE id = $1 FOR UPDATE"},
    {"insert_version", "INSERT INTO versions (user_id, version, date, client_type, tree) VALUES ($1, $2, $3, $4, $5)"},
    {"prune", "DELETE FROM versions WHERE user_id = $1 AND version <= $2"},
    {"list_users", "SELECT id, name, salt, hash, iterations FROM users ORDER BY name"},
    {"all_versions", "SELECT version, date, client_type, tree FROM versions WHERE user_id = $1 ORDER BY version"},
    {"failed_signin",
     "INSERT INTO signin_failures (key, failures, last_failure) VALUES ($1, 1, now()) "
     "ON CONFLICT (key) DO UPDATE SET failures = CASE WHEN signin_failures.last_failure < "
     "now() - make_interval(secs => $2) THEN 1 ELSE signin_failures.failures + 1 END, last_failure = now() "
     "RETURNING failures"},
    {"signin_failures",
     "SELECT failures FROM signin_failures WHERE key = $1 AND last_failure >= now() - make_interval(secs => $2)"},
    {"clear_signin", "DELETE FROM signin_failures WHERE key = $1"},
    // A "trusted:" row records a successful sign-in from an address; the limiter trusts one for 30
    // days by default, so those rows are kept that long, the failure counts only the quiet period.
    {"forget_signins",
     "DELETE FROM signin_failures WHERE last_failure < now() - make_interval(secs => $1) "
     "AND (left(key, 8) <> 'trusted:' OR last_failure < now() - interval '30 days')"},
};

// Parameters of one statement: texts and byte strings go as raw bytes (binary format), numbers as
// decimal text.
class params_t {
public:
  // A zero length still passes a non-null pointer (""), because libpq reads a null value pointer
  // as SQL NULL, which the NOT NULL columns would refuse; an empty name or tree thus goes as an
  // empty value.
  params_t& bytes(const void* p, size_t n) {
    values_.push_back(n ? static_cast<const char*>(p) : "");
    lengths_.push_back(static_cast<int>(n));
    formats_.push_back(1);
    return *this;
  }
  params_t& text(const std::string& s) { return bytes(s.data(), s.size()); }
  params_t& blob(const std::vector<unsigned char>& b) { return bytes(b.data(), b.size()); }
  // Format 0 sends the number as decimal text, for which libpq ignores the length, and the server
  // converts it to the parameter's type (INTEGER or BIGINT); 42 goes as the two characters "42".
  params_t& number(int64_t v) {
    owned_.push_back(std::to_string(v));
    values_.push_back(owned_.back().c_str());
    lengths_.push_back(0);
    formats_.push_back(0);
    return *this;
  }
  // Entry i of values, lengths and formats together describe parameter $i+1, in the order the
  // calls were chained.
  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

private:
  // The pointers in values_ must stay valid until the statement runs; a vector's growth would move
  // short strings whose characters live inside the string object itself, while deque::push_back
  // never moves existing elements.
  std::deque<std::string> owned_;  // a deque keeps the texts where they are
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Lets result_ptr free a PGresult with PQclear on every return path, including the early returns
// in run() and commit().
struct result_deleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

// Results come in binary format: integers big-endian, texts and byte strings as they are.
int64_t get_int(const PGresult* r, int row, int col) {
  // The integer type is picked by its byte length: 8 for BIGINT (ids, versions), 4 for INTEGER
  // (iterations, failure counts), 2 for SMALLINT, each converted from network order and
  // sign-extended. Any other length, including an SQL NULL (length 0), yields 0.
  const char* p = PQgetvalue(r, row, col);
  switch (PQgetlength(r, row, col)) {
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<int64_t>(be64toh(v));
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int32_t>(be32toh(v));
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int16_t>(be16toh(v));
    }
    default: return 0;
  }
}

// Built from the reported length rather than a terminator, so the binary value is taken whole.
std::string get_text(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

std::vector<unsigned char> get_blob(const PGresult* r, int row, int col) {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  return std::vector<unsigned char>(p, p + PQgetlength(r, row, col));
}

// The column order must match the SELECT lists of find_user and list_users: id, name, salt, hash,
// iterations.
void read_user(const PGresult* r, int row, user_record_t& out) {
  out.id = get_int(r, row, 0);
  out.name = get_text(r, row, 1);
  out.password.salt = get_blob(r, row, 2);
  out.password.hash = get_blob(r, row, 3);
  out.password.iterations = static_cast<int>(get_int(r, row, 4));
}

// The column order must match current and all_versions: version, date, client_type, tree; the
// BYTEA tree arrives as raw bytes and is kept in a string.
void read_version(const PGresult* r, int row, version_record_t& out) {
  out.version = get_int(r, row, 0);
  out.date = get_text(r, row, 1);
  out.client_type = get_text(r, row, 2);
  out.tree = get_text(r, row, 3);
}

// Holds one connection, with all statements prepared on it; each public call first goes through
// ready(), and each failure leaves its message in last_error_.
class postgresql_store final : public bookmark_store {
public:
  explicit postgresql_store(std::string uri) : uri_(std::move(uri)) {}
  ~postgresql_store() override {
    if (conn_) PQfinish(conn_);
  }

  // The order matters: the tables must exist before prepare_all(), as preparing a statement
  // against a missing table fails.
  bool start(std::string& error) {
    if (!connect() || !upgrade_schema() || !prepare_all()) {
      error = last_error_;
      return false;
    }
    return true;
  }

  store_result find_user(const std::string& name, user_record_t& out) override {
    if (!ready()) return store_result::error;
    // Marked read-only, so a connection lost since the last request is retried once on a new one.
    result_ptr r = run("find_user", params_t().text(name), PGRES_TUPLES_OK, true);
    if (!r) return store_result::error;
    if (PQntuples(r.get()) == 0) return store_result::missing;
    read_user(r.get(), 0, out);
    return store_result::ok;
  }

  store_result add_user(const std::string& name, const password_record_t& password) override {
    if (!ready()) return store_result::error;
    int64_t id = 0;
    return insert_user(name, password, id);
  }

  store_result set_password(const std::string& name, const password_record_t& password) override {
    if (!ready()) return store_result::error;
    result_ptr r = run("set_password",
                       params_t().text(name).blob(password.salt).blob(password.hash).number(password.iterations),
                       PGRES_COMMAND_OK);
    if (!r) return store_result::error;
    // PQcmdTuples gives the number of updated rows as text; "0" means no account has that name.
    return std::strcmp(PQcmdTuples(r.get()), "0") == 0 ? store_result::missing : store_result::ok;
  }

  store_result remove_user(const std::string& name) override {
    if (!ready()) return store_result::error;
    // The versions go with the account (ON DELETE CASCADE), in the same statement.
    result_ptr r = run("remove_user", params_t().text(name), PGRES_COMMAND_OK);
    if (!r) return store_result::error;
    return std::strcmp(PQcmdTuples(r.get()), "0") == 0 ? store_result::missing : store_result::ok;
  }

  store_result usual_iterations(int& out) override {
    if (!ready()) return store_result::error;
    // The most common iteration count among accounts, ties going to the higher count: three
    // accounts at 100000 and three at 200000 give 200000. With no accounts there is no row and the
    // answer is missing.
    result_ptr r = run("usual_iterations", params_t(), PGRES_TUPLES_OK, true);
    if (!r) return store_result::error;
    if (PQntuples(r.get()) == 0) return store_result::missing;
    out = static_cast<int>(get_int(r.get(), 0, 0));
    return store_result::ok;
  }

  store_result current_version(int64_t user_id, version_record_t& out) override {
    if (!ready()) return store_result::error;
    return read_current(user_id, out);
  }

  store_result current_version_number(int64_t user_id, int64_t& version) override {
    if (!ready()) return store_result::error;
    return read_current_number(user_id, version);
  }

  store_result commit(int64_t user_id, bool overwrite, int64_t baseline, const std::string& client_type,
                      const std::string& tree, const std::string& date, int keep_versions,
                      version_record_t& out) override {
    // The row lock, the reads, the insert and the prune share this transaction; every later
    // failure goes through rollback() so the connection is idle again for the next call.
    if (!ready() || !simple("BEGIN")) return store_result::error;
    // The account's row lock: a commit of the same account through any other connection waits
    // here until this transaction ends, and then reads the version this one stored.
    result_ptr locked = run("lock_user", params_t().number(user_id), PGRES_TUPLES_OK);
    if (!locked) return rollback(store_result::error);
    // No row means the account was deleted before the lock was taken, so there is nothing to
    // commit to.
    if (PQntuples(locked.get()) == 0) {
      last_error_ = "commit: the account was removed";
      return rollback(store_result::error);
    }
    // The current tree is read only for a conflict's answer: at 100,000 bookmarks it is tens of MB.
    int64_t current = 0;
    const store_result found = read_current_number(user_id, current);
    if (found == store_result::error) return rollback(store_result::error);
    // With current version 7: baseline 7 stores 8; baseline 6 without overwrite answers conflict
    // with version 7 in out; with overwrite, 8 is stored whatever the baseline. An account without
    // versions accepts any baseline.
    if (found == store_result::ok && !overwrite && baseline != current) {
      if (read_current(user_id, out) != store_result::ok) return rollback(store_result::error);
      return rollback(store_result::conflict);
    }
    version_record_t stored;
    // The first commit of an account stores version 1.
    stored.version = found == store_result::ok ? current + 1 : 1;
    stored.date = date;
    stored.client_type = client_type;
    stored.tree = tree;
    if (insert_version(user_id, stored) != store_result::ok) return rollback(store_result::error);
    // Keeps the newest keep_versions versions: storing 8 with keep_versions 5 deletes versions up
    // to 3, leaving 4 to 8. Zero or less keeps every version.
    if (keep_versions > 0 && stored.version > keep_versions &&
        !run("prune", params_t().number(user_id).number(stored.version - keep_versions), PGRES_COMMAND_OK))
      return rollback(store_result::error);
    // A commit whose answer is lost (connection gone) is answered as an error: the client asks
    // again and, its baseline now stale, is sent the stored tree.
    if (!simple("COMMIT")) return rollback(store_result::error);
    // out is filled only after COMMIT succeeded, or with the current version on a conflict.
    out = std::move(stored);
    return store_result::ok;
  }

  store_result list_users(std::vector<user_record_t>& out) override {
    // Cleared first, so an error returns an empty list.
    out.clear();
    if (!ready()) return store_result::error;
    result_ptr r = run("list_users", params_t(), PGRES_TUPLES_OK);
    if (!r) return store_result::error;
    // Sized from the row count, then filled row by row in name order.
    out.resize(static_cast<size_t>(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i) read_user(r.get(), i, out[static_cast<size_t>(i)]);
    return store_result::ok;
  }

  store_result all_versions(int64_t user_id, std::vector<version_record_t>& out) override {
    out.clear();
    if (!ready()) return store_result::error;
    result_ptr r = run("all_versions", params_t().number(user_id), PGRES_TUPLES_OK);
    if (!r) return store_result::error;
    // Versions come oldest first.
    out.resize(static_cast<size_t>(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i) read_version(r.get(), i, out[static_cast<size_t>(i)]);
    return store_result::ok;
  }

  store_result import_user(const user_record_t& user, const std::vector<version_record_t>& versions) override {
    // The account and all its versions go in one transaction: a failure on any version removes the
    // account too.
    if (!ready() || !simple("BEGIN")) return store_result::error;
    int64_t id = 0;
    const store_result added = insert_user(user.name, user.password, id);
    // A taken name comes back as exists, found by insert_user() from the SQLSTATE, and nothing is
    // kept.
    if (added != store_result::ok) return rollback(added);
    for (const version_record_t& v : versions)
      if (insert_version(id, v) != store_result::ok) return rollback(store_result::error);
    if (!simple("COMMIT")) return rollback(store_result::error);
    return store_result::ok;
  }

  // The counts live in the signin_failures table, so every process using this database reads and
  // raises the same counts.
  bool shares_signin_failures() const override { return true; }

  store_result failed_signin(const std::vector<std::string>& keys, int forget_seconds,
                             std::vector<int>& counts) override {
    // Each key starts at 0, so after an early error the counts not yet read stay 0.
    counts.assign(keys.size(), 0);
    if (!ready()) return store_result::error;
    // Now and then the long-quiet counts are dropped, so the table stays small.
    if (++failures_counted_ % 256 == 0 && !run("forget_signins", params_t().number(forget_seconds), PGRES_COMMAND_OK))
      return store_result::error;
    // Each key is one upsert with no transaction around the loop; the count restarts at 1 when the
    // last failure is older than forget_seconds. With 900 seconds, a key last failing 20 minutes
    // ago goes to 1, one failing 5 minutes ago from 3 to 4.
    for (size_t i = 0; i < keys.size(); ++i) {
      // Not read-only, so not retried on a new connection: an upsert whose answer was lost may
      // already have counted.
      result_ptr r = run("failed_signin", params_t().text(keys[i]).number(forget_seconds), PGRES_TUPLES_OK);
      // A successful upsert returns exactly one row through RETURNING; anything else is taken as
      // an error.
      if (!r || PQntuples(r.get()) != 1) return store_result::error;
      counts[i] = static_cast<int>(get_int(r.get(), 0, 0));
    }
    return store_result::ok;
  }

  store_result signin_failures(const std::vector<std::string>& keys, int forget_seconds,
                               std::vector<int>& counts) override {
    counts.assign(keys.size(), 0);
    if (!ready()) return store_result::error;
    // A key with no failure within the last forget_seconds has no matching row and keeps 0; its
    // stale row is only ignored here, not deleted.
    for (size_t i = 0; i < keys.size(); ++i) {
      result_ptr r =
          run("signin_failures", params_t().text(keys[i]).number(forget_seconds), PGRES_TUPLES_OK, true);
      if (!r) return store_result::error;
      if (PQntuples(r.get()) == 1) counts[i] = static_cast<int>(get_int(r.get(), 0, 0));
    }
    return store_result::ok;
  }

  // Deletes the key's row whatever its count; a key without a row still gives ok.
  store_result clear_signin_failures(const std::string& key) override {
    if (!ready()) return store_result::error;
    return run("clear_signin", params_t().text(key), PGRES_COMMAND_OK) ? store_result::ok : store_result::error;
  }

  // Returns false: commits of one account are ordered by the row lock inside commit().
  bool serialise_writes() const override { return false; }

private:
  // Any earlier connection is closed first, so ready() can call this to replace a broken one.
  bool connect() {
    if (conn_) PQfinish(conn_);
    // The URI's own connect_timeout, when it has one, wins over ours (later settings override).
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", uri_.c_str(), nullptr};
    // The last argument, 1, makes libpq read the dbname value as a full connection string or URI,
    // so the URI's own settings apply.
    conn_ = PQconnectdbParams(keys, values, 1);
    // A null connection means libpq could not allocate one; otherwise the status says whether the
    // server accepted it.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      last_error_ = std::string("connect: ") + (conn_ ? PQerrorMessage(conn_) : "out of memory");
      return false;
    }
    // The server's notices ("already exists, skipping") are not for the request log.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // Texts are then exchanged as UTF-8 whatever the server's default encoding.
    if (PQsetClientEncoding(conn_, "UTF8") != 0) {
      last_error_ = std::string("client encoding: ") + PQerrorMessage(conn_);
      return false;
    }
    return true;
  }

  // Runs in one transaction under the advisory lock, which is released at COMMIT or ROLLBACK: a
  // second process starting at the same moment waits, then reads the version the first one
  // recorded and runs no step twice.
  bool upgrade_schema() {
    if (!simple("BEGIN") || !simple(kSchemaLock) ||
        !simple("CREATE TABLE IF NOT EXISTS ravenquill_schema (version INTEGER NOT NULL)")) {
      rollback(store_result::error);
      return false;
    }
    // Not a prepared statement, since prepare_all() runs only after the schema exists. max()
    // always returns one row, NULL while the table is empty.
    result_ptr r(PQexecParams(conn_, "SELECT max(version) FROM ravenquill_schema", 0, nullptr, nullptr, nullptr,
                              nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      last_error_ = std::string("schema version: ") + PQerrorMessage(conn_);
      rollback(store_result::error);
      return false;
    }
    // An empty table, a new database, counts as version 0; the result is in text format (last
    // argument 0), which is why atoi can read it.
    const int have = PQgetisnull(r.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(r.get(), 0, 0));
    // A schema newer than every step known here is refused rather than used with statements that
    // may not match its tables.
    if (have > kSchemaVersion) {
      last_error_ = "the database was made by a newer version of this program";
      rollback(store_result::error);
      return false;
    }
    // With have 0 only step 1 runs; with have equal to kSchemaVersion no step runs and only the
    // version is written again.
    for (int v = have + 1; v <= kSchemaVersion; ++v) {
      if (!simple(kSchemaSteps[v - 1])) {
        rollback(store_result::error);
        return false;
      }
    }
    // The first upgrade inserts the single row; later ones update it.
    const std::string record = have == 0 ? "INSERT INTO ravenquill_schema VALUES (" + std::to_string(kSchemaVersion) + ")"
                                         : "UPDATE ravenquill_schema SET version = " + std::to_string(kSchemaVersion);
    if (!simple(record.c_str()) || !simple("COMMIT")) {
      rollback(store_result::error);
      return false;
    }
    return true;
  }

  bool prepare_all() {
    for (const statement_t& s : kStatements) {
      // Prepared statements belong to the connection, so this runs again after each reconnect.
      result_ptr r(PQprepare(conn_, s.name, s.sql, 0, nullptr));
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        last_error_ = std::string("prepare ") + s.name + ": " + PQerrorMessage(conn_);
        return false;
      }
    }
    return true;
  }

  // Before each call: a connection that is usable and outside any transaction. After the server
  // restarted, the call that found the old connection gone failed; the next one connects afresh.
  bool ready() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
      if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return true;
      // A transaction left open by an earlier failed call is ended here, so the next statements do
      // not run inside it.
      simple("ROLLBACK");
      if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE) return true;
    }
    // Otherwise a new connection is made and every statement prepared again.
    return connect() && prepare_all();
  }

  // Runs SQL text with no parameters; both command and row-returning results count as success.
  bool simple(const char* sql) {
    result_ptr r(PQexec(conn_, sql));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    // Only the first 40 characters of the SQL go into the message, as the schema steps are long.
    last_error_ = std::string(sql).substr(0, 40) + ": " + PQerrorMessage(conn_);
    return false;
  }

  // Returns r unchanged so callers can write return rollback(x); ROLLBACK is sent only on a live
  // connection inside a transaction, and its result is discarded.
  store_result rollback(store_result r) {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      result_ptr done(PQexec(conn_, "ROLLBACK"));
    }
    return r;
  }

  // Null on failure (last_error_ and sql_state_ say why). A read outside a transaction that finds
  // the connection gone (the server restarted since the last request) is tried once more on a new
  // connection; a write is not, as it may have been done before the answer was lost.
  result_ptr run(const char* statement, const params_t& p, ExecStatusType expected, bool read_only = false) {
    // Results are asked for in binary format (last argument 1), the form get_int, get_text and
    // get_blob decode.
    result_ptr r(PQexecPrepared(conn_, statement, p.size(), p.values(), p.lengths(), p.formats(), 1));
    sql_state_.clear();
    if (r && PQresultStatus(r.get()) == expected) return r;
    // Only a broken connection is retried; a statement error on a live connection is answered at
    // once.
    if (read_only && PQstatus(conn_) == CONNECTION_BAD && connect() && prepare_all()) {
      r.reset(PQexecPrepared(conn_, statement, p.size(), p.values(), p.lengths(), p.formats(), 1));
      if (r && PQresultStatus(r.get()) == expected) return r;
    }
    // Keeps the failed result's SQLSTATE so insert_user() can tell a duplicate name from other
    // failures.
    if (r && PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) sql_state_ = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    last_error_ = std::string(statement) + ": " + PQerrorMessage(conn_);
    return nullptr;
  }

  // Inside a transaction too (ready() would end it).
  store_result read_current_number(int64_t user_id, int64_t& version) {
    // Called without read-only, so inside commit() a lost connection is not retried on a new one,
    // which would run outside the transaction and its lock.
    result_ptr r = run("current_number", params_t().number(user_id), PGRES_TUPLES_OK);
    if (!r) return store_result::error;
    if (PQntuples(r.get()) == 0) return store_result::missing;
    version = get_int(r.get(), 0, 0);
    return store_result::ok;
  }

  // Reads the whole newest version, tree included; commit() uses it only to answer a conflict.
  store_result read_current(int64_t user_id, version_record_t& out) {
    result_ptr r = run("current", params_t().number(user_id), PGRES_TUPLES_OK);
    if (!r) return store_result::error;
    if (PQntuples(r.get()) == 0) return store_result::missing;
    read_version(r.get(), 0, out);
    return store_result::ok;
  }

  // The new account's id comes back through RETURNING id; a duplicate name maps to exists.
  store_result insert_user(const std::string& name, const password_record_t& password, int64_t& id) {
    result_ptr r = run("add_user",
                       params_t().text(name).blob(password.salt).blob(password.hash).number(password.iterations),
                       PGRES_TUPLES_OK);
    if (!r) return sql_state_ == "23505" ? store_result::exists : store_result::error;  // unique_violation
    id = get_int(r.get(), 0, 0);
    return store_result::ok;
  }

  // Maps run()'s null or non-null result to error or ok; the version number is the caller's, not
  // computed here.
  store_result insert_version(int64_t user_id, const version_record_t& v) {
    return run("insert_version",
               params_t().number(user_id).number(v.version).text(v.date).text(v.client_type).text(v.tree),
               PGRES_COMMAND_OK)
               ? store_result::ok
               : store_result::error;
  }

  // Kept so connect() can reconnect with the same settings.
  std::string uri_;
  // Null until connect(); replaced on reconnect and closed by the destructor.
  PGconn* conn_ = nullptr;
  // Empty unless the last failing run() got a result carrying an SQLSTATE.
  std::string sql_state_;
  // Counts failed_signin() calls; each 256th call also purges long-quiet rows.
  unsigned failures_counted_ = 0;
};

}  // namespace

// Returns null with error filled when connecting, upgrading the schema or preparing fails.
std::unique_ptr<bookmark_store> open_postgresql_store(const std::string& uri, std::string& error) {
  auto s = std::make_unique<postgresql_store>(uri);
  if (!s->start(error)) return nullptr;
  return s;
}

}  // namespace RavenquillService
