/*
 * Runs a private PostgreSQL cluster for tests. The constructor finds the newest installed server,
 * makes the data folder inside its own temp_dir, runs initdb and then start(). Each server program
 * goes through run(), which spawns it, collects its combined standard output and error through a
 * pipe, and keeps the failure text in error_. uri, query and create_database address databases
 * only through the socket folder, and the free functions choose between a SQLite file and a
 * database on the single shared server.
 */
#include "tests/support/postgres_server.h"

#include "tests/support/service_process.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

extern char** environ;

namespace rq_test {

namespace fs = std::filesystem;

namespace {

// The newest installed server's programs (/usr/lib/postgresql/<major>/bin).
std::string server_bin() {
  // The major version is read from the folder two levels above initdb:
  // "/usr/lib/postgresql/16/bin/initdb" gives 16 and the result "/usr/lib/postgresql/16/bin". The
  // result is empty when nothing matches.
  glob_t g{};
  std::string best;
  int best_major = -1;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const fs::path p(g.gl_pathv[i]);
      const int major = std::atoi(p.parent_path().parent_path().filename().c_str());
      if (major > best_major) {
        best_major = major;
        best = p.parent_path().string();
      }
    }
  }
  ::globfree(&g);
  return best;
}

// Keeps letters, digits, '-', '_' and '.' and writes every other byte as %XX in upper case;
// "/tmp/a b" becomes "%2Ftmp%2Fa%20b", so the socket path can stand as one query value.
std::string percent_encode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool postgres_server::run(const std::vector<std::string>& command, std::string* output) const {
  std::vector<std::string> args;
  // The caller's command always ends the argument list, so args.back() in the error text is the
  // command's last argument.
  if (::geteuid() == 0) args = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  args.insert(args.end(), command.begin(), command.end());
  int fds[2];
  // O_CLOEXEC leaves the child only the dup2 copies on descriptors 0 to 2, and the parent closes
  // its write end after spawning, so the read loop ends once the child's output side closes.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path.
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_in);
  ::close(fds[1]);
  // The output is drained before waitpid, so a child that fills the pipe cannot stall while the
  // parent waits.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // waitpid runs only after a successful spawn; otherwise status stays 0, but rc != 0 still makes
  // ok false.
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (output) *output = out;
  const bool ok = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // error_ is set only when the caller did not ask for the output; query builds its own "psql
  // failed: " text from that output instead.
  if (!ok && !output) error_ = args.back() + ": " + out;
  return ok;
}

postgres_server::postgres_server(std::string settings) : settings_(std::move(settings)) {
  bin_ = server_bin();
  if (bin_.empty()) {
    error_ = "no PostgreSQL server installed (Debian package postgresql)";
    return;
  }
  // The data folder is pg/data and the socket is placed in pg itself, which is also where the
  // server log goes.
  const fs::path root = dir_.path() / "pg";
  data_ = (root / "data").string();
  socket_dir_ = root.string();
  fs::create_directory(root);
  // Under root the pg folder belongs to nobody, and mode 0711 on the temp folder lets nobody pass
  // through it without listing it.
  if (::geteuid() == 0) {
    // The server's own user must reach its folder; nobody else may.
    const passwd* pw = ::getpwnam("nobody");
    if (!pw || ::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "cannot hand the folder to nobody";
      return;
    }
    ::chmod(dir_.path().c_str(), 0711);
  }
  ::chmod(root.c_str(), 0700);
  // Superuser "rq" with trust authentication needs no password, matching user=rq in uri(). If this
  // fails, run has set error_ and running_ stays false.
  if (!run({bin_ + "/initdb", "-D", data_, "-U", "rq", "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"}))
    return;
  running_ = start();
}

postgres_server::~postgres_server() {
  if (running_) stop();
}

bool postgres_server::start() {
  // An empty listen_addresses turns off TCP, so the unix socket in socket_dir_ is the only way in.
  const std::string options = "-c listen_addresses='' -c unix_socket_directories='" + socket_dir_ +
                              "' -c fsync=off -c max_connections=200 -c shared_buffers=32MB " + settings_;
  // -w with -t 60 makes pg_ctl wait up to 60 seconds for the server to accept connections before
  // returning.
  running_ = run({bin_ + "/pg_ctl", "-D", data_, "-l", socket_dir_ + "/server.log", "-w", "-t", "60", "-o", options,
                  "start"});
  return running_;
}

bool postgres_server::stop() {
  const bool ok = run({bin_ + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "60", "stop"});
  // running_ is left unchanged when the stop fails.
  if (ok) running_ = false;
  return ok;
}

std::string postgres_server::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + percent_encode(socket_dir_) + "&user=rq";
}

std::string postgres_server::query(const std::string& database, const std::string& sql) const {
  std::string out;
  // A plain name is turned into a URI on this server; any string containing "://" is passed
  // through as given.
  const std::string target = database.find("://") == std::string::npos ? uri(database) : database;
  // -X skips the user's psqlrc and -At gives bare rows. ON_ERROR_STOP makes an SQL error end psql
  // with a non-zero status, which run reports as a failure.
  if (!run({bin_ + "/psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", target, "-c", sql}, &out))
    return "psql failed: " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string postgres_server::create_database() {
  // The pid plus a per-server counter gives names such as "rq_4242_1" and "rq_4242_2".
  const std::string name = "rq_" + std::to_string(::getpid()) + "_" + std::to_string(++next_database_);
  const std::string out = query("postgres", "CREATE DATABASE " + name);
  if (out.rfind("psql failed", 0) == 0) {
    error_ = out;
    return std::string();
  }
  return uri(name);
}

postgres_server& shared_postgres() {
  // A function-local static is built on first call and destroyed at program exit, where its
  // destructor stops the server.
  static postgres_server server;
  return server;
}

// Any backend other than "postgresql" gives "sqlite:" followed by the path of the file in the
// test's folder.
std::string database_for(const std::string& backend, const temp_dir& dir, const std::string& name) {
  if (backend == "postgresql") return shared_postgres().create_database();
  return "sqlite:" + dir.file(name);
}

std::string database_query(const std::string& database, const std::string& sql) {
  if (database.find("://") != std::string::npos) return shared_postgres().query(database, sql);
  // The "sqlite:" prefix (7 characters) is dropped, since sqlite3 takes a bare file path.
  return sqlite_query(database.rfind("sqlite:", 0) == 0 ? database.substr(7) : database, sql);
}

}  // namespace rq_test
