// The library's entry point, its module and component descriptions, registration, the factory's
// create step and the start and stop of the shared core.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "core/client/ravenquill_client.h"
#include "core/common/log.h"
#include "core/common/memory.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/core_modules.h"
#include "core/socket/socket.h"
#include "core/wire/wire.h"
#include "firefox/component/extension.h"
#include "firefox/xpcom/xpcom_glue.h"

namespace rq_firefox {

int32_t core_instances = 0;

namespace {

bool core_started = false;  // the once-flag; cleared again by stop_core (see there)

const char* const STARTUP_CATEGORY = "xpcom-startup";

// --- completion notifiers ------------------------------------------------------------------------

// One text per topic that lives as long as the library, so the buffer outlives the notification.
std::u16string g_update_text, g_sync_text, g_overwrite_text;

void notify_text(const char* topic, const std::u16string& text) {
  nsIServiceManager* manager = nullptr;
  if (NS_FAILED(NS_GetServiceManager(&manager)) || !manager) return;
  nsIObserverService* observers = nullptr;
  nsresult rv = manager->GetServiceByContractID(NS_OBSERVERSERVICE_CONTRACTID, nsIObserverService::IID,
                                                reinterpret_cast<void**>(&observers));
  if (NS_SUCCEEDED(rv) && observers) {
    observers->NotifyObservers(nullptr, topic, text.c_str());
    observers->Release();
  }
  manager->Release();
}

void notify(const char* topic, std::u16string& text, const boost::system::error_code& code) {
  text = status_text(code.value());
  notify_text(topic, text);
}

// --- the log file --------------------------------------------------------------------------------

// Appends to a file of the component's own state folder. An existing file is kept as it is (it
// may be someone else's): nothing is deleted or cut, and the size limit counts what it holds.
class ComponentLogFile : public Core_Common::InterfaceLogCallback {
public:
  ComponentLogFile(const std::string& path, uint64_t limit) : limit_(limit) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    written_ = static_cast<uint64_t>(st.st_size);
  }
  ~ComponentLogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void on_log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || written_ + line.size() > limit_) return;
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) written_ += static_cast<uint64_t>(n);
  }

private:
  int fd_ = -1;
  uint64_t limit_;
  uint64_t written_ = 0;
  std::mutex mutex_;
};

void give_log_its_file() {
  // A failure to create the file is ignored: the core runs without one.
  auto* file = new (std::nothrow) ComponentLogFile(component_log_path(), 0xA00000);
  if (file) Core_Common::log_add_callback(file);
}

// --- the component's stop steps before the modules' own stops --------------------------------------

void component_stop_prelude() {
  if (Core_RavenquillClient::the_client) Core_RavenquillClient::the_client->cancel();
  // No listener is ever opened, so closing the listeners (before and after the last pass) is empty.
  Core_Common::pump();
  Core_Socket::socket_module_stop();
  Core_Wire::wire_module_stop();
}

// --- module glue -----------------------------------------------------------------------------------

nsresult get_category_manager(nsIComponentManager* manager, nsICategoryManager** categories) {
  *categories = nullptr;
  if (!manager) return NS_ERROR_NULL_POINTER;
  nsIServiceManager* services = nullptr;
  nsresult rv = manager->QueryInterface(nsIServiceManager::IID, reinterpret_cast<void**>(&services));
  if (NS_FAILED(rv)) return rv;
  rv = services->GetServiceByContractID(NS_CATEGORYMANAGER_CONTRACTID, nsICategoryManager::IID,
                                        reinterpret_cast<void**>(categories));
  services->Release();
  return rv;
}

nsresult register_proc(nsIComponentManager* manager, nsIFile*, const char*, const char*,
                       const nsModuleComponentInfo* info) {
  nsICategoryManager* categories = nullptr;
  nsresult rv = get_category_manager(manager, &categories);
  if (NS_FAILED(rv)) return rv;
  char* previous = nullptr;
  rv = categories->AddCategoryEntry(STARTUP_CATEGORY, info->mDescription, info->mContractID, true, true, &previous);
  if (previous) NS_Free(previous);
  categories->Release();
  return rv;
}

nsresult unregister_proc(nsIComponentManager* manager, nsIFile*, const char*, const nsModuleComponentInfo* info) {
  nsICategoryManager* categories = nullptr;
  nsresult rv = get_category_manager(manager, &categories);
  if (NS_FAILED(rv)) return rv;
  rv = categories->DeleteCategoryEntry(STARTUP_CATEGORY, info->mDescription, true);
  categories->Release();
  return rv;
}

nsresult construct(nsISupports* outer, const nsIID& iid, void** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  if (outer) return NS_ERROR_NO_AGGREGATION;
  InterfaceRavenquillExtension* object = new (std::nothrow) InterfaceRavenquillExtension();
  if (!object) return NS_ERROR_OUT_OF_MEMORY;
  object->AddRef();
  nsresult rv = object->QueryInterface(iid, result);
  object->Release();
  return rv;
}

const nsModuleComponentInfo components[] = {
    {RAVENQUILL_EXTENSION_CLASSNAME, RAVENQUILL_EXTENSION_CID, RAVENQUILL_EXTENSION_CONTRACTID, construct,
     register_proc, unregister_proc, nullptr, nullptr, nullptr, nullptr, 0},
};

const nsModuleInfo module_info = {NS_MODULEINFO_VERSION, "InterfaceRavenquillExtensionModule", components,
                                  sizeof(components) / sizeof(components[0]), nullptr, nullptr};

}  // namespace

std::string component_log_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return {};
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') {
    state = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    state = std::filesystem::path(home) / ".local" / "state";
  }
  return (state / "Ravenquill" / exe.filename().replace_extension(".log")).string();
}

// --- instance accounting -----------------------------------------------------------------------------

InterfaceRavenquillExtension::InterfaceRavenquillExtension() {
  if (!core_started) {
    core_started = true;
    start_core();
  }
  ++core_instances;
}

void notify_sync_held() {
  g_sync_text = u"ravenquill.kernel.status.deletions_held";
  notify_text("ravenquill_sync_callback", g_sync_text);
}

InterfaceRavenquillExtension::~InterfaceRavenquillExtension() {
  if (core_instances-- == 1) stop_core();
}

void start_core() {
  core_instances = 0;
  Core_RavenquillClient::on_update_done = [](const boost::system::error_code& code) {
    notify("ravenquill_update_callback", g_update_text, code);
  };
  Core_RavenquillClient::on_sync_done = [](const boost::system::error_code& code) {
    notify("ravenquill_sync_callback", g_sync_text, code);
  };
  Core_RavenquillClient::on_overwrite_done = [](const boost::system::error_code& code) {
    notify("ravenquill_overwrite_callback", g_overwrite_text, code);
  };
  Core_RavenquillClient::client_kind = Core_Bookmarks::ClientFirefox;
  Core_Common::set_after_register(give_log_its_file);
  Core_Common::register_core(Core_Common::host_kind::firefox);
  Core_Common::set_stop_prelude(component_stop_prelude);
  Core_Common::start_all();
  if (Core_RavenquillClient::the_client) Core_RavenquillClient::the_client->edition = Core_Bookmarks::ClientFirefox;
}

void stop_core() {
  Core_Common::stop_all();
  Core_Common::release_all();
  // The browser may unload the library next: give back the page allocator's cache and state.
  Core_Common::page_allocator_release();
  Core_RavenquillClient::on_update_done = nullptr;
  Core_RavenquillClient::on_sync_done = nullptr;
  Core_RavenquillClient::on_overwrite_done = nullptr;
  // A host that creates an instance again after the last one went gets a freshly started core
  // rather than one whose services are gone.
  core_started = false;
}

}  // namespace rq_firefox

extern "C" RQX_EXPORT nsresult NSGetModule(nsIComponentManager*, nsIFile*, nsIModule** result) {
  return NS_NewGenericModule2(&rq_firefox::module_info, result);
}
