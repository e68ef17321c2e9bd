#pragma once
// A "computer" for end-to-end tests: its own favourites folder and config folder (settings, cache,
// log), synced by running the `ravenquill` program against a service on a loopback port.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rq_tray_test {

struct run_result {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with extra environment variables and the given standard input.
run_result run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& input);

struct bookmark_t {
  std::string path;  // relative to the favourites folder, without ".url"
  std::string url;
  bool operator<(const bookmark_t& o) const { return path != o.path ? path < o.path : url < o.url; }
  bool operator==(const bookmark_t& o) const { return path == o.path && url == o.url; }
};

std::string file_bytes(const std::string& path);

class computer {
public:
  computer(const std::string& root, const std::string& name);
  const std::string& favourites() const { return favourites_; }
  const std::string& config() const { return config_; }
  std::string cache_file() const { return config_ + "/Ravenquill/ravenquill.dat"; }

  // `ravenquill <args...> --service 127.0.0.1:<port> --favourites <folder>`.
  run_result run(const std::vector<std::string>& args, uint16_t port, const std::string& input = std::string(),
                 const std::map<std::string, std::string>& env = {}) const;
  run_result sign_in(const std::string& user, const std::string& password, uint16_t port,
                     const std::vector<std::string>& extra = {}) const;
  run_result sync(uint16_t port, const std::vector<std::string>& extra = {},
                  const std::map<std::string, std::string>& env = {}) const;
  std::string log() const { return file_bytes(config_ + "/Ravenquill/ravenquill.log"); }

  // A ".url" file as Windows writes it (CRLF), creating folders on the way.
  void add(const std::string& relative_path, const std::string& url) const;
  // Every ".url" file of the folder with its address.
  std::set<bookmark_t> bookmarks() const;
  // Every folder below the favourites folder, empty ones included ("Links", "Keep/Inner").
  std::set<std::string> folders() const;
  std::multiset<std::string> titles() const;

private:
  std::string favourites_;
  std::string config_;
};

// Gives a ".url" file another address, as a user's editor would, keeping its other lines.
void rewrite_url(const std::string& file, const std::string& url);

// Every file below a folder with its bytes (path relative to the folder).
std::map<std::string, std::string> folder_bytes(const std::string& folder);
std::string file_bytes(const std::string& path);

// The service's current tree of an account (an Update with baseline 0), its bookmark titles and version.
struct account_state {
  long long version = -1;
  std::string tree;
  std::multiset<std::string> titles;
};
account_state read_account(uint16_t port, const std::string& user, const std::string& password);
std::multiset<std::string> titles_of_tree_text(const std::string& text);

}  // namespace rq_tray_test
