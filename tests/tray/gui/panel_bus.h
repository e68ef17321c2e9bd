#pragma once
// A session bus of a test's own with a StatusNotifierWatcher on it (sni_watcher.py), and the tray
// program's panel item read through it as a panel reads it (sni_probe.py).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rq_gui_test {

class PanelBus {
public:
  PanelBus();  // starts the bus; address() is empty when it did not start
  ~PanelBus();
  PanelBus(const PanelBus&) = delete;
  PanelBus& operator=(const PanelBus&) = delete;

  const std::string& address() const { return address_; }
  // For TrayRun::start: the program's session bus is this one.
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

  // Starts the watcher and waits until it owns its name; false at the deadline.
  bool start_watcher();
  void stop_watcher();

  // What the watcher recorded: "registered <sender> <service>" and "signal <name> ..." lines.
  std::vector<std::string> record() const;
  // The bus names registered with the watcher, in order.
  std::vector<std::string> registered() const;
  int count_record(const std::string& line) const;

  // The item's properties as "Name" -> value (IconPicture: the state picture file it shows).
  std::map<std::string, std::string> properties(const std::string& service) const;
  // The item's menu, one line per entry ("label [disabled] [checked] [submenu]", "----", two spaces
  // per level); the first line is "Version <n>" of the menu object.
  std::vector<std::string> menu(const std::string& service) const;
  // Sends "clicked" for the entry with that label; false when there is none.
  bool click(const std::string& service, const std::string& label) const;
  bool activate(const std::string& service) const;

private:
  std::vector<std::string> probe(const std::vector<std::string>& args) const;

  rq_test::temp_dir dir_;
  std::string address_;
  pid_t bus_ = -1, watcher_ = -1;
};

}  // namespace rq_gui_test
