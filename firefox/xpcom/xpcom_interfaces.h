#pragma once
// The host's interfaces a component uses: module, factory, component and service managers,
// category manager, observer service and observer.
#include "firefox/xpcom/xpcom_base.h"
#include "firefox/xpcom/xpcom_strings.h"

// Standard contract IDs of the host's services.
#define NS_CATEGORYMANAGER_CONTRACTID "@mozilla.org/categorymanager;1"
#define NS_OBSERVERSERVICE_CONTRACTID "@mozilla.org/observer-service;1"

// The file a library was loaded from. Nothing here reads it; it is only passed through.
class nsIFile : public nsISupports {
public:
  RQX_IID(IID, 0xc8c0a080, 0x0868, 0x11d3, 0x91, 0x5f, 0xd9, 0xd8, 0x89, 0xd4, 0x8e, 0x3c);
  NS_IMETHOD GetNativePath(nsACString& path) = 0;
};

class nsIFactory : public nsISupports {
public:
  RQX_IID(IID, 0x00000001, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  NS_IMETHOD CreateInstance(nsISupports* outer, const nsIID& iid, void** result) = 0;
  NS_IMETHOD LockFactory(bool lock) = 0;
};

class nsIComponentManager : public nsISupports {
public:
  RQX_IID(IID, 0xa88e5a60, 0x205a, 0x4bb1, 0x94, 0xe1, 0x26, 0x28, 0xda, 0xf5, 0x1e, 0xae);
  NS_IMETHOD GetClassObject(const nsCID& cid, const nsIID& iid, void** result) = 0;
  NS_IMETHOD GetClassObjectByContractID(const char* contract_id, const nsIID& iid, void** result) = 0;
  NS_IMETHOD CreateInstance(const nsCID& cid, nsISupports* outer, const nsIID& iid, void** result) = 0;
  NS_IMETHOD CreateInstanceByContractID(const char* contract_id, nsISupports* outer, const nsIID& iid,
                                        void** result) = 0;
};

// Where a module records which library serves a class.
class nsIComponentRegistrar : public nsISupports {
public:
  RQX_IID(IID, 0x2417cbfe, 0x65ad, 0x48a6, 0xb4, 0xb6, 0xeb, 0x84, 0xdb, 0x17, 0x43, 0x92);
  NS_IMETHOD RegisterFactoryLocation(const nsCID& cid, const char* class_name, const char* contract_id,
                                     nsIFile* location, const char* loader, const char* type) = 0;
  NS_IMETHOD UnregisterFactoryLocation(const nsCID& cid, nsIFile* location) = 0;
};

class nsIModule : public nsISupports {
public:
  RQX_IID(IID, 0x7392d032, 0x5371, 0x11d3, 0x99, 0x4e, 0x00, 0x80, 0x5f, 0xd2, 0x6f, 0xee);
  NS_IMETHOD GetClassObject(nsIComponentManager* manager, const nsCID& cid, const nsIID& iid, void** result) = 0;
  NS_IMETHOD RegisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loader,
                          const char* type) = 0;
  NS_IMETHOD UnregisterSelf(nsIComponentManager* manager, nsIFile* location, const char* loader) = 0;
  NS_IMETHOD CanUnload(nsIComponentManager* manager, bool* result) = 0;
};

// {8bb35ed9-e332-462d-9155-4a002ab5c958}
class nsIServiceManager : public nsISupports {
public:
  RQX_IID(IID, 0x8bb35ed9, 0xe332, 0x462d, 0x91, 0x55, 0x4a, 0x00, 0x2a, 0xb5, 0xc9, 0x58);
  NS_IMETHOD GetService(const nsCID& cid, const nsIID& iid, void** result) = 0;
  NS_IMETHOD GetServiceByContractID(const char* contract_id, const nsIID& iid, void** result) = 0;
  NS_IMETHOD IsServiceInstantiated(const nsCID& cid, const nsIID& iid, bool* result) = 0;
  NS_IMETHOD IsServiceInstantiatedByContractID(const char* contract_id, const nsIID& iid, bool* result) = 0;
};

// {3275b2cd-af6d-429a-80d7-f0c5120342ac}
class nsICategoryManager : public nsISupports {
public:
  RQX_IID(IID, 0x3275b2cd, 0xaf6d, 0x429a, 0x80, 0xd7, 0xf0, 0xc5, 0x12, 0x03, 0x42, 0xac);
  // *value is allocated by the runtime; the caller frees it with NS_Free.
  NS_IMETHOD GetCategoryEntry(const char* category, const char* entry, char** value) = 0;
  // When replace is set and the entry existed, *old_value (if asked for) receives the previous
  // value, to be freed with NS_Free; otherwise it is set to null.
  NS_IMETHOD AddCategoryEntry(const char* category, const char* entry, const char* value, bool persist,
                              bool replace, char** old_value) = 0;
  NS_IMETHOD DeleteCategoryEntry(const char* category, const char* entry, bool persist) = 0;
  NS_IMETHOD DeleteCategory(const char* category) = 0;
};

class nsIObserver : public nsISupports {
public:
  RQX_IID(IID, 0xdb242e01, 0xe4d9, 0x11d2, 0x9d, 0xde, 0x00, 0x00, 0x64, 0x65, 0x73, 0x74);
  NS_IMETHOD Observe(nsISupports* subject, const char* topic, const char16_t* data) = 0;
};

// {d07f5192-e3d1-11d2-8acd-00105a1b8860}
class nsIObserverService : public nsISupports {
public:
  RQX_IID(IID, 0xd07f5192, 0xe3d1, 0x11d2, 0x8a, 0xcd, 0x00, 0x10, 0x5a, 0x1b, 0x88, 0x60);
  NS_IMETHOD AddObserver(nsIObserver* observer, const char* topic, bool owns_weak) = 0;
  NS_IMETHOD RemoveObserver(nsIObserver* observer, const char* topic) = 0;
  NS_IMETHOD NotifyObservers(nsISupports* subject, const char* topic, const char16_t* data) = 0;
};

extern "C" {
// The host's service manager, with a reference for the caller.
RQX_EXPORT nsresult NS_GetServiceManager(nsIServiceManager** result);
}
