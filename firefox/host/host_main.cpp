// ravenquill-xpcom-host: stands in for the browser. Loads a component library, registers it,
// creates its start-up services and lets a script drive it, by JSON lines on standard input and
// output or, with --native-messaging, by the browser's native-messaging frames.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "firefox/host/host_protocol.h"
#include "firefox/host/host_session.h"

namespace {

bool write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int usage() {
  rq_host::host_log("usage: ravenquill-xpcom-host [--native-messaging] [--component PATH | PATH]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool native = false;
  std::string component;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--native-messaging") {
      native = true;
    } else if (a == "--component" && i + 1 < argc) {
      component = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else if (!native && component.empty()) {
      component = a;
    }
    // In native-messaging mode the browser adds its own arguments (manifest path, extension id).
  }
  if (component.empty()) {
    // The component beside the host program.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return usage();
    component = (exe.parent_path() / "IRavenquillExtension.so").string();
  }
  ::signal(SIGPIPE, SIG_IGN);

  bool output_ok = true;
  auto out = [&](const nlohmann::json& message) {
    if (!output_ok) return;
    std::string text = rq_host::dump(message);
    if (native) {
      if (text.size() > rq_host::MAX_HOST_FRAME) {
        rq_host::host_log("reply of " + std::to_string(text.size()) + " bytes is over the browser's limit");
        nlohmann::json refusal{{"error", "reply too large for native messaging"}};
        if (message.is_object() && message.contains("id")) refusal["id"] = message["id"];
        text = rq_host::dump(refusal);
      }
      output_ok = write_all(rq_host::encode_frame(text));
    } else {
      output_ok = write_all(text + "\n");
    }
  };

  int status = 0;
  {
    rq_host::session session(out);
    std::string error;
    if (!session.start(component, error)) {
      rq_host::host_log("cannot start " + component + ": " + error);
      return 1;
    }
    rq_host::line_reader lines;
    rq_host::frame_reader frames;
    char buffer[65536];
    bool running = true;
    while (running && output_ok) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      rq_host::read_result got;
      if (n <= 0) {
        if (native)
          frames.finish(got);
        else
          lines.finish(got);
        running = false;
      } else if (native) {
        frames.feed(buffer, static_cast<size_t>(n), got);
      } else {
        lines.feed(buffer, static_cast<size_t>(n), got);
      }
      for (const std::string& e : got.errors) {
        rq_host::host_log(e);
        out(nlohmann::json{{"error", e}});
      }
      for (const std::string& m : got.messages) {
        if (!session.handle(m)) {
          running = false;
          break;
        }
      }
    }
    if (!output_ok) status = 1;
  }
  return status;
}
