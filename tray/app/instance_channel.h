#pragma once
// Requests between two instances of the tray program over a Unix-domain socket that the running
// instance owns (mode 0600; a peer of another user is refused). Requests are one line:
// "where <n>" (where are you, with its parameter) and "close"; the running instance answers
// "here" once it has handled the request. No windows.
#include <functional>
#include <string>

namespace Tray_App {

// $XDG_RUNTIME_DIR/ravenquill.sock when that folder is set, else the config folder's "instance.sock".
std::string instance_socket_path();

class InstanceServer {
public:
  InstanceServer() = default;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Replaces a stale socket file (the caller holds the single-instance lock) and listens.
  bool listen(const std::string& path);
  void close();
  bool listening() const { return fd_ >= 0; }

  // Handles the connections waiting now (never blocks for a new one); handler gets the request
  // line and runs before the answer is sent.
  void poll(const std::function<void(const std::string& request)>& handler);

private:
  int fd_ = -1;
  std::string path_;
};

// Sends a request to the running instance and waits up to timeout_ms for its answer; true when it
// answered "here".
bool send_instance_request(const std::string& path, const std::string& request, int timeout_ms = 5000);

}  // namespace Tray_App
