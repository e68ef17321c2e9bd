/*
 * Turns a location setting into an open SQLite or PostgreSQL connection and keeps a fixed pool of
 * such connections that handlers lease and give back. A connection is taken from free_ under
 * mutex_ and returned when its lease is destroyed, waking one waiting thread. The base class's
 * shared sign-in failure methods answer error by default.
 */
#include "service/store.h"

namespace RavenquillService {

store_location_t store_location_t::parse(const std::string& setting) {
  store_location_t l;
  if (setting.rfind("postgresql://", 0) == 0 || setting.rfind("postgres://", 0) == 0) {
    l.kind = kind_t::postgresql;
    l.target = setting;
  } else if (setting.rfind("sqlite:", 0) == 0) {
    // "sqlite:" is 7 characters; "sqlite:/srv/a.db" gives "/srv/a.db", and a bare "sqlite:" leaves
    // an empty target, which open() refuses.
    l.target = setting.substr(7);
  } else {
    l.target = setting;  // a bare path, as before
  }
  return l;
}

std::unique_ptr<bookmark_store> bookmark_store::open(const std::string& location, std::string& error) {
  const store_location_t l = store_location_t::parse(location);
  if (l.target.empty()) {
    error = "no database given";
    return nullptr;
  }
  if (l.kind == store_location_t::kind_t::postgresql) return open_postgresql_store(l.target, error);
  return open_sqlite_store(l.target, false, error);
}

std::unique_ptr<bookmark_store> bookmark_store::open_sqlite_read_only(const std::string& path, std::string& error) {
  return open_sqlite_store(path, true, error);
}

// These defaults go with shares_signin_failures() being false.
store_result bookmark_store::failed_signin(const std::vector<std::string>&, int, std::vector<int>&) {
  return store_result::error;
}
store_result bookmark_store::signin_failures(const std::vector<std::string>&, int, std::vector<int>&) {
  return store_result::error;
}
store_result bookmark_store::clear_signin_failures(const std::string&) { return store_result::error; }

std::unique_ptr<store_pool> store_pool::open(const std::string& path, size_t connections, std::string& error) {
  std::unique_ptr<store_pool> pool(new store_pool());
  // Zero connections is treated as one. If any open fails, null is returned with error from that
  // failure, and the connections opened so far are freed with the pool.
  if (connections == 0) connections = 1;
  for (size_t i = 0; i < connections; ++i) {
    auto s = bookmark_store::open(path, error);
    if (!s) return nullptr;
    pool->free_.push_back(s.get());
    pool->all_.push_back(std::move(s));
  }
  // Every connection opens the same location, so the first one's settings stand for all of them.
  pool->serialise_writes_ = pool->all_.front()->serialise_writes();
  pool->shares_signin_failures_ = pool->all_.front()->shares_signin_failures();
  return pool;
}

store_pool::lease store_pool::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Blocks until some lease returns a connection.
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
  // Notifies after unlocking, so the woken thread can take the mutex at once.
  available_.notify_one();
}

}  // namespace RavenquillService
