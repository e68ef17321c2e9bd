/*
 * Implements the host's component runtime as one process-wide Runtime object, created by
 * runtime_start and destroyed by runtime_shutdown. That object acts as component manager,
 * registrar and service manager, and it owns a category manager and an observer service.
 * load_component opens a library, obtains its module, and runs the module's register step while
 * g_registering names that library, so every class it registers is tied to it. Objects are then
 * made by CID or contract ID through that library's module and factory. Services are created once,
 * cached in creation order with their library, and released newest first when that library is
 * unloaded or the runtime shuts down. Teardown follows a fixed order: services, then observers,
 * then each library's classes and module before dlclose, because their code lives in the library.
 */
#include "firefox/xpcom/runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "firefox/xpcom/xpcom_glue.h"

namespace rqx {
namespace {

// The category whose entry values create_startup_services reads as contract IDs of services to
// create at start.
const char* const STARTUP_CATEGORY = "xpcom-startup";

// Copies s with its terminator into NS_Alloc memory, which the caller frees with NS_Free; returns
// null when allocation fails, and every caller here turns that into NS_ERROR_OUT_OF_MEMORY.
char* copy_text(const std::string& s) {
  char* p = static_cast<char*>(NS_Alloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The managers live as long as the runtime; their reference counts only guard misuse.
class CategoryManager final : public nsICategoryManager {
public:
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    // Both IIDs map to offset 0 because the class has a single interface base; the null entry ends
    // the table.
    static const QITableEntry table[] = {{&nsICategoryManager::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
    return NS_TableDrivenQI(this, table, iid, result);
  }
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override { return --count_; }

  // Hands back a fresh copy owned by the caller; a missing category and a missing entry both give
  // NS_ERROR_NOT_AVAILABLE with *value left null.
  NS_IMETHOD GetCategoryEntry(const char* category, const char* entry, char** value) override {
    if (!category || !entry || !value) return NS_ERROR_NULL_POINTER;
    *value = nullptr;
    auto c = categories_.find(category);
    if (c == categories_.end()) return NS_ERROR_NOT_AVAILABLE;
    auto e = c->second.find(entry);
    if (e == c->second.end()) return NS_ERROR_NOT_AVAILABLE;
    *value = copy_text(e->second);
    return *value ? NS_OK : NS_ERROR_OUT_OF_MEMORY;
  }

  // The unnamed bool is ignored. An existing entry is overwritten only when replace is set,
  // otherwise NS_ERROR_INVALID_ARG; old_value, when asked for, receives a copy of the previous
  // value, or stays null for a new entry.
  NS_IMETHOD AddCategoryEntry(const char* category, const char* entry, const char* value, bool, bool replace,
                              char** old_value) override {
    if (old_value) *old_value = nullptr;
    if (!category || !entry || !value) return NS_ERROR_NULL_POINTER;
    // operator[] creates the category on first use, so even a refused duplicate leaves the
    // category present.
    auto& entries = categories_[category];
    auto e = entries.find(entry);
    if (e != entries.end()) {
      if (!replace) return NS_ERROR_INVALID_ARG;
      if (old_value) {
        *old_value = copy_text(e->second);
        // The old value is copied before the overwrite below, so if that copy fails the entry
        // keeps its previous value.
        if (!*old_value) return NS_ERROR_OUT_OF_MEMORY;
      }
      e->second = value;
      return NS_OK;
    }
    entries.emplace(entry, value);
    return NS_OK;
  }

  // The unnamed bool is ignored. Removing an absent entry or category still succeeds; a category
  // left empty is dropped so it no longer shows up in lookups.
  NS_IMETHOD DeleteCategoryEntry(const char* category, const char* entry, bool) override {
    if (!category || !entry) return NS_ERROR_NULL_POINTER;
    auto c = categories_.find(category);
    if (c != categories_.end()) {
      c->second.erase(entry);
      if (c->second.empty()) categories_.erase(c);
    }
    return NS_OK;
  }

  NS_IMETHOD DeleteCategory(const char* category) override {
    if (!category) return NS_ERROR_NULL_POINTER;
    categories_.erase(category);
    return NS_OK;
  }

  // Snapshot of one category as (entry, value) pairs in entry-name order, since the inner map is
  // sorted; empty for an unknown category.
  std::vector<std::pair<std::string, std::string>> entries(const std::string& category) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto c = categories_.find(category);
    if (c != categories_.end())
      for (const auto& e : c->second) out.emplace_back(e.first, e.second);
    return out;
  }

  nsrefcnt count_ = 0;

private:
  // Category name to a map of entry name to value.
  std::map<std::string, std::map<std::string, std::string>> categories_;
};

class ObserverService final : public nsIObserverService {
public:
  // Gives back the references still held on observers when the runtime is deleted.
  ~ObserverService() { clear(); }

  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    static const QITableEntry table[] = {{&nsIObserverService::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
    return NS_TableDrivenQI(this, table, iid, result);
  }
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override { return --count_; }

  // The unnamed bool is ignored. Adding the same observer twice for one topic changes nothing;
  // otherwise the list takes one reference, given back by RemoveObserver or clear.
  NS_IMETHOD AddObserver(nsIObserver* observer, const char* topic, bool) override {
    if (!observer || !topic) return NS_ERROR_NULL_POINTER;
    auto& list = observers_[topic];
    for (nsIObserver* o : list)
      if (o == observer) return NS_OK;
    observer->AddRef();
    list.push_back(observer);
    return NS_OK;
  }

  // An unknown topic or an observer not in its list gives NS_ERROR_FAILURE; a topic's list stays
  // in the map even after it becomes empty.
  NS_IMETHOD RemoveObserver(nsIObserver* observer, const char* topic) override {
    if (!observer || !topic) return NS_ERROR_NULL_POINTER;
    auto it = observers_.find(topic);
    if (it == observers_.end()) return NS_ERROR_FAILURE;
    for (auto o = it->second.begin(); o != it->second.end(); ++o) {
      if (*o != observer) continue;
      it->second.erase(o);
      observer->Release();
      return NS_OK;
    }
    return NS_ERROR_FAILURE;
  }

  // Observers of the topic, then those of "*". An observer may add or remove observers meanwhile.
  NS_IMETHOD NotifyObservers(nsISupports* subject, const char* topic, const char16_t* data) override {
    if (!topic || !*topic) return NS_ERROR_INVALID_ARG;
    // Copying the targets first keeps the loop valid while Observe calls change observers_, and
    // the extra reference keeps each target alive even if a callback removes it. An observer
    // registered under both the topic and "*" appears twice and is called twice.
    std::vector<nsIObserver*> targets;
    for (const char* key : {topic, "*"}) {
      auto it = observers_.find(key);
      if (it != observers_.end()) targets.insert(targets.end(), it->second.begin(), it->second.end());
    }
    for (nsIObserver* o : targets) o->AddRef();
    for (nsIObserver* o : targets) o->Observe(subject, topic, data);
    for (nsIObserver* o : targets) o->Release();
    return NS_OK;
  }

  // Moves the map out before releasing, so a Release that reaches back into RemoveObserver finds
  // an empty map instead of the one being walked; the clear puts the moved-from map into a known
  // empty state.
  void clear() {
    auto all = std::move(observers_);
    observers_.clear();
    for (auto& t : all)
      for (nsIObserver* o : t.second) o->Release();
  }

  nsrefcnt count_ = 0;

private:
  // Topic, or "*", to its observers in registration order, one reference each.
  std::map<std::string, std::vector<nsIObserver*>> observers_;
};

// What the registrar knows about one CID: its names and the library whose module creates it.
struct class_entry {
  std::string class_name;
  std::string contract_id;
  loaded_library* library = nullptr;
};

// Byte-wise order over the whole ID, giving the strict ordering std::map needs; it is not the ID's
// numeric order.
struct cid_less {
  bool operator()(const nsCID& a, const nsCID& b) const { return std::memcmp(&a, &b, sizeof(nsCID)) < 0; }
};

class Runtime;
Runtime* g_runtime = nullptr;
// Non-null only for the duration of RegisterSelf inside load_component.
loaded_library* g_registering = nullptr;  // the library whose register step runs

// One object serves three interfaces through multiple inheritance; like the managers, its
// reference count only guards misuse and never deletes it.
class Runtime final : public nsIComponentManager, public nsIComponentRegistrar, public nsIServiceManager {
public:
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    // Each entry records the distance from this to the base subobject that serves the IID;
    // nsISupports resolves to the component-manager base.
    static const QITableEntry table[] = {
        {&nsIComponentManager::IID, offset<nsIComponentManager>()},
        {&nsIComponentRegistrar::IID, offset<nsIComponentRegistrar>()},
        {&nsIServiceManager::IID, offset<nsIServiceManager>()},
        {&nsISupports::IID, offset<nsIComponentManager>()},
        {nullptr, 0}};
    return NS_TableDrivenQI(this, table, iid, result);
  }
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override { return --count_; }

  // --- component manager
  NS_IMETHOD GetClassObject(const nsCID& cid, const nsIID& iid, void** result) override {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    auto it = classes_.find(cid);
    if (it == classes_.end() || !it->second.library || !it->second.library->module)
      return NS_ERROR_FACTORY_NOT_REGISTERED;
    return it->second.library->module->GetClassObject(this, cid, iid, result);
  }
  NS_IMETHOD GetClassObjectByContractID(const char* contract_id, const nsIID& iid, void** result) override {
    nsCID cid;
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    if (!find_contract(contract_id, cid)) return NS_ERROR_FACTORY_NOT_REGISTERED;
    return GetClassObject(cid, iid, result);
  }
  // Goes through the class object as an nsIFactory and gives that reference back whether or not
  // creation succeeded.
  NS_IMETHOD CreateInstance(const nsCID& cid, nsISupports* outer, const nsIID& iid, void** result) override {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    nsIFactory* factory = nullptr;
    nsresult rv = GetClassObject(cid, nsIFactory::IID, reinterpret_cast<void**>(&factory));
    if (NS_FAILED(rv)) return rv;
    rv = factory->CreateInstance(outer, iid, result);
    factory->Release();
    return rv;
  }
  NS_IMETHOD CreateInstanceByContractID(const char* contract_id, nsISupports* outer, const nsIID& iid,
                                        void** result) override {
    nsCID cid;
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    if (!find_contract(contract_id, cid)) return NS_ERROR_FACTORY_NOT_REGISTERED;
    return CreateInstance(cid, outer, iid, result);
  }

  // --- registrar
  NS_IMETHOD RegisterFactoryLocation(const nsCID& cid, const char* class_name, const char* contract_id,
                                     nsIFile*, const char*, const char*) override {
    // A class is served by the library whose register step runs; a module registering again
    // later keeps the library it had.
    auto known = classes_.find(cid);
    // During load_component g_registering is the new library, so a fresh CID is tied to it;
    // outside a register step a known CID keeps its library, while an unknown CID fails here.
    loaded_library* library = g_registering ? g_registering : known != classes_.end() ? known->second.library : nullptr;
    if (!library) return NS_ERROR_FAILURE;
    class_entry& e = classes_[cid];
    // Drops the entry's previous contract so it no longer resolves to this CID once the entry is
    // renamed.
    if (!e.contract_id.empty()) contracts_.erase(e.contract_id);
    e.class_name = class_name ? class_name : "";
    e.contract_id = contract_id ? contract_id : "";
    e.library = library;
    if (!e.contract_id.empty()) contracts_[e.contract_id] = cid;
    return NS_OK;
  }
  // The file argument is ignored; the class's contract mapping goes with it.
  NS_IMETHOD UnregisterFactoryLocation(const nsCID& cid, nsIFile*) override {
    auto it = classes_.find(cid);
    if (it == classes_.end()) return NS_ERROR_FACTORY_NOT_REGISTERED;
    if (!it->second.contract_id.empty()) contracts_.erase(it->second.contract_id);
    classes_.erase(it);
    return NS_OK;
  }

  // --- service manager
  NS_IMETHOD GetService(const nsCID& cid, const nsIID& iid, void** result) override {
    // Returns the cached service for the CID if there is one; otherwise creates it through
    // CreateInstance and caches it with the library that serves the class, so release_services can
    // find it later.
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    for (auto& s : services_)
      if (s.cid.Equals(cid)) return s.object->QueryInterface(iid, result);
    nsISupports* object = nullptr;
    nsresult rv = CreateInstance(cid, nullptr, nsISupports::IID, reinterpret_cast<void**>(&object));
    if (NS_FAILED(rv)) return rv;
    // A service created while this one was being made may already be there.
    for (auto& s : services_)
      if (s.cid.Equals(cid)) {
        // The earlier instance wins; the one just made is released.
        object->Release();
        return s.object->QueryInterface(iid, result);
      }
    auto it = classes_.find(cid);
    services_.push_back({cid, object, it == classes_.end() ? nullptr : it->second.library});
    return object->QueryInterface(iid, result);
  }
  NS_IMETHOD GetServiceByContractID(const char* contract_id, const nsIID& iid, void** result) override {
    if (!contract_id || !result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    // These two contract IDs are answered by the built-in managers, which never enter services_
    // and so are never released by release_services.
    if (std::strcmp(contract_id, NS_CATEGORYMANAGER_CONTRACTID) == 0) return categories.QueryInterface(iid, result);
    if (std::strcmp(contract_id, NS_OBSERVERSERVICE_CONTRACTID) == 0) return observers.QueryInterface(iid, result);
    nsCID cid;
    if (!find_contract(contract_id, cid)) return NS_ERROR_FACTORY_NOT_REGISTERED;
    return GetService(cid, iid, result);
  }
  NS_IMETHOD IsServiceInstantiated(const nsCID& cid, const nsIID& iid, bool* result) override {
    // No service gives false with NS_OK; a service lacking the IID gives NS_NOINTERFACE. The
    // probe's reference is released at once.
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = false;
    for (auto& s : services_)
      if (s.cid.Equals(cid)) {
        void* p = nullptr;
        if (NS_FAILED(s.object->QueryInterface(iid, &p))) return NS_NOINTERFACE;
        static_cast<nsISupports*>(p)->Release();
        *result = true;
      }
    return NS_OK;
  }
  NS_IMETHOD IsServiceInstantiatedByContractID(const char* contract_id, const nsIID& iid, bool* result) override {
    nsCID cid;
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = false;
    // An unknown contract is not an error: the answer is false with NS_OK.
    if (!find_contract(contract_id, cid)) return NS_OK;
    return IsServiceInstantiated(cid, iid, result);
  }

  // Releases the services of one library (all when null), newest first.
  void release_services(loaded_library* library) {
    // Counting down keeps lower indices valid after an erase; each entry leaves the vector before
    // Release, so code run by that release never finds it cached.
    for (size_t i = services_.size(); i-- > 0;) {
      if (library && services_[i].library != library) continue;
      nsISupports* object = services_[i].object;
      services_.erase(services_.begin() + static_cast<long>(i));
      object->Release();
    }
  }

  // Removes every class tied to the library together with its contract, so no lookup can reach a
  // module whose library is being closed.
  void forget_classes(loaded_library* library) {
    for (auto it = classes_.begin(); it != classes_.end();) {
      if (it->second.library == library) {
        if (!it->second.contract_id.empty()) contracts_.erase(it->second.contract_id);
        it = classes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t service_count() const { return services_.size(); }

  CategoryManager categories;
  ObserverService observers;
  // Libraries in load order, owned by the runtime from a successful load until unload or shutdown.
  std::vector<loaded_library*> libraries;

private:
  template <class I>
  ptrdiff_t offset() {
    // static_cast moves this to the base subobject; the byte difference is that base's position
    // inside Runtime.
    return reinterpret_cast<char*>(static_cast<I*>(this)) - reinterpret_cast<char*>(this);
  }
  bool find_contract(const char* contract_id, nsCID& cid) const {
    if (!contract_id) return false;
    auto it = contracts_.find(contract_id);
    if (it == contracts_.end()) return false;
    cid = it->second;
    return true;
  }

  struct service_entry {
    nsCID cid;
    nsISupports* object;
    loaded_library* library;
  };

  nsrefcnt count_ = 0;
  // CID to its names and library.
  std::map<nsCID, class_entry, cid_less> classes_;
  // Contract ID to CID; each contract names one CID.
  std::map<std::string, nsCID> contracts_;
  // Live services in creation order, each holding one reference.
  std::vector<service_entry> services_;
};

// The module reference is released before dlclose because its Release code lives in the library;
// both fields are nulled so a second call does nothing.
void close_library(loaded_library* library) {
  if (library->module) {
    library->module->Release();
    library->module = nullptr;
  }
  if (library->handle) dlclose(library->handle);
  library->handle = nullptr;
}

}  // namespace

bool runtime_start() {
  // A second start returns false and leaves the running runtime untouched.
  if (g_runtime) return false;
  g_runtime = new Runtime();
  return true;
}

void runtime_shutdown() {
  if (!g_runtime) return;
  // Services go first while their libraries are still open, then the observers, which may be
  // objects from those libraries; libraries go newest first, each losing its classes before its
  // module and handle.
  g_runtime->release_services(nullptr);
  g_runtime->observers.clear();
  for (size_t i = g_runtime->libraries.size(); i-- > 0;) {
    loaded_library* library = g_runtime->libraries[i];
    g_runtime->forget_classes(library);
    close_library(library);
    delete library;
  }
  g_runtime->libraries.clear();
  // The ObserverService destructor runs here, but clear has already emptied it.
  delete g_runtime;
  g_runtime = nullptr;
}

bool runtime_running() { return g_runtime != nullptr; }

// Null when the runtime is not running; no reference is added.
nsIComponentManager* component_manager() { return g_runtime; }
nsICategoryManager* category_manager() { return g_runtime ? &g_runtime->categories : nullptr; }
nsIObserverService* observer_service() { return g_runtime ? &g_runtime->observers : nullptr; }

nsresult load_component(const std::string& path, loaded_library*& out, std::string& error) {
  out = nullptr;
  if (!g_runtime) {
    error = "the runtime is not started";
    return NS_ERROR_NOT_AVAILABLE;
  }
  // The unique_ptr frees the record on every early return; ownership passes to out and libraries
  // only after the register step succeeds.
  auto library = std::make_unique<loaded_library>();
  library->path = path;
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at first call;
  // RTLD_LOCAL keeps the library's symbols out of the global scope.
  library->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library->handle) {
    const char* why = dlerror();
    error = why ? why : "dlopen failed";
    return NS_ERROR_FAILURE;
  }
  auto get_module = reinterpret_cast<nsGetModuleProc>(dlsym(library->handle, NS_GET_MODULE_SYMBOL));
  if (!get_module) {
    error = "no " NS_GET_MODULE_SYMBOL " in " + path;
    close_library(library.get());
    return NS_ERROR_FAILURE;
  }
  nsresult rv = get_module(g_runtime, nullptr, &library->module);
  if (NS_FAILED(rv) || !library->module) {
    error = NS_GET_MODULE_SYMBOL " failed";
    library->module = nullptr;
    close_library(library.get());
    return NS_FAILED(rv) ? rv : NS_ERROR_FAILURE;
  }
  // Ties every RegisterFactoryLocation made during RegisterSelf to this library, and is cleared
  // right after so later registrations are not attributed to it.
  g_registering = library.get();
  rv = library->module->RegisterSelf(g_runtime, nullptr, path.c_str(), "application/x-native-component");
  g_registering = nullptr;
  if (NS_FAILED(rv)) {
    error = "the register step failed";
    // Classes registered before the failure are dropped so none points at the closed library.
    g_runtime->forget_classes(library.get());
    close_library(library.get());
    return rv;
  }
  out = library.release();
  g_runtime->libraries.push_back(out);
  return NS_OK;
}

nsresult unregister_component(loaded_library* library) {
  if (!g_runtime || !library || !library->module) return NS_ERROR_NULL_POINTER;
  // Only runs the module's unregister step; whatever classes and services remain stay as they are.
  return library->module->UnregisterSelf(g_runtime, nullptr, library->path.c_str());
}

void unload_component(loaded_library* library) {
  if (!g_runtime || !library) return;
  // Same order as shutdown: services, then classes, then module and handle. A library missing from
  // the list is still closed and deleted.
  g_runtime->release_services(library);
  g_runtime->forget_classes(library);
  for (auto it = g_runtime->libraries.begin(); it != g_runtime->libraries.end(); ++it)
    if (*it == library) {
      g_runtime->libraries.erase(it);
      break;
    }
  close_library(library);
  delete library;
}

nsresult create_startup_services() {
  if (!g_runtime) return NS_ERROR_NOT_AVAILABLE;
  nsresult first_failure = NS_OK;
  // Entries come in entry-name order, so services are created in that order; a failure is recorded
  // and the loop goes on.
  for (const auto& entry : g_runtime->categories.entries(STARTUP_CATEGORY)) {
    nsISupports* service = nullptr;
    nsresult rv = g_runtime->GetServiceByContractID(entry.second.c_str(), nsISupports::IID,
                                                    reinterpret_cast<void**>(&service));
    if (NS_SUCCEEDED(rv))
      service->Release();  // the service manager keeps its own reference
    else if (first_failure == NS_OK)
      first_failure = rv;
  }
  return first_failure;
}

std::vector<std::pair<std::string, std::string>> category_entries(const std::string& category) {
  if (!g_runtime) return {};
  return g_runtime->categories.entries(category);
}

size_t service_count() { return g_runtime ? g_runtime->service_count() : 0; }

}  // namespace rqx

// Unmangled so component libraries resolve it by name; the caller gets a reference, though the
// runtime's count only guards misuse.
extern "C" nsresult NS_GetServiceManager(nsIServiceManager** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  if (!rqx::g_runtime) return NS_ERROR_NOT_AVAILABLE;
  nsIServiceManager* manager = rqx::g_runtime;
  manager->AddRef();
  *result = manager;
  return NS_OK;
}
