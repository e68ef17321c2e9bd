/*
 * Turns a static nsModuleInfo description into a live module object. NS_NewGenericModule2 checks
 * the version, allocates a GenericModule holding one reference and runs the description's
 * constructor hook. The host then asks the module for class objects by CID. Each request builds a
 * new GenericFactory over the matching component entry, and its CreateInstance forwards to that
 * entry's constructor. Registration and unregistration walk the component entries through the
 * host's registrar. Both classes answer QueryInterface through NS_TableDrivenQI, which matches an
 * IID against a null-terminated table of offsets and returns a pointer with a reference added.
 */
#include "firefox/xpcom/xpcom_glue.h"

#include <atomic>
#include <new>

namespace {

// Module and factory may be reached from any thread the host likes: their counts are atomic.
class GenericFactory final : public nsIFactory {
public:
  explicit GenericFactory(const nsModuleComponentInfo* info) : info_(info) {}

  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    // Both rows use offset 0 because the class derives only from nsIFactory, so the nsIFactory and
    // nsISupports pointers are both this.
    static const QITableEntry table[] = {{&nsIFactory::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
    return NS_TableDrivenQI(static_cast<nsIFactory*>(this), table, iid, result);
  }
  // The count starts at 0, so a new factory must be AddRef'd before use: new gives 0, AddRef gives
  // 1, and the Release back to 0 deletes it.
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override {
    nsrefcnt left = --count_;
    if (left == 0) delete this;
    return left;
  }

  NS_IMETHOD CreateInstance(nsISupports* outer, const nsIID& iid, void** result) override {
    if (!result) return NS_ERROR_NULL_POINTER;
    // *result is cleared so the caller never reads a stale pointer when the entry has no
    // constructor.
    if (!info_->mConstructor) {
      *result = nullptr;
      return NS_ERROR_FACTORY_NOT_REGISTERED;
    }
    // The aggregation outer and the requested IID pass straight through, and the constructor fills
    // *result.
    return info_->mConstructor(outer, iid, result);
  }
  // Locking is not tracked; the call always succeeds.
  NS_IMETHOD LockFactory(bool) override { return NS_OK; }

private:
  virtual ~GenericFactory() {
    // The entry's factory hook runs each time a factory built for that entry loses its last
    // reference.
    if (info_->mFactoryDestructor) info_->mFactoryDestructor();
  }
  const nsModuleComponentInfo* info_;
  std::atomic<nsrefcnt> count_{0};
};

class GenericModule final : public nsIModule {
public:
  explicit GenericModule(const nsModuleInfo* info) : info_(info) {}

  // Must run after the first AddRef, as NS_NewGenericModule2 does. A hook that took and dropped a
  // reference on a module still at count 0 would otherwise delete it.
  nsresult construct() { return info_->mCtor ? info_->mCtor(this) : NS_OK; }

  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    static const QITableEntry table[] = {{&nsIModule::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
    return NS_TableDrivenQI(static_cast<nsIModule*>(this), table, iid, result);
  }
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override {
    nsrefcnt left = --count_;
    if (left == 0) delete this;
    return left;
  }

  NS_IMETHOD GetClassObject(nsIComponentManager*, const nsCID& cid, const nsIID& iid, void** result) override {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = nullptr;
    // This is a linear search, so the first entry with a matching CID wins and a later duplicate
    // is never served.
    for (uint32_t i = 0; i < info_->mCount; ++i) {
      if (!info_->mComponents[i].mCID.Equals(cid)) continue;
      GenericFactory* factory = new (std::nothrow) GenericFactory(&info_->mComponents[i]);
      if (!factory) return NS_ERROR_OUT_OF_MEMORY;
      // The temporary reference keeps the factory alive across QueryInterface. On success the
      // caller's new reference keeps it alive after Release. On an unknown IID the Release drops
      // the count to 0 and deletes it.
      factory->AddRef();
      nsresult rv = factory->QueryInterface(iid, result);
      factory->Release();
      return rv;
    }
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  }

  NS_IMETHOD RegisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loader,
                          const char* type) override {
    if (!manager) return NS_ERROR_NULL_POINTER;
    nsIComponentRegistrar* registrar = nullptr;
    nsresult rv = manager->QueryInterface(nsIComponentRegistrar::IID, reinterpret_cast<void**>(&registrar));
    if (NS_FAILED(rv)) return rv;
    // The loop stops at the first failing component. Components registered before it stay
    // registered, and that failure code is returned.
    for (uint32_t i = 0; i < info_->mCount && NS_SUCCEEDED(rv); ++i) {
      const nsModuleComponentInfo& c = info_->mComponents[i];
      rv = registrar->RegisterFactoryLocation(c.mCID, c.mDescription, c.mContractID, location, loader, type);
      // A component's own hook runs only after its factory location registered successfully.
      if (NS_SUCCEEDED(rv) && c.mRegisterSelfProc) rv = c.mRegisterSelfProc(manager, location, loader, type, &c);
    }
    registrar->Release();
    return rv;
  }

  NS_IMETHOD UnregisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loader) override {
    if (!manager) return NS_ERROR_NULL_POINTER;
    nsIComponentRegistrar* registrar = nullptr;
    nsresult rv = manager->QueryInterface(nsIComponentRegistrar::IID, reinterpret_cast<void**>(&registrar));
    if (NS_FAILED(rv)) return rv;
    // Unlike RegisterSelf, every component is attempted and only the first failure is kept. For
    // example, if a hook fails with A and a later location removal fails with B, the result is A.
    nsresult first_failure = NS_OK;
    for (uint32_t i = 0; i < info_->mCount; ++i) {
      const nsModuleComponentInfo& c = info_->mComponents[i];
      // The hook runs before that component's factory location is removed.
      if (c.mUnregisterSelfProc) {
        nsresult r = c.mUnregisterSelfProc(manager, location, loader, &c);
        if (NS_FAILED(r) && first_failure == NS_OK) first_failure = r;
      }
      nsresult r = registrar->UnregisterFactoryLocation(c.mCID, location);
      if (NS_FAILED(r) && first_failure == NS_OK) first_failure = r;
    }
    registrar->Release();
    return first_failure;
  }

  NS_IMETHOD CanUnload(nsIComponentManager*, bool* result) override {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = false;
    return NS_OK;
  }

private:
  virtual ~GenericModule() {
    // The module hook receives this pointer while the object is being destroyed, after its count
    // reached zero.
    if (info_->mDtor) info_->mDtor(this);
  }
  const nsModuleInfo* info_;
  std::atomic<nsrefcnt> count_{0};
};

}  // namespace

nsresult NS_NewGenericModule2(const nsModuleInfo* info, nsIModule** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  // A description with any other mVersion is rejected before anything is allocated.
  if (!info || info->mVersion != NS_MODULEINFO_VERSION) return NS_ERROR_INVALID_ARG;
  GenericModule* module = new (std::nothrow) GenericModule(info);
  if (!module) return NS_ERROR_OUT_OF_MEMORY;
  // This reference is the one handed to the caller through *result on success.
  module->AddRef();
  nsresult rv = module->construct();
  if (NS_FAILED(rv)) {
    // When the constructor hook fails, this Release deletes the module, which also runs mDtor, and
    // *result stays null.
    module->Release();
    return rv;
  }
  *result = module;
  return NS_OK;
}

nsresult NS_TableDrivenQI(void* self, const QITableEntry* table, const nsIID& iid, void** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  // The walk stops at the row whose iid is null, so a table without that row runs past its end.
  for (const QITableEntry* e = table; e->iid; ++e) {
    if (!e->iid->Equals(iid)) continue;
    // The offset is added in bytes to self to reach the interface pointer for that row.
    nsISupports* found = reinterpret_cast<nsISupports*>(static_cast<char*>(self) + e->offset);
    found->AddRef();
    *result = found;
    return NS_OK;
  }
  *result = nullptr;
  return NS_NOINTERFACE;
}
