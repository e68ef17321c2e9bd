// ravenquill-xpcom-host: stands in for the browser. Loads a component library, registers it,
// creates its start-up services and lets a script drive it, by JSON lines on standard input and
// output or, with --native-messaging, by the browser's native-messaging frames.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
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

// The browser starts a native-messaging host with the manifest's path and the extension's id.
bool browser_allowed(const std::vector<std::string>& browser_args) {
  if (browser_args.size() < 2) {
    rq_host::host_log("refused: the browser's arguments (manifest path, extension id) are missing");
    return false;
  }
  std::ifstream in(browser_args[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string why;
  if (!in || ec) {
    why = "cannot read the manifest " + browser_args[0];
  } else if (rq_host::extension_allowed(text, self.string(), browser_args[1], why)) {
    return true;
  }
  rq_host::host_log("refused: " + why);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool native = false;
  std::string component;
  std::vector<std::string> browser_args;
  // The browser starts a native-messaging host with no flags of ours: the manifest's path (a
  // ".json" file, never a component) and the extension's id.
  if (argc >= 2) {
    const std::string first = argv[1];
    if (first.size() > 5 && first.compare(first.size() - 5, 5, ".json") == 0 && first.rfind("--", 0) != 0)
      native = true;
  }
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
    } else if (native) {
      browser_args.push_back(a);
    }
  }
  if (native && !browser_allowed(browser_args)) return 3;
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
      // The browser takes at most 1 MB per message: larger replies (whole trees) go in pieces.
      for (const std::string& frame : rq_host::split_message(text))
        if (output_ok) output_ok = write_all(rq_host::encode_frame(frame));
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
    // A bad frame from the browser ends the connection: what follows it cannot be trusted.
    rq_host::frame_reader frames(rq_host::MAX_BROWSER_FRAME, true);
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
      // In the browser's mode a bad frame is reported after the frames before it were answered.
      if (!native) {
        for (const std::string& e : got.errors) {
          rq_host::host_log(e);
          out(nlohmann::json{{"error", e}});
        }
      }
      for (const std::string& m : got.messages) {
        if (native && !nlohmann::json::accept(m)) {
          rq_host::host_log("frame is not JSON; connection ended");
          status = 1;
          running = false;
          break;
        }
        if (!session.handle(m)) {
          running = false;
          break;
        }
      }
      if (native && status == 0 && !got.errors.empty()) {
        rq_host::host_log(got.errors.front() + "; connection ended");
        status = 1;
        running = false;
      }
    }
    if (!output_ok) status = 1;
  }
  return status;
}
