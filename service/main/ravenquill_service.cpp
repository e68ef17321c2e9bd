// ravenquill-service: the reference bookmark service.
//   ravenquill-service [serve] --db PATH [--port 8080] [--address 127.0.0.1] [options]
//   ravenquill-service user add|passwd|remove NAME --db PATH [--iterations N]
//   ravenquill-service migrate --from [sqlite:]PATH --to postgresql://...
// --db is "sqlite:PATH", a bare PATH (SQLite) or "postgresql://..." (a shared database server).
// Passwords are read from standard input (one line), never from the command line.
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/account_rules.h"
#include "core/common/text.h"
#include "service/server.h"
#include "service/service.h"
#include "service/store.h"

namespace po = boost::program_options;
using namespace RavenquillService;

namespace {

// localtime_r fills a caller-owned struct, unlike localtime's shared one. The 32-byte buffer holds
// the 19 characters of "YYYY-MM-DD HH:MM:SS" and the terminating NUL.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Echo is turned off only when standard input is a terminal whose attributes could be read; the
// saved attributes are restored after the line, input or not. The prompt goes to standard error,
// so standard output stays free for results. A trailing CR from CRLF input is removed. At end of
// input the result is false, while an empty line is a valid, empty password that the account rules
// judge later.
bool read_password(std::string& out) {
  // On a terminal the password is not echoed.
  termios saved{};
  const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  const bool got = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// What a message may say about a database setting: never a PostgreSQL URI, which can hold a password.
std::string database_name(const std::string& setting) {
  // PostgreSQL settings are replaced by a fixed phrase; SQLite settings show their path.
  const store_location_t l = store_location_t::parse(setting);
  return l.kind == store_location_t::kind_t::postgresql ? "the PostgreSQL database" : l.target;
}

// Accepts 1 to 256 bytes with no control byte or DEL; other bytes, UTF-8 included, pass. It
// applies to every action, so passwd and remove still refuse names that cannot be stored.
bool valid_user_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// A refusal of the account rules, in the words the clients use.
void refuse(Core_Common::account_field field, int code) {
  // An unknown field and code pair prints just "refused".
  const Core_Common::account_rule_t* rule = Core_Common::find_account_rule(field, code);
  std::cerr << (rule ? Core_Common::wide_to_utf8(Core_Common::account_rule_english(*rule)) : "refused") << "\n";
}

const char kUsage[] =
    "usage: ravenquill-service [serve] --db DATABASE [serve options]\n"
    "       ravenquill-service user add|passwd|remove NAME --db DATABASE [--iterations N]"
    "   (password on standard input)\n"
    "       ravenquill-service migrate --from [sqlite:]PATH --to DATABASE\n"
    "DATABASE: [sqlite:]PATH or postgresql://...\n";

// The options write straight into the caller's variables. --db is required, so notify throws when
// it is missing. serve also builds this set just to print it for --help.
po::options_description user_options(std::string& db, int& iterations) {
  po::options_description opts("user options");
  opts.add_options()("db", po::value<std::string>(&db)->required(), "database: [sqlite:]PATH or postgresql://...")(
      "iterations", po::value<int>(&iterations), "PBKDF2 iterations for the new hash");
  return opts;
}

po::options_description migrate_options(std::string& from, std::string& to) {
  po::options_description opts("migrate options");
  opts.add_options()("from", po::value<std::string>(&from)->required(), "SQLite file: [sqlite:]PATH")(
      "to", po::value<std::string>(&to)->required(), "target database: postgresql://... or [sqlite:]PATH");
  return opts;
}

// Exit codes: 0 done, 2 bad usage or a refused name or password, 1 a database or hashing failure,
// 3 the user already exists or is missing.
int user_command(const std::vector<std::string>& args) {
  std::string db;
  int iterations = default_pbkdf2_iterations;
  const po::options_description opts = user_options(db, iterations);
  std::vector<std::string> rest;
  po::variables_map vm;
  try {
    // allow_unregistered with include_positional collects the action, the name and any unknown
    // option into rest. Example: "user add NAME --db x.db" gives rest = ["add", "NAME"].
    auto parsed = po::command_line_parser(args).options(opts).allow_unregistered().run();
    rest = po::collect_unrecognized(parsed.options, po::include_positional);
    po::store(parsed, vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  // An unknown option also lands in rest and makes its size differ from 2, so it is reported as a
  // usage error.
  if (rest.size() != 2 || (rest[0] != "add" && rest[0] != "passwd" && rest[0] != "remove")) {
    std::cerr << "usage: ravenquill-service user add|passwd|remove NAME --db PATH (password on standard input)\n";
    return 2;
  }
  const std::string& action = rest[0];
  const std::string& name = rest[1];
  // A new account passes the rules every client checks before it signs in, with their messages;
  // existing names keep working for passwd and remove.
  if (action == "add") {
    // check_user_name_utf8 returns 0 when the name passes; any other value is the code of the
    // broken rule.
    if (const int code = Core_Common::check_user_name_utf8(name)) {
      refuse(Core_Common::account_field::user_name, code);
      return 2;
    }
  }
  if (!valid_user_name(name)) {
    std::cerr << "invalid user name\n";
    return 2;
  }
  // This floor applies to --iterations; without the option, default_pbkdf2_iterations is used.
  if (iterations < 1000) {
    std::cerr << "--iterations must be at least 1000\n";
    return 2;
  }
  std::string error;
  // The database is opened before the password is read, so a wrong --db fails without prompting.
  auto store = bookmark_store::open(db, error);
  if (!store) {
    std::cerr << "cannot open " << database_name(db) << ": " << error << "\n";
    return 1;
  }
  store_result r;
  if (action == "remove") {
    r = store->remove_user(name);
  } else {
    std::string password;
    if (!read_password(password)) {
      std::cerr << "no password on standard input\n";
      return 2;
    }
    if (const int code = Core_Common::check_password_utf8(password)) {
      // The password is wiped on every path after it was read: on refusal here and right after
      // hashing below.
      OPENSSL_cleanse(&password[0], password.size());
      refuse(Core_Common::account_field::password, code);
      return 2;
    }
    password_record_t record;
    const bool hashed = hash_password(password, iterations, record);
    OPENSSL_cleanse(&password[0], password.size());
    if (!hashed) {
      std::cerr << "cannot hash the password\n";
      return 1;
    }
    // passwd replaces the record of an existing user; add with a name already present gives
    // exists.
    r = action == "add" ? store->add_user(name, record) : store->set_password(name, record);
  }
  switch (r) {
    case store_result::ok: return 0;
    case store_result::exists: std::cerr << "user exists\n"; return 3;
    case store_result::missing: std::cerr << "no such user\n"; return 3;
    // Any other store result is reported with the store's last error.
    default: std::cerr << "database error: " << store->last_error() << "\n"; return 1;
  }
}

// Copies every account with all its versions (trees, notes inside them, dates, client types) from an
// SQLite file into another database. The file is opened read-only and left as it is; an account
// whose name the target already has is not touched and makes the command fail.
int migrate_command(const std::vector<std::string>& args) {
  // Both options are required.
  std::string from, to;
  const po::options_description opts = migrate_options(from, to);
  po::variables_map vm;
  try {
    // Unlike user_command, unknown arguments are not allowed: any extra one throws and prints the
    // usage line.
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\nusage: ravenquill-service migrate --from [sqlite:]PATH --to postgresql://...\n";
    return 2;
  }
  const store_location_t source = store_location_t::parse(from);
  // The source must parse as SQLite; a postgresql URI is refused before anything is opened.
  if (source.kind != store_location_t::kind_t::sqlite) {
    std::cerr << "--from must be an SQLite file\n";
    return 2;
  }
  std::string error;
  auto in = bookmark_store::open_sqlite_read_only(source.target, error);
  if (!in) {
    std::cerr << "cannot open " << source.target << ": " << error << "\n";
    return 1;
  }
  // The target goes through the general open, so it may be either SQLite or PostgreSQL. Its error
  // message uses database_name, so no URI is printed.
  auto out = bookmark_store::open(to, error);
  if (!out) {
    std::cerr << "cannot open " << database_name(to) << ": " << error << "\n";
    return 1;
  }
  std::vector<user_record_t> users;
  if (in->list_users(users) != store_result::ok) {
    std::cerr << "cannot read the accounts: " << in->last_error() << "\n";
    return 1;
  }
  int moved = 0, failed = 0;
  size_t versions_moved = 0;
  // A user whose versions cannot be read or imported is counted and skipped, so the other accounts
  // still move. Names pass through log_escape before printing. The summary is printed in all
  // cases, and the exit code is 1 when any account failed.
  for (const user_record_t& user : users) {
    std::vector<version_record_t> versions;
    if (in->all_versions(user.id, versions) != store_result::ok) {
      std::cerr << "cannot read the versions of " << log_escape(user.name) << ": " << in->last_error() << "\n";
      ++failed;
      continue;
    }
    const store_result r = out->import_user(user, versions);
    if (r == store_result::ok) {
      ++moved;
      versions_moved += versions.size();
    } else {
      std::cerr << log_escape(user.name) << ": "
                << (r == store_result::exists ? std::string("already in the target, left as it is") : out->last_error())
                << "\n";
      ++failed;
    }
  }
  std::cout << "moved " << moved << " accounts with " << versions_moved << " versions";
  if (failed) std::cout << "; " << failed << " not moved";
  std::cout << std::endl;
  return failed ? 1 : 0;
}

int serve_command(const std::vector<std::string>& args) {
  service_config_t config;
  // The port and the limiter durations are read into plain integers and converted only after the
  // checks below. This lets out-of-range or negative values be refused before narrowing to
  // uint16_t or building durations.
  int port = config.port;
  long long first_delay_ms = config.limiter.first_delay.count();
  long long max_delay_ms = config.limiter.max_delay.count();
  long long forget_seconds = config.limiter.forget_after.count();
  po::options_description opts("serve options");
  opts.add_options()("help", "this text")("db", po::value<std::string>(&config.database)->required(),
                                             "database: [sqlite:]PATH (created when missing) or postgresql://...")(
      "port", po::value<int>(&port)->default_value(8080), "TCP port (0 picks a free one)")(
      "address", po::value<std::string>(&config.address)->default_value("127.0.0.1"), "listen address")(
      "max-frame", po::value<size_t>(&config.max_frame_bytes)->default_value(config.max_frame_bytes),
      "largest request frame in bytes")(
      "max-plain", po::value<size_t>(&config.max_plain_bytes)->default_value(config.max_plain_bytes),
      "largest inflated request in bytes")(
      "idle-timeout", po::value<int>(&config.idle_timeout_seconds)->default_value(config.idle_timeout_seconds),
      "seconds a connection may stay idle")(
      "min-client-version", po::value<int64_t>(&config.min_client_version)->default_value(0),
      "lowest ClientVersion served; below it OUT_OF_DATE")("maintenance", po::bool_switch(&config.maintenance),
                                                           "answer MAINTENANCE to every request")(
      "maintenance-file", po::value<std::string>(&config.maintenance_file),
      "answer MAINTENANCE while this file exists")(
      "busy-file", po::value<std::string>(&config.busy_file), "answer BUSY while this file exists")(
      "keep-versions", po::value<int>(&config.keep_versions)->default_value(config.keep_versions),
      "versions kept per user (0 keeps all)")(
      "credential-cache-size", po::value<size_t>(&config.credential_cache_size)->default_value(10000),
      "verified credentials remembered")(
      "credential-cache-seconds", po::value<int>(&config.credential_cache_seconds)->default_value(config.credential_cache_seconds),
      "how long a verified credential is remembered")(
      "threads", po::value<int>(&config.threads)->default_value(0), "I/O threads (0: one per processor, at least 2)")(
      "workers", po::value<int>(&config.workers)->default_value(0),
      "threads for database work and the rules (0: one per processor, at least 2)")(
      "hash-threads", po::value<int>(&config.hash_threads)->default_value(0),
      "threads for password hashes, the most hashed at once (0: one fewer than the processors, at least 1)")(
      "metrics-port", po::value<int>(&config.metrics_port)->default_value(-1),
      "serve metrics (Prometheus text format) on this port of 127.0.0.1 (-1: none, 0: a free port)")(
      "signin-free-failures", po::value<int>(&config.limiter.free_failures)->default_value(config.limiter.free_failures),
      "failed sign-ins of one account from one address before its attempts are slowed down")(
      "signin-account-free-failures",
      po::value<int>(&config.limiter.account_free_failures)->default_value(config.limiter.account_free_failures),
      "failed sign-ins of an account from all addresses before it is slowed down as a whole (never for an "
      "address that signed in to it before)")(
      "signin-address-free-failures",
      po::value<int>(&config.limiter.address_free_failures)->default_value(config.limiter.address_free_failures),
      "failed sign-ins from one address on all accounts before it is slowed down as a whole")(
      "signin-first-delay-ms", po::value<long long>(&first_delay_ms)->default_value(first_delay_ms),
      "wait after the first counted failure; it doubles with each further one")(
      "signin-max-delay-ms", po::value<long long>(&max_delay_ms)->default_value(max_delay_ms),
      "longest wait")(
      "signin-forget-seconds", po::value<long long>(&forget_seconds)->default_value(forget_seconds),
      "failures are forgotten after this long without one")(
      "signin-count-addresses", po::value<bool>(&config.limiter.count_addresses)->default_value(true),
      "count failures per client address too (false behind a balancer that hides the addresses)");
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(opts).run(), vm);
    // --help is handled before notify, so the missing required --db does not stop the help text.
    // The help prints all three option sets.
    if (vm.count("help")) {
      std::string db, from, to;
      int iterations = 0;
      std::cout << kUsage << "\n" << opts << "\n" << user_options(db, iterations) << "\n" << migrate_options(from, to)
                << "\n";
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << opts << "\n";
    return 2;
  }
  // 10 is the smallest request frame: 8 header bytes plus the 2-byte tag length, with empty
  // payload and tag.
  if (port < 0 || port > 65535 || config.idle_timeout_seconds < 1 || config.max_frame_bytes < 10) {
    std::cerr << "invalid --port, --idle-timeout or --max-frame\n";
    return 2;
  }
  if (config.metrics_port < -1 || config.metrics_port > 65535 || config.hash_threads < 0) {
    std::cerr << "invalid --metrics-port or --hash-threads\n";
    return 2;
  }
  // Zero free failures is allowed; the per-account threshold may not be below the
  // per-address-and-account one, the longest delay may not be below the first, and failures are
  // forgotten after at least one second.
  if (config.limiter.free_failures < 0 || config.limiter.account_free_failures < config.limiter.free_failures ||
      config.limiter.address_free_failures < 0 || first_delay_ms < 0 || max_delay_ms < first_delay_ms || forget_seconds < 1) {
    std::cerr << "invalid --signin-* option\n";
    return 2;
  }
  config.limiter.first_delay = std::chrono::milliseconds(first_delay_ms);
  config.limiter.max_delay = std::chrono::milliseconds(max_delay_ms);
  config.limiter.forget_after = std::chrono::seconds(forget_seconds);
  config.port = static_cast<uint16_t>(port);
  // hardware_concurrency may return 0; taking the max with 2 still gives at least two threads.
  if (config.threads <= 0) config.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  if (config.workers <= 0) config.workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

  std::string error;
  // One database connection per worker: no worker ever waits for a connection.
  auto stores = store_pool::open(config.database, static_cast<size_t>(config.workers), error);
  if (!stores) {
    std::cerr << "cannot open " << database_name(config.database) << ": " << error << "\n";
    return 1;
  }
  bookmark_service service(config, *stores);
  // The log callback and the listening lines share this mutex, so output lines do not interleave.
  // std::endl flushes each line.
  std::mutex out_mutex;
  service_server server(service, [&out_mutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << "[" << now_text() << "] " << line << std::endl;
  });
  // The port is printed only after listen succeeds, so with --port 0 it shows the port actually
  // bound.
  if (!server.listen(error)) {
    std::cerr << error << "\n";
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << "listening on " << config.address << ":" << server.port() << std::endl;
    if (config.metrics_port >= 0) std::cout << "metrics on 127.0.0.1:" << server.metrics_port() << std::endl;
  }
  // Signals are handled on their own io_context and thread; SIGINT or SIGTERM calls server.stop(),
  // which makes server.run() return. signals_io is then stopped, because its wait would otherwise
  // last until a signal came, and the thread is joined before server and service are destroyed.
  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code&, int) { server.stop(); });
  std::thread signal_thread([&signals_io] { signals_io.run(); });
  server.run();
  signals_io.stop();
  signal_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "user" and "migrate" must be the first argument. "serve" is optional and is dropped; anything
  // else, including no arguments at all, goes to serve_command, where a missing --db is an error.
  if (!args.empty() && args[0] == "user") return user_command({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "migrate") return migrate_command({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "serve") args.erase(args.begin());
  return serve_command(args);
}
