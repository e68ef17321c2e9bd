#pragma once
// The host's session: the loaded component, the objects a script holds, and the calls it makes.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "firefox/host/host_protocol.h"
#include "firefox/xpcom/runtime.h"

namespace rq_host {

class session {
public:
  // out receives every reply and notification as it is produced (notifications during Poll).
  explicit session(std::function<void(const nlohmann::json&)> out);
  ~session();  // releases the objects, then the runtime (the component stops and is unloaded)
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Loads the component, runs its register step, creates the start-up services, listens to the
  // component's topics, and makes the start-up service that speaks IRavenquillExtension object 1.
  bool start(const std::string& component_path, std::string& error);

  // Runs one request text; returns false after "quit".
  bool handle(const std::string& text);

private:
  struct held_object {
    std::string interface_name;
    void* pointer;  // the interface pointer, one reference
  };

  nlohmann::json call(const request& r);
  nlohmann::json host_command(const request& r);
  int64_t hold(const std::string& interface_name, void* pointer);
  // The password of a sign-in into the desktop's keyring, for the next start of the browser.
  void remember_password(const std::string& user, const std::string& password);

  std::function<void(const nlohmann::json&)> out_;
  class observer;
  observer* observer_ = nullptr;
  std::map<int64_t, held_object> objects_;
  std::string service_;  // as the extension's last SetService named it; the keyring item is per service
  int64_t next_object_ = 1;
  uint64_t notifications_ = 0;
  bool started_ = false;
};

}  // namespace rq_host
