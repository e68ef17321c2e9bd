/*
 * Runs a private D-Bus session bus for one test, puts a Python StatusNotifierWatcher on it and
 * reads the tray item through a Python probe script. The constructor starts dbus-daemon and reads
 * its address from a pipe. start_watcher replaces any earlier watcher, which appends lines to
 * watcher.record; record, registered and count_record re-read that file on each call. properties,
 * menu, click and activate each run the probe once with the bus address and parse its output
 * lines.
 */
#include "tests/tray/gui/panel_bus.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "tests/tray/gui/x_session.h"

namespace rq_gui_test {

namespace {

const std::string kScripts = std::string(RQ_SOURCE_DIR) + "/tests/tray/gui/";
// Debian's interpreter: the GObject bindings are its package.
const char kPython[] = "/usr/bin/python3";

// Wraps the text in single quotes for the shell, replacing each quote by '\'' so it passes through
// unchanged: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

PanelBus::PanelBus() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The daemon writes its address to the pipe's write end, whose number is handed to spawn_logged.
  bus_ = spawn_logged({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, {},
                      dir_.file("dbus.log"), fds[1]);
  ::close(fds[1]);
  // Reads the address byte by byte up to the first newline; it stays empty when the spawn failed,
  // which address() callers check.
  char c;
  while (bus_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(fds[0]);
}

PanelBus::~PanelBus() {
  stop_watcher();
  if (bus_ > 0) kill_and_wait(bus_, SIGTERM);
}

bool PanelBus::start_watcher() {
  stop_watcher();
  // Counted before the spawn, so a "ready" line left by an earlier watcher in the same record does
  // not pass the wait.
  const int before = count_record("ready");
  watcher_ = spawn_logged({kPython, kScripts + "sni_watcher.py", dir_.file("watcher.record")}, {env()},
                          dir_.file("watcher.log"), -1);
  return watcher_ > 0 && wait_until([&] { return count_record("ready") > before; });
}

void PanelBus::stop_watcher() {
  if (watcher_ > 0) kill_and_wait(watcher_, SIGTERM);
  watcher_ = -1;
}

std::vector<std::string> PanelBus::record() const { return lines_of(rq_test::read_text(dir_.file("watcher.record"))); }

// Keeps the last space-separated word of each "registered " line, the service name.
std::vector<std::string> PanelBus::registered() const {
  std::vector<std::string> names;
  for (const auto& line : record())
    if (line.rfind("registered ", 0) == 0) names.push_back(line.substr(line.rfind(' ') + 1));
  return names;
}

int PanelBus::count_record(const std::string& line) const {
  int n = 0;
  for (const auto& l : record()) n += l == line;
  return n;
}

std::vector<std::string> PanelBus::probe(const std::vector<std::string>& args) const {
  std::string command = "DBUS_SESSION_BUS_ADDRESS=" + quoted(address_) + " " + kPython + " " + kScripts + "sni_probe.py";
  for (const auto& a : args) command += " " + quoted(a);
  return lines_of(run(command + " 2>&1"));
}

std::map<std::string, std::string> PanelBus::properties(const std::string& service) const {
  std::map<std::string, std::string> values;
  for (const auto& line : probe({"props", service, std::string(RQ_SOURCE_DIR) + "/tray/resources/png"})) {
    // Splits at the first space; lines without one, such as merged error output, are dropped.
    const size_t space = line.find(' ');
    if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

std::vector<std::string> PanelBus::menu(const std::string& service) const { return probe({"menu", service}); }

bool PanelBus::click(const std::string& service, const std::string& label) const {
  const auto out = probe({"click", service, label});
  return !out.empty() && out[0].rfind("clicked ", 0) == 0;
}

bool PanelBus::activate(const std::string& service) const {
  const auto out = probe({"activate", service});
  return !out.empty() && out[0] == "activated";
}

}  // namespace rq_gui_test
