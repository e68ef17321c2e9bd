#pragma once
// An engine front end that shows nothing: texts are the keys' English part, nothing is logged or
// published. For tests and benchmarks that drive a sync engine in their own process.
#include <string>

#include "core/sync/engine_interfaces.h"

namespace rq_test {

class quiet_engine_host : public Core_Sync::EngineHost {
public:
  std::wstring translate(const std::wstring& key) const override { return key.substr(key.find(L'|') + 1); }
  void log(const std::wstring&) override {}
  void publish(Core_Sync::SyncState, bool, const std::wstring&) override {}
  std::wstring state_text(Core_Sync::SyncState) const override { return std::wstring(); }
  std::wstring notice_title() const override { return std::wstring(); }
};

}  // namespace rq_test
