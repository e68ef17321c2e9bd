#pragma once
// A private D-Bus session bus with a real gnome-keyring-daemon on it (secrets component, login
// keyring unlocked with a password given on standard input), for tests of the programs' keyring.
// Its files (runtime folder, keyrings) live in a folder of the test's own. secret-tool reads and
// writes items from outside the program under test.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace rq_test {

class keyring_session {
public:
  // root: a folder for the bus's and the keyring's files. with_keyring false: a bus with no Secret
  // Service on it.
  explicit keyring_session(const std::string& root, bool with_keyring = true);
  ~keyring_session();
  keyring_session(const keyring_session&) = delete;
  keyring_session& operator=(const keyring_session&) = delete;

  // True once the bus runs and (with the keyring) the Secret Service owns its name; else why() says.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& bus_address() const { return address_; }
  // The variables a program under test needs to find this bus (and nothing else of the machine's).
  std::map<std::string, std::string> env() const;

  // secret-tool lookup/store/clear on the given attributes; lookup is false when no item matched.
  bool lookup(const std::map<std::string, std::string>& attributes, std::string& secret) const;
  bool store(const std::map<std::string, std::string>& attributes, const std::string& secret) const;
  // Number of items of the keyring whose attributes include these (secret-tool search --all).
  int count(const std::map<std::string, std::string>& attributes) const;

private:
  std::string run_tool(const std::vector<std::string>& args, const std::string& input, int& code) const;

  std::string root_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool ready_ = false;
  std::string why_;
};

// Every process's command line and environment on this machine holds none of these bytes (a
// process that ends meanwhile is skipped; so are processes whose command line contains a word of
// `except`, such as the test's own keyboard tool and the shell that runs it); false with the
// process named otherwise.
bool no_process_shows(const std::string& bytes, std::string& where, const std::vector<std::string>& except = {});

// Files below a folder (recursively) whose bytes contain these bytes.
std::vector<std::string> files_containing(const std::string& folder, const std::string& bytes);

}  // namespace rq_test
