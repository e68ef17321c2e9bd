#pragma once
// Module glue linked into a component library: the module and component descriptions a library
// hands to the generic module, the generic module and factory built from them, and the
// table-driven QueryInterface.
#include <cstddef>

#include "firefox/xpcom/xpcom_interfaces.h"

// The module-information version of the generic module.
constexpr uint32_t NS_MODULEINFO_VERSION = 0x15000;

struct nsModuleComponentInfo;

using NSConstructorProcPtr = nsresult (*)(nsISupports* outer, const nsIID& iid, void** result);
using NSRegisterSelfProcPtr = nsresult (*)(nsIComponentManager* manager, nsIFile* location, const char* loader,
                                           const char* type, const nsModuleComponentInfo* info);
using NSUnregisterSelfProcPtr = nsresult (*)(nsIComponentManager* manager, nsIFile* location, const char* loader,
                                             const nsModuleComponentInfo* info);
using NSFactoryDestructorProcPtr = void (*)();
using NSGetInterfacesProcPtr = nsresult (*)(uint32_t* count, nsIID*** array);
using NSGetLanguageHelperProcPtr = nsresult (*)(uint32_t language, nsISupports** helper);
using NSModuleConstructorProcPtr = nsresult (*)(nsIModule* self);
using NSModuleDestructorProcPtr = void (*)(nsIModule* self);

struct nsModuleComponentInfo {
  const char* mDescription;
  nsCID mCID;
  const char* mContractID;
  NSConstructorProcPtr mConstructor;
  NSRegisterSelfProcPtr mRegisterSelfProc;
  NSUnregisterSelfProcPtr mUnregisterSelfProc;
  NSFactoryDestructorProcPtr mFactoryDestructor;
  NSGetInterfacesProcPtr mGetInterfacesProc;
  NSGetLanguageHelperProcPtr mGetLanguageHelperProc;
  void** mClassInfoGlobal;
  uint32_t mFlags;
};

struct nsModuleInfo {
  uint32_t mVersion;
  const char* mModuleName;
  const nsModuleComponentInfo* mComponents;
  uint32_t mCount;
  NSModuleConstructorProcPtr mCtor;
  NSModuleDestructorProcPtr mDtor;
};

// Builds the generic module for a description; *result carries one reference.
nsresult NS_NewGenericModule2(const nsModuleInfo* info, nsIModule** result);

// One row of a QueryInterface table; the table ends with a row whose iid is null.
struct QITableEntry {
  const nsIID* iid;
  ptrdiff_t offset;  // from the object to the interface pointer
};

// Answers the interfaces of the table (adding a reference) or NS_NOINTERFACE.
nsresult NS_TableDrivenQI(void* self, const QITableEntry* table, const nsIID& iid, void** result);

// The entry point a component library exports.
using nsGetModuleProc = nsresult (*)(nsIComponentManager* manager, nsIFile* location, nsIModule** result);
#define NS_GET_MODULE_SYMBOL "NSGetModule"
