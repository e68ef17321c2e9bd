#include "tray/app/ctrl_ravenquill.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/content_match.h"
#include "core/bookmarks/tree_compare.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/file.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "core/sync/deletion_guard.h"
#include "platform/config_folder.h"
#include "tray/app/app_log.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/ie/fav_monitor.h"

namespace Tray_App {

using Core_Bookmarks::BookmarkNode;
using Core_RavenquillClient::the_client;
namespace client = Core_RavenquillClient;

CtrlRavenquill* g_controller = nullptr;

namespace {

constexpr unsigned kSyncInterval = 300;
constexpr unsigned kCheckChanged = 2;
constexpr unsigned kAfterCheck = 1;

// Present while the favourites folder may not hold what the last sync's answer says it should: set
// before a write into the folder, removed after a complete one. Kept on disk so a write cut short
// by a crash or a kill is noticed at the next start too.
const wchar_t* const kMarkerFile = L"ravenquill_unwritten.flag";

std::wstring widen(const std::string& s) { return Core_Common::ansi_to_wide(s); }

std::wstring error_text(const boost::system::error_code& e) { return widen(e.message()); }

std::string text_of(const BookmarkNode& tree) {
  std::string out;
  Core_Bookmarks::to_xml_text(tree, out);
  return out;
}

}  // namespace

CtrlRavenquill::CtrlRavenquill(InterfaceConflictQuestion* question, InterfaceErrorNotice* notice,
                               const std::wstring& data_folder)
    : question_(question), notice_(notice) {
  g_controller = this;
  std::wstring folder = data_folder.empty() ? Platform::ensure_config_folder() : data_folder;
  if (!data_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(Core_Common::wide_to_utf8(folder), ec);
  }
  client::data_folder = folder;
  client::client_kind = Core_Bookmarks::ClientIE;
  if (!folder.empty()) marker_path_ = folder + L"/" + kMarkerFile;

  client::on_update_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "CtrlRavenquill::on_sign_in_result", [this, e] { on_sign_in_result(e); });
  };
  client::on_sync_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "CtrlRavenquill::on_sync_result", [this, e] { on_sync_result(e); });
  };
  client::on_overwrite_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "CtrlRavenquill::on_overwrite_result", [this, e] { on_overwrite_result(e); });
  };
  if (Tray_IE::the_fav_monitor)
    Tray_IE::the_fav_monitor->set_changed_target(&owner_, [this] { on_favourites_changed(); });
}

CtrlRavenquill::~CtrlRavenquill() {
  client::on_update_done = nullptr;
  client::on_sync_done = nullptr;
  client::on_overwrite_done = nullptr;
  if (Tray_IE::the_fav_monitor) Tray_IE::the_fav_monitor->set_changed_target(nullptr, nullptr);
  notes_observers_.clear();
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
  if (g_controller == this) g_controller = nullptr;
}

// ---- state -----------------------------------------------------------------------------------

void CtrlRavenquill::set_state(SyncState s, const std::wstring& detail) {
  if (s == state_ && detail.empty()) return;
  state_ = s;
  if (g_sync_state) g_sync_state->publish(s, the_client && the_client->signed_in, detail);
  if (s == NotSignedIn || s == WaitingForSync || s == IncorrectPassword || s == ClientOutOfDate ||
      s == WaitingForConfirmation) {
    next_sync_clock_.reset();
    next_sync_delay_ = 0;
  }
}

void CtrlRavenquill::halt(SyncState s, const std::wstring& detail) {
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
  pause_monitor();
  set_state(s, detail);
}

void CtrlRavenquill::error_notice(SyncState s) {
  if (!notice_) return;
  std::wstring text = CtrlSyncState::state_text(s);
  if (!last_failure_.empty()) text += L"\n" + last_failure_;
  notice_->show_error(translate(L"Ravenquill|Ravenquill for IE"), text);
}

int64_t CtrlRavenquill::seconds_to_next_sync() const {
  if (!sync_timer_) return 0;
  const int64_t left = next_sync_delay_ - next_sync_clock_.elapsed_seconds();
  return left > 0 ? left : 0;
}

void CtrlRavenquill::log(const std::wstring& line) { log_line(line); }

void CtrlRavenquill::log_failure(const std::wstring& prefix, const boost::system::error_code& e) {
  std::wstring line = prefix + error_text(e);
  if (!last_failure_.empty()) line += L" (" + last_failure_ + L")";
  log(line);
}

void CtrlRavenquill::pause_monitor() {
  if (Tray_IE::the_fav_monitor) Tray_IE::the_fav_monitor->pause();
}

void CtrlRavenquill::resume_monitor() {
  if (Tray_IE::the_fav_monitor) Tray_IE::the_fav_monitor->resume();
}

// ---- operations ------------------------------------------------------------------------------

void CtrlRavenquill::start() {
  user_initiated_ = false;
  set_state(NotSignedIn);
  if (!g_settings || !the_client) return;
  if (!g_settings->get_bool(Setting::EnableAutoLogin)) return;
  std::wstring user, password;
  if (!g_settings->read_account(user, password)) return;
  the_client->set_user(user, password);
  start_syncing(false);
}

void CtrlRavenquill::sign_in_now() {
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
  if (!the_client || !g_settings) return;
  the_client->cancel();
  std::wstring user, password;
  if (!g_settings->read_account(user, password)) return;
  if (user != the_client->user_name || password != the_client->password) the_client->set_user(user, password);
  start_syncing(true);
}

void CtrlRavenquill::sign_out() {
  if (the_client) the_client->sign_out();
  halt(NotSignedIn);
}

void CtrlRavenquill::allow_deletions() {
  if (state_ != WaitingForConfirmation || !the_client || !the_client->signed_in) return;
  log(L"deletions confirmed by the user.");
  allow_deletions_ = true;
  Core_Common::kill_timer(sync_timer_);
  user_initiated_ = true;
  if (held_overwrite_)
    resolve_conflict(UseLocalReplaceServer);
  else
    schedule_sync(0, true);
}

void CtrlRavenquill::restore_deletions() {
  if (state_ != WaitingForConfirmation || !the_client || !the_client->signed_in) return;
  log(L"the account's bookmarks are put back, as the user chose.");
  allow_deletions_ = false;
  held_overwrite_ = false;
  Core_Common::kill_timer(sync_timer_);
  user_initiated_ = true;
  resolve_conflict(MergeLocalToServer);
}

void CtrlRavenquill::notes_changed() {
  if (!the_client || !the_client->signed_in) return;
  Core_Common::kill_timer(sync_timer_);
  set_check_timer("note changed");
  set_state(WaitingForSync);
}

void CtrlRavenquill::start_syncing(bool user_initiated) {
  if (the_client->signed_in) {
    resume_monitor();
    schedule_sync(0, user_initiated);
    return;
  }
  user_initiated_ = user_initiated;
  pause_monitor();
  last_failure_.clear();
  the_client->update();
  if (progress_) progress_->phase(translate(L"CtrlSyncState|Sending"));
  set_state(Syncing);
}

void CtrlRavenquill::schedule_sync(unsigned seconds, bool user_initiated) {
  if (!the_client || !the_client->signed_in) return;
  user_initiated_ = user_initiated;
  next_sync_clock_.reset();
  next_sync_delay_ = seconds;
  if (seconds != 0) {
    Core_Common::set_timer(sync_timer_, seconds, false, "ravenquill sync", [this] { sync_now(); });
  } else {
    Core_Common::kill_timer(sync_timer_);
    sync_now();
  }
}

void CtrlRavenquill::set_check_timer(const char* name) {
  Core_Common::set_timer(sync_timer_, kCheckChanged, false, name, [this] { check_changed(); });
  next_sync_clock_.reset();
  next_sync_delay_ = kCheckChanged + kAfterCheck;
}

void CtrlRavenquill::check_changed() { schedule_sync(kAfterCheck, false); }

bool CtrlRavenquill::read_local(std::string& text, bool* guard_tripped) {
  if (progress_) progress_->phase(translate(L"CtrlSyncState|Reading favourites"));
  BookmarkNode tree;
  Tray_IE::FolderStamp stamp;
  if (!Tray_IE::read_favourites(tree, &stamp)) {
    last_failure_ = L"the favourites folder " + Tray_IE::favourites_folder() + L" could not be read";
    return false;
  }
  if (stamp.links_left_alone()) {
    // The Links folder is a symbolic link the store does not follow: its toolbar was not read, and
    // must not be taken for a toolbar the user emptied.
    size_t at = 0;
    const BookmarkNode* known = the_client->snapshot.tree.find_child(Core_Bookmarks::kGuidToolbar);
    if (known && tree.find_child(Core_Bookmarks::kGuidToolbar, &at)) tree.children[at] = *known;
  }
  // The guard looks at the tree here, while it is at hand, rather than parsing the text again.
  if (guard_tripped) *guard_tripped = deletions_need_confirmation(the_client->snapshot.tree, tree);
  tree.children.push_back(notes_folder_node());
  text = text_of(tree);
  sent_stamp_ = stamp;
  return true;
}

void CtrlRavenquill::sync_now() {
  if (!the_client || !the_client->signed_in) return;
  // A sync on its way is not cut off by a timer's (it may carry deletions the user allowed): this
  // one comes a moment after it.
  if (the_client->operation != client::ClientOperation::None) {
    set_check_timer("check changed");
    return;
  }
  last_failure_.clear();
  std::string text;
  bool guard_tripped = false;
  if (!read_local(text, &guard_tripped)) {
    // Nothing is sent from a folder that could not be read: it is not the user's bookmarks.
    log(L"sync failed. error = " + last_failure_);
    set_state(ServerError, last_failure_);
    if (user_initiated_) error_notice(ServerError);
    schedule_sync(kSyncInterval, false);
    return;
  }
  std::wstring detail;
  if (folder_out_of_step()) {
    // The folder may lack what the account holds because our own write did not finish: combine
    // instead of reading what is missing as deletions.
    log(L"the favourites folder was not written completely; this sync keeps everything of both sides.");
    detail = translate(L"CtrlSyncState|The favourites folder was not written completely; missing items will not be deleted.");
    the_client->merge_local(text);
    text = text_of(the_client->snapshot.tree);
  } else if (!allow_deletions_ && guard_tripped) {
    held_overwrite_ = false;
    hold_for_confirmation();
    return;
  }
  allow_deletions_ = false;
  sent_text_ = std::move(text);  // one copy of a large folder's text is enough
  sent_version_ = the_client->snapshot.version;
  sent_date_ = the_client->snapshot.date;
  the_client->sync(sent_text_);
  if (the_client->operation != client::ClientOperation::Sync) {
    // Refused at once (not signed in, a tree that does not read).
    on_sync_result(the_client->last_error);
    return;
  }
  if (progress_) progress_->phase(translate(L"CtrlSyncState|Sending"));
  set_state(Syncing, detail);
}

bool CtrlRavenquill::deletions_need_confirmation(const BookmarkNode& server, const BookmarkNode& tree) {
  if (!g_settings) return false;
  Core_Sync::DeletionGuard guard;
  guard.percent = g_settings->get_int64(Setting::DeletionGuardPercent);
  guard.minimum = g_settings->get_int64(Setting::DeletionGuardMinimum);
  const Core_Sync::DeletionVerdict v = Core_Sync::judge_deletions(server, tree, guard);
  held_deletions_ = v.removed;
  held_total_ = v.total;
  return v.hold;
}

void CtrlRavenquill::hold_for_confirmation() {
  std::wstring text = translate(L"CtrlSyncState|This sync would delete ${COUNT} of ${TOTAL} bookmarks. Nothing was changed; confirm to go on.");
  text = replace_marker(text, L"${COUNT}", std::to_wstring(held_deletions_));
  text = replace_marker(text, L"${TOTAL}", std::to_wstring(held_total_));
  log(L"sync held: it would delete " + std::to_wstring(held_deletions_) + L" of " + std::to_wstring(held_total_) +
      L" bookmarks; waiting for the user's confirmation.");
  Core_Common::kill_timer(sync_timer_);
  set_state(WaitingForConfirmation, text);
  if (progress_) progress_->phase(std::wstring());
  // Also when the timer started the sync: nothing syncs until the user answers.
  if (notice_) notice_->show_held(translate(L"Ravenquill|Ravenquill for IE"), text);
}

// ---- results ---------------------------------------------------------------------------------

void CtrlRavenquill::on_sign_in_result(boost::system::error_code e) {
  if (progress_) progress_->phase(std::wstring());
  last_failure_ = widen(the_client->failure_detail);
  if (!e) {
    log(L"sign in OK. username = " + the_client->user_name);
    std::string text;
    if (!read_local(text)) {
      log(L"sign in failed. error = " + last_failure_);
      halt(ServerError, last_failure_);
      if (user_initiated_) error_notice(ServerError);
      return;
    }
    if (the_client->matches_snapshot(text)) {
      set_state(SyncOk);
      schedule_sync(kSyncInterval, false);
      resume_monitor();
      return;
    }
    take_notes_from(the_client->snapshot.tree);
    // Notes are no question for the user: the account's were just taken over beside this
    // computer's own, so only the favourites decide whether to ask.
    auto without_notes = [](BookmarkNode tree) {
      size_t at = 0;
      if (tree.find_child(Core_Bookmarks::kGuidNotes, &at))
        tree.children.erase(tree.children.begin() + static_cast<std::ptrdiff_t>(at));
      return tree;
    };
    BookmarkNode local;
    Core_Bookmarks::from_xml_text(text, local);
    local = without_notes(std::move(local));
    Core_Bookmarks::adopt_matching_guids(the_client->snapshot.tree, local);
    if (Core_Bookmarks::trees_equal(without_notes(the_client->snapshot.tree), local)) {
      // The folder holds the account's bookmarks, only not yet under the account's identities
      // (a computer set up with the same favourites): nothing to ask; the union takes them on.
      log(L"the favourites folder holds the account's bookmarks.");
      resolve_conflict(MergeLocalToServer);
      return;
    }
    if (the_client->cache_set_aside) {
      // This computer synced before; its damaged cache is no reason to ask again or to drop anything.
      log(L"the cache file could not be read and was set aside; both sides are combined.");
      resolve_conflict(MergeLocalToServer);
      return;
    }
    log(L"need choose merge mode.");
    const int mode = question_ ? question_->ask_merge_mode(translate(L"DialogConflictReminder|Bookmarks Merge"))
                               : static_cast<int>(MergeLocalToServer);
    resolve_conflict(mode);
    return;
  }
  log_failure(L"sign in failed. error = ", e);
  if (e.category() != client::ravenquill_category()) {
    halt(NotSignedIn);
    return;
  }
  switch (e.value()) {
    case client::ErrorServerMaintenance:
    case client::ErrorInvalidProtocol:
    case client::ErrorServerException:
    case client::ErrorInvalidVersion:
    case client::ErrorInvalidBookmark:
      halt(ServerError, last_failure_);
      if (user_initiated_) error_notice(ServerError);
      break;
    case client::ErrorClientOutOfDate:
      halt(ClientOutOfDate);
      if (user_initiated_) error_notice(ClientOutOfDate);
      break;
    case client::ErrorInvalidPassword:
      halt(IncorrectPassword);
      if (user_initiated_) error_notice(IncorrectPassword);
      break;
    case client::ErrorUnknown:
      halt(ConnectionFailed, last_failure_);
      if (user_initiated_) error_notice(ConnectionFailed);
      break;
    case client::ErrorNotFound:
      // The account holds nothing yet: this computer's bookmarks go up now. Showing "Sync OK"
      // for the five minutes until the next sync would tell the user the account had them.
      resume_monitor();
      schedule_sync(0, user_initiated_);
      break;
    default:
      halt(NotSignedIn);
      break;
  }
}

void CtrlRavenquill::resolve_conflict(int mode) {
  switch (mode) {
    case MergeLocalToServer: {
      std::string text;
      if (!read_local(text)) {
        halt(ServerError, last_failure_);
        return;
      }
      the_client->merge_local(text);
      if (!the_client->snapshot.tree.empty() && !write_back(the_client->snapshot.tree)) {
        halt(BookmarkWritingFailed, last_failure_);
        return;
      }
      log(L"merge mode: merge local to server");
      // What only this computer had goes up now: "in step" is shown once the account holds it.
      resume_monitor();
      schedule_sync(0, user_initiated_);
      break;
    }
    case UseServerReplaceLocal: {
      std::string text;
      // The write is based on a fresh read, so only what that read saw is replaced.
      if (!read_local(text)) {
        halt(ServerError, last_failure_);
        return;
      }
      if (!the_client->snapshot.tree.empty() && !write_back(the_client->snapshot.tree)) {
        halt(BookmarkWritingFailed, last_failure_);
        return;
      }
      log(L"merge mode: use server replace local");
      set_state(SyncOk);
      resume_monitor();
      schedule_sync(kSyncInterval, false);
      break;
    }
    case UseLocalReplaceServer: {
      std::string text;
      bool guard_tripped = false;
      if (!read_local(text, &guard_tripped)) {
        halt(ServerError, last_failure_);
        return;
      }
      if (!allow_deletions_ && guard_tripped) {
        // Replacing the account by this folder would delete many bookmarks on every computer.
        held_overwrite_ = true;
        hold_for_confirmation();
        return;
      }
      allow_deletions_ = false;
      held_overwrite_ = false;
      the_client->overwrite(text);
      set_state(Syncing);
      log(L"merge mode: use local replace server");
      break;
    }
    default:
      if (the_client) the_client->sign_out();
      halt(NotSignedIn);
      break;
  }
}

void CtrlRavenquill::on_sync_result(boost::system::error_code e) {
  ++answers_handled_;
  if (progress_) progress_->phase(std::wstring());
  if (e) {
    last_failure_ = widen(the_client->failure_detail);
    log_failure(L"sync failed. error = ", e);
    const bool ours = e.category() == client::ravenquill_category();
    if (ours && e.value() == client::ErrorClientOutOfDate) {
      halt(ClientOutOfDate);
      if (user_initiated_) error_notice(ClientOutOfDate);
      return;
    }
    if (ours && e.value() == client::ErrorInvalidPassword) {
      halt(IncorrectPassword);
      if (user_initiated_) error_notice(IncorrectPassword);
      return;
    }
    const SyncState s = ours && e.value() == client::ErrorUnknown ? ConnectionFailed : ServerError;
    set_state(s, last_failure_);
    if (user_initiated_) error_notice(s);
    schedule_sync(kSyncInterval, false);
    return;
  }

  std::wstring detail;
  switch (the_client->history_reset) {
    case client::HistoryReset::VersionWentBack:
      log(L"the service holds an older version than this computer; both sides were combined.");
      detail = translate(L"CtrlSyncState|The service holds an older copy than this computer; both were combined.");
      break;
    case client::HistoryReset::RecordGone:
      log(L"the service had no record of this account; this computer's bookmarks were sent again.");
      detail = translate(L"CtrlSyncState|The service has no record of this account; this computer's bookmarks were sent again.");
      break;
    default:
      break;
  }
  if (the_client->cache_write_failed)
    log(L"the cache file could not be written in " + client::data_folder + L"; the next sync starts from the previous one.");

  // The answer is written back even when it equals what was sent: a favourite the user created
  // has no stored identity until it is written, and would otherwise come back under a new one at
  // every read (read as deleted and added again). The store leaves unchanged items untouched.
  const BookmarkNode& tree = the_client->snapshot.tree;
  bool written = true;
  if (!tree.empty()) {
    take_notes_from(tree);
    written = write_back(tree);
  }
  if (written) {
    log(L"sync OK.");
    set_state(SyncOk, detail);
  } else {
    log(L"sync failed. error = write bookmarks failed. (" + last_failure_ + L")");
    rebase_on_sent_tree();
    halt(BookmarkWritingFailed, last_failure_);
    resume_monitor();  // the user's own changes still count; the next sync combines
  }
  schedule_sync(kSyncInterval, false);
}

void CtrlRavenquill::on_overwrite_result(boost::system::error_code e) {
  ++answers_handled_;
  if (progress_) progress_->phase(std::wstring());
  if (e) {
    last_failure_ = widen(the_client->failure_detail);
    log_failure(L"overwrite server failed. error = ", e);
    the_client->sign_out();
    halt(ServerError, last_failure_);
    if (user_initiated_) error_notice(ServerError);
    return;
  }
  set_state(SyncOk);
  schedule_sync(kSyncInterval, false);
  resume_monitor();
  log(L"overwrite server OK.");
}

// ---- the folder ------------------------------------------------------------------------------

bool CtrlRavenquill::write_back(const BookmarkNode& tree) {
  if (progress_) progress_->phase(translate(L"CtrlSyncState|Writing favourites"));
  mark_folder_out_of_step(true);
  pause_monitor();
  Tray_IE::WriteReport report;
  bool ok;
  if (sent_stamp_.empty()) {
    BookmarkNode current;
    ok = Tray_IE::apply_to_favourites(tree, current, &report);
  } else {
    ok = Tray_IE::write_favourites(tree, &report, &sent_stamp_);
  }
  if (state_ != IncorrectPassword && state_ != ClientOutOfDate) resume_monitor();
  if (progress_) progress_->phase(std::wstring());
  if (!ok || !report.complete()) {
    last_failure_ = L"the favourites folder was not written completely";
    if (!report.failed.empty()) last_failure_ += L": " + report.failed.front();
    return false;
  }
  mark_folder_out_of_step(false);
  if (!report.changed_by_user.empty()) {
    // Saved by the user while the sync ran: left as they are, sent by the next sync.
    log(L"favourites changed during the sync were kept: " + std::to_wstring(report.changed_by_user.size()));
    set_check_timer("check changed");
  }
  return true;
}

// The folder still holds what the sync read from it, except for the part of the answer that was
// written. Taking the sync's own read (at the version it started from) as the cache's base makes the
// next sync see the answer's missing items as the service's additions, its stale values as the
// service's changes and its leftovers as the service's deletions, instead of reading the folder's
// differences as the user's edits and deletions. A refused baseline brings the service's tree back.
void CtrlRavenquill::rebase_on_sent_tree() {
  if (sent_text_.empty() || sent_version_ < 0) return;
  BookmarkNode base;
  if (!Core_Bookmarks::from_xml_text(sent_text_, base) || base.empty()) return;
  the_client->snapshot.version = sent_version_;
  the_client->snapshot.date = sent_date_;
  the_client->snapshot.tree = std::move(base);
  the_client->local_changed = false;
  if (the_client->save_snapshot()) {
    mark_folder_out_of_step(false);  // the base now says what the folder holds
  } else {
    log(L"the cache file could not be written in " + client::data_folder + L"; the next sync combines both sides.");
  }
}

bool CtrlRavenquill::folder_out_of_step() const {
  if (marker_path_.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(Core_Common::wide_to_utf8(marker_path_), ec);
}

void CtrlRavenquill::mark_folder_out_of_step(bool on) {
  if (marker_path_.empty()) return;
  const std::string path = Core_Common::wide_to_utf8(marker_path_);
  if (on) {
    if (!Core_Common::write_file_atomic(marker_path_, "1", 1)) log(L"the marker file " + marker_path_ + L" could not be written");
  } else {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

void CtrlRavenquill::on_favourites_changed() {
  if (!the_client || !the_client->signed_in) {
    std::lock_guard<std::recursive_mutex> lock(Tray_IE::favourites_change_lock());
    Tray_IE::favourites_change_list().clear();
    return;
  }
  bool matters = false;
  {
    std::lock_guard<std::recursive_mutex> lock(Tray_IE::favourites_change_lock());
    for (const Tray_IE::fav_change_t& change : Tray_IE::favourites_change_list()) {
      if (change.action != 3) {
        matters = true;
        break;
      }
      std::wstring lower = change.path;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
      if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, L".url") != 0) continue;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(Core_Common::wide_to_utf8(change.path), ec)) continue;
      BookmarkNode node(std::string(), Core_Bookmarks::TypeBookmark);
      if (!Tray_IE::read_metadata(change.path, node, L"InternetShortcut")) {
        matters = true;
        break;
      }
      const BookmarkNode* known = Core_Bookmarks::find_by_guid(the_client->snapshot.tree, node.guid);
      if (!known || known->name != node.name || known->url != node.url || known->type != node.type) {
        matters = true;
        break;
      }
    }
    Tray_IE::favourites_change_list().clear();
  }
  if (!matters) return;
  Core_Common::kill_timer(sync_timer_);
  set_check_timer("check changed");
  set_state(WaitingForSync);
}

// ---- notes -----------------------------------------------------------------------------------

Note CtrlRavenquill::new_note() {
  Note n;
  n.id = Tray_IE::new_guid_text();
  n.title = translate(L"CtrlRavenquill|Note");
  return n;
}

void CtrlRavenquill::load_notes(std::vector<Note>& notes) {
  notes.clear();
  if (!the_client || !the_client->signed_in) return;
  std::string text;
  the_client->load_notes(text);
  if (text.empty()) return;
  Core_Common::xml_node_t doc;
  if (!doc.parse(text)) return;
  for (const Core_Common::xml_node_t* child : doc.children) {
    Note n;
    child->child_text_ansi(L"id", n.id);
    child->child_text_wide(L"content", n.content);
    child->child_text_wide(L"title", n.title);
    notes.push_back(std::move(n));
  }
}

bool CtrlRavenquill::save_notes(const std::vector<Note>& given) {
  std::vector<Note> stored;
  load_notes(stored);
  const std::wstring default_title = translate(L"CtrlRavenquill|Note");
  bool changed = false;
  for (Note n : given) {
    if (!n.content.empty()) {
      const bool two = n.content.size() >= 4 && n.content.compare(n.content.size() - 4, 4, L"\r\n\r\n") == 0;
      const bool one = n.content.size() >= 2 && n.content.compare(n.content.size() - 2, 2, L"\r\n") == 0;
      if (!two) n.content += one ? L"\r\n" : L"\r\n\r\n";
    }
    auto it = std::find_if(stored.begin(), stored.end(), [&](const Note& s) { return s.id == n.id; });
    if (it == stored.end()) {
      if (n.title == default_title && n.content.empty()) continue;
      stored.push_back(n);
      changed = true;
    } else if (it->title != n.title || it->content != n.content) {
      *it = n;
      changed = true;
    }
  }
  if (!changed) return false;
  Core_Common::xml_node_t doc(L"Notes");
  for (const Note& n : stored) {
    Core_Common::xml_node_t* e = doc.add_child(L"Note");
    e->set_child_text_ansi(L"id", n.id);
    e->set_child_text_wide(L"content", n.content);
    e->set_child_text_wide(L"title", n.title);
  }
  std::string text;
  doc.to_string(text, false);
  if (!the_client->save_notes(text)) {
    log(L"the notes file could not be written in " + client::data_folder);
    return false;
  }
  return true;
}

BookmarkNode CtrlRavenquill::notes_folder_node() {
  BookmarkNode folder(Core_Bookmarks::kGuidNotes, Core_Bookmarks::TypeFolder);
  std::vector<Note> notes;
  load_notes(notes);
  for (const Note& n : notes) {
    BookmarkNode node(n.id, Core_Bookmarks::TypeNote);
    node.name = n.title;
    node.description = n.content;
    folder.children.push_back(std::move(node));
  }
  return folder;
}

void CtrlRavenquill::take_notes_from(const BookmarkNode& tree) {
  const BookmarkNode* folder = tree.find_child(Core_Bookmarks::kGuidNotes);
  if (!folder) return;
  std::vector<Note> notes;
  for (const BookmarkNode& c : folder->children) {
    if (c.type != Core_Bookmarks::TypeNote) continue;
    notes.push_back(Note{c.description, c.name, c.guid});
  }
  if (save_notes(notes))
    for (NotesRefreshObserver* o : notes_observers_) o->refresh();
}

void CtrlRavenquill::add_notes_observer(NotesRefreshObserver* observer) {
  if (std::find(notes_observers_.begin(), notes_observers_.end(), observer) == notes_observers_.end())
    notes_observers_.push_back(observer);
}

void CtrlRavenquill::remove_notes_observer(NotesRefreshObserver* observer) {
  notes_observers_.erase(std::remove(notes_observers_.begin(), notes_observers_.end(), observer), notes_observers_.end());
}

}  // namespace Tray_App
