/*
 * Keeps the sync state that the tray shows and tells observers of each change. publish is the only
 * writer: it records the state, the signed-in flag, the changed count and the detail and message
 * texts, and stamps a last success with both a wall-clock time and a monotonic millisecond count.
 * Observers then read back through the text getters. The displayed date comes from wall_now, so a
 * source set with set_wall_clock_source replaces std::time there, while the elapsed time still
 * follows Core_Common::now_ms.
 */
#include "tray/app/sync_state.h"

#include <algorithm>
#include <atomic>

#include "core/common/clock.h"
#include "core/common/text.h"
#include "tray/app/language.h"

namespace Tray_App {

CtrlSyncState* g_sync_state = nullptr;

namespace {

// Null means std::time; atomic so that a source set on one thread is read whole on another.
std::atomic<wall_clock_fn> g_wall_clock{nullptr};

const wchar_t kNotAvailable[] = L"N/A";

}  // namespace

void set_wall_clock_source(wall_clock_fn fn) { g_wall_clock.store(fn); }

std::time_t wall_now() {
  wall_clock_fn fn = g_wall_clock.load();
  return fn != nullptr ? fn() : std::time(nullptr);
}

// The detail text reads "N/A" until the first publish.
CtrlSyncState::CtrlSyncState() : detail_(kNotAvailable) { g_sync_state = this; }

CtrlSyncState::~CtrlSyncState() {
  // Clears the global only while it still points here, so destroying an older instance does not
  // unset a newer one.
  if (g_sync_state == this) g_sync_state = nullptr;
}

void CtrlSyncState::publish(SyncState state, bool signed_in, const std::wstring& detail, int64_t changed) {
  state_ = state;
  signed_in_ = signed_in;
  if (state == SyncOk) {
    has_last_sync_ = true;
    last_sync_wall_ = wall_now();
    last_sync_ms_ = Core_Common::now_ms();
  } else if (state == NotSignedIn) {
    has_last_sync_ = false;
  }
  // Signing out forgets the count, so changed_text shows "N/A"; e.g. publish(ServerError, true)
  // keeps the last success time, stores -1 and sets the detail to "N/A".
  changed_ = state == NotSignedIn ? -1 : changed;
  message_ = detail;
  if (!detail.empty())
    detail_ = detail;
  else if (state == WaitingForSync)
    detail_ = translate(L"CtrlSyncState|Bookmark Changed");
  else
    detail_ = kNotAvailable;
  // An observer may remove itself (or another) while being told; each one still in the list
  // is told once, in order.
  const std::vector<CtrlSyncState_CallbBack*> snapshot = observers_;
  for (CtrlSyncState_CallbBack* o : snapshot)
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->state_changed();
}

void CtrlSyncState::add_observer(CtrlSyncState_CallbBack* observer) {
  if (observer != nullptr && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void CtrlSyncState::remove_observer(CtrlSyncState_CallbBack* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

std::wstring CtrlSyncState::state_text(int state) {
  switch (state) {
    case NotSignedIn: return translate(L"CtrlSyncState|Not sign in");
    case WaitingForSync: return translate(L"CtrlSyncState|Waiting for Sync");
    case Syncing: return translate(L"CtrlSyncState|Syncing");
    case SyncOk: return translate(L"CtrlSyncState|Sync OK");
    case ServerError: return translate(L"CtrlSyncState|Server Error");
    case IncorrectPassword: return translate(L"CtrlSyncState|Incorrect Password");
    case ClientOutOfDate: return translate(L"CtrlSyncState|Client version out of date, please update.");
    case ConnectionFailed: return translate(L"CtrlSyncState|Connection Failed");
    case BookmarkWritingFailed: return translate(L"CtrlSyncState|Bookmark Writing Failed");
    case WaitingForConfirmation: return translate(L"CtrlSyncState|Waiting for Confirmation");
    case BookmarkReadingFailed: return translate(L"CtrlSyncState|Favourites Folder Error");
    default: return std::wstring();
  }
}

std::wstring CtrlSyncState::changed_text() const {
  return changed_ >= 0 ? std::to_wstring(changed_) : std::wstring(kNotAvailable);
}

std::wstring CtrlSyncState::last_sync_text() const {
  if (!has_last_sync_) return kNotAvailable;
  std::tm local{};
  // A time that localtime_r cannot convert shows "N/A" instead of a date.
  if (localtime_r(&last_sync_wall_, &local) == nullptr) return kNotAvailable;
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return Core_Common::ansi_to_wide(std::string(buffer, n));
}

std::wstring CtrlSyncState::elapsed_text() const {
  if (!has_last_sync_) return kNotAvailable;
  const uint64_t now = Core_Common::now_ms();
  // When the monotonic clock has not moved past the stamp, the elapsed time is 0 seconds rather
  // than an unsigned wrap.
  const int64_t seconds = now > last_sync_ms_ ? static_cast<int64_t>((now - last_sync_ms_) / 1000) : 0;
  const int64_t minutes = seconds / 60;
  // Whole minutes are truncated: 119 seconds shows "1 min ago", 59 seconds shows "59 sec ago".
  if (minutes > 0)
    return replace_marker(translate(L"CtrlSyncState|sync ok ${MINUTE_DURATION} min ago"), L"${MINUTE_DURATION}",
                          std::to_wstring(minutes));
  return replace_marker(translate(L"CtrlSyncState|sync ok ${SECOND_DURATION} sec ago"), L"${SECOND_DURATION}",
                        std::to_wstring(seconds));
}

}  // namespace Tray_App
