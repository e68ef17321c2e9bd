#include "core/sync/sync_engine.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/content_match.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/tree_fingerprint.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/memory.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"

namespace Core_Sync {

using Core_Bookmarks::BookmarkNode;
namespace client = Core_RavenquillClient;

namespace {

constexpr unsigned kSyncInterval = 300;
constexpr unsigned kCheckChanged = 2;
constexpr unsigned kAfterCheck = 1;

std::wstring widen(const std::string& s) { return Core_Common::ansi_to_wide(s); }

// Each bookmark of a tree by a hash of its identity, with a hash of what the user sees of it
// (title, address, folder): only a count is taken from it, and a whole account's texts twice over
// would cost more memory and time than the sync's own work.
using Digest = std::unordered_map<uint64_t, uint64_t>;

// FNV-1a over texts, each ended by a byte no text holds.
class fnv_t {
public:
  fnv_t& add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 1099511628211ull;
    h_ = (h_ ^ 0xffu) * 1099511628211ull;
    return *this;
  }
  fnv_t& add(const std::string& s) { return add(s.data(), s.size()); }
  fnv_t& add(const std::wstring& s) { return add(s.data(), s.size() * sizeof(wchar_t)); }
  uint64_t value() const { return h_; }

private:
  uint64_t h_ = 1469598103934665603ull;
};

void add_to_digest(const BookmarkNode& folder, Digest& out) {
  for (const BookmarkNode& c : folder.children) {
    if (c.type == Core_Bookmarks::TypeBookmark) {
      const uint64_t seen = fnv_t().add(c.name).add(c.url).add(folder.guid).value();
      // A bookmark without an identity is known by what it shows.
      out.emplace(c.guid.empty() ? seen : fnv_t().add(c.guid).value(), seen);
    } else if (c.type == Core_Bookmarks::TypeFolder) {
      add_to_digest(c, out);
    }
  }
}

Digest digest_of(const BookmarkNode& tree) {
  Digest d;
  add_to_digest(tree, d);
  return d;
}

// Bookmarks added, removed, or changed in title, address or folder between two trees.
size_t differing(const Digest& before, const Digest& after) {
  size_t n = 0;
  for (const auto& [id, seen] : before) {
    const auto it = after.find(id);
    if (it == after.end() || it->second != seen) ++n;
  }
  for (const auto& entry : after)
    if (before.count(entry.first) == 0) ++n;
  return n;
}

BookmarkNode without_notes(BookmarkNode tree) {
  size_t at = 0;
  if (tree.find_child(Core_Bookmarks::kGuidNotes, &at))
    tree.children.erase(tree.children.begin() + static_cast<std::ptrdiff_t>(at));
  return tree;
}

}  // namespace

SyncEngine::SyncEngine(client::RavenquillClient* client, BookmarkSource& source, EngineHost& host,
                       const std::wstring& data_folder, int edition)
    : client_(client), source_(source), host_(host), marker_(data_folder), last_read_file_(data_folder) {
  client::data_folder = data_folder;
  // The process-wide flag too, for what still reads it (the comparisons' default arguments).
  client::client_kind = edition;
  if (client_) client_->edition = edition;
  // After each answer the trees and texts of that exchange are gone: their pages go back.
  client::on_update_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "SyncEngine::on_sign_in_result", [this, e] {
      on_sign_in_result(e);
      Core_Common::return_free_memory();
    });
  };
  client::on_sync_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "SyncEngine::on_sync_result", [this, e] {
      on_sync_result(e);
      // One that found nothing new on either side made only the copy it sent: the next reuses it.
      if (!(read_unchanged_ && client_->sync_adopted_nothing)) Core_Common::return_free_memory();
    });
  };
  client::on_overwrite_done = [this](const boost::system::error_code& e) {
    Core_Common::post_message(&owner_, "SyncEngine::on_overwrite_result", [this, e] {
      on_overwrite_result(e);
      Core_Common::return_free_memory();
    });
  };
}

SyncEngine::~SyncEngine() {
  client::on_update_done = nullptr;
  client::on_sync_done = nullptr;
  client::on_overwrite_done = nullptr;
  notes_observers_.clear();
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
}

// ---- state -----------------------------------------------------------------------------------

bool SyncEngine::signed_in() const { return client_ && client_->signed_in; }

const BookmarkNode& SyncEngine::known_tree() const {
  static const BookmarkNode none;
  return client_ ? client_->snapshot.tree : none;
}

void SyncEngine::set_state(SyncState s, const std::wstring& detail) {
  if (s == state_ && detail.empty()) return;
  state_ = s;
  host_.publish(s, signed_in(), detail);
  if (s == NotSignedIn || s == WaitingForSync || s == IncorrectPassword || s == ClientOutOfDate ||
      s == WaitingForConfirmation) {
    next_sync_clock_.reset();
    next_sync_delay_ = 0;
  }
}

void SyncEngine::halt(SyncState s, const std::wstring& detail) {
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
  source_.pause_watching();
  set_state(s, detail);
}

void SyncEngine::error_notice(SyncState s) {
  if (!notice_) return;
  std::wstring text = host_.state_text(s);
  if (!last_failure_.empty()) text += L"\n" + last_failure_;
  notice_->show_error(host_.notice_title(), text);
}

int64_t SyncEngine::seconds_to_next_sync() const {
  if (!sync_timer_) return 0;
  const int64_t left = next_sync_delay_ - next_sync_clock_.elapsed_seconds();
  return left > 0 ? left : 0;
}

std::wstring SyncEngine::failure_words() const {
  if (!client_->failure_detail.empty()) return widen(client_->failure_detail);
  // The service said why it refused: name it, not only "Server Error".
  switch (client_->refused_status) {
    case client::StatusMaintenance: return tr(L"CtrlSyncState|The service is down for maintenance. Please try again later.");
    case client::StatusBusy: return tr(L"CtrlSyncState|The service is busy. Please try again later.");
    default: return std::wstring();
  }
}

void SyncEngine::log_failure(const std::wstring& prefix, const boost::system::error_code& e) {
  std::wstring line = prefix + widen(e.message());
  if (!last_failure_.empty()) line += L" (" + last_failure_ + L")";
  log(line);
}

// ---- operations ------------------------------------------------------------------------------

void SyncEngine::start(const std::wstring& user, const std::wstring& password) {
  in_step_ = false;
  user_initiated_ = false;
  awaiting_answer_ = false;
  base_valid_ = false;
  changed_bookmarks_ = -1;
  set_state(NotSignedIn);
  if (!client_ || user.empty()) return;
  client_->set_user(user, password);
  start_syncing(false);
}

void SyncEngine::sign_in_now(bool has_account, const std::wstring& user, const std::wstring& password) {
  in_step_ = false;
  Core_Common::remove_messages(&owner_);
  Core_Common::kill_timer(sync_timer_);
  if (!client_ || !has_account) return;
  client_->cancel();
  // Another service is another account, even under the same name.
  if (user != client_->user_name || password != client_->password ||
      client_->soap_pool().servlet_address() != client_->user_service) {
    client_->set_user(user, password);
    notes_loaded_ = false;
    awaiting_answer_ = false;
    base_valid_ = false;
    changed_bookmarks_ = -1;
  }
  start_syncing(true);
}

void SyncEngine::sign_out() {
  in_step_ = false;
  if (client_) client_->sign_out();
  notes_loaded_ = false;
  last_read_valid_ = false;
  last_read_ = BookmarkNode();
  last_read_file_.remove();  // the bookmarks as read are the account's data too
  last_read_kept_ = false;
  awaiting_answer_ = false;
  base_valid_ = false;
  changed_bookmarks_ = -1;
  halt(NotSignedIn);
}

void SyncEngine::allow_deletions() {
  if (state_ != WaitingForConfirmation || !signed_in()) return;
  log(L"deletions confirmed by the user.");
  allow_deletions_ = true;
  awaiting_answer_ = false;
  Core_Common::kill_timer(sync_timer_);
  user_initiated_ = true;
  if (held_overwrite_)
    resolve_conflict(UseLocalReplaceServer);
  else
    schedule_sync(0, true);
}

void SyncEngine::restore_deletions() {
  if (state_ != WaitingForConfirmation || !signed_in()) return;
  log(L"the account's bookmarks are put back, as the user chose.");
  allow_deletions_ = false;
  held_overwrite_ = false;
  awaiting_answer_ = false;
  Core_Common::kill_timer(sync_timer_);
  user_initiated_ = true;
  resolve_conflict(MergeLocalToServer);
}

void SyncEngine::bookmarks_changed() {
  if (signed_in()) check_soon("check changed");
}

void SyncEngine::notes_changed() {
  in_step_ = false;
  if (signed_in()) check_soon("note changed");
}

void SyncEngine::check_soon(const char* name) {
  if (state_ == WaitingForConfirmation) {
    // Still waiting for the user: the same question stays up unless the change answered it (the
    // bookmarks are back).
    Core_Common::set_timer(sync_timer_, kCheckChanged + kAfterCheck, false, name, [this] { recheck_held(); });
    next_sync_clock_.reset();
    next_sync_delay_ = kCheckChanged + kAfterCheck;
    return;
  }
  Core_Common::kill_timer(sync_timer_);
  set_check_timer(name);
  set_state(WaitingForSync);
}

void SyncEngine::recheck_held() {
  if (state_ != WaitingForConfirmation || !signed_in()) return;
  user_initiated_ = false;
  if (held_overwrite_)
    resolve_conflict(UseLocalReplaceServer);
  else
    sync_now();
}

void SyncEngine::start_syncing(bool user_initiated) {
  if (client_->signed_in) {
    source_.resume_watching();
    schedule_sync(0, user_initiated);
    return;
  }
  user_initiated_ = user_initiated;
  notes_loaded_ = false;
  source_.pause_watching();
  last_failure_.clear();
  client_->update();
  if (progress_) progress_->phase(tr(L"CtrlSyncState|Sending"));
  set_state(Syncing);
}

void SyncEngine::schedule_sync(unsigned seconds, bool user_initiated) {
  if (!signed_in()) return;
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

void SyncEngine::set_check_timer(const char* name) {
  Core_Common::set_timer(sync_timer_, kCheckChanged, false, name, [this] { schedule_sync(kAfterCheck, false); });
  next_sync_clock_.reset();
  next_sync_delay_ = kCheckChanged + kAfterCheck;
}

bool SyncEngine::read_local(BookmarkNode& tree, bool* guard_tripped) {
  if (progress_) progress_->phase(tr(L"CtrlSyncState|Reading favourites"));
  read_unchanged_ = false;
  tree = BookmarkNode();
  if (!last_read_valid_) resume_last_read();
  std::wstring failure;
  BookmarkSource::ReadResult got;
  const bool read = last_read_valid_ ? source_.read_since(client_->snapshot.tree, last_read_, tree, failure, got)
                                     : source_.read(client_->snapshot.tree, tree, failure);
  if (!read) {
    last_read_valid_ = false;  // the source may have taken nodes out of it
    last_read_kept_ = false;
    in_step_ = false;
    last_failure_ = failure;
    return false;
  }
  if (got.same) {
    tree = last_read_;
    read_unchanged_ = true;
  } else {
    in_step_ = false;  // what was known in step was the read this one replaces
    // As the service will know it (what the wire form carries); a tree the form refuses becomes
    // empty, and a sync refuses it. Nodes the source took from the last read are normalized already.
    if (got.partial) {
      Core_Bookmarks::normalize_as_read(tree, [&got](const BookmarkNode& n) { return got.fresh.count(n.guid) == 0; });
    } else {
      Core_Bookmarks::normalize_as_read(tree);
    }
    last_read_ = tree;
    last_read_valid_ = !tree.empty();
    last_read_kept_ = false;
  }
  // The guard looks at the tree as read, before the notes join it. Bookmarks known to equal the
  // account's delete nothing.
  if (guard_tripped) *guard_tripped = !read_in_step() && deletions_need_confirmation(client_->snapshot.tree, tree);
  if (!tree.empty()) {
    BookmarkNode notes = notes_folder_node();
    Core_Bookmarks::normalize_as_read(notes);
    notes.index = static_cast<int>(tree.children.size());
    tree.children.push_back(std::move(notes));
  }
  return true;
}

void SyncEngine::sync_now() {
  if (!signed_in()) return;
  // A sync on its way is not cut off by a timer's (it may carry deletions the user allowed): this
  // one comes a moment after it.
  if (client_->operation != client::ClientOperation::None) {
    set_check_timer("check changed");
    return;
  }
  last_failure_.clear();
  if (!base_valid_) {
    base_digest_ = digest_of(client_->snapshot.tree);
    base_is_snapshot_ = true;
    base_valid_ = true;
  }
  BookmarkNode tree;
  bool guard_tripped = false;
  if (!read_local(tree, &guard_tripped)) {
    // Nothing is sent from bookmarks that could not be read: they are not the user's bookmarks.
    log(L"sync failed. error = " + last_failure_);
    set_state(BookmarkReadingFailed, last_failure_);
    if (user_initiated_) error_notice(BookmarkReadingFailed);
    schedule_sync(kSyncInterval, false);
    return;
  }
  std::wstring detail;
  if (out_of_step()) {
    // The bookmarks may lack what the account holds because our own write did not finish: combine
    // instead of reading what is missing as deletions.
    log(L"the favourites folder was not written completely; this sync keeps everything of both sides.");
    detail = tr(L"CtrlSyncState|The favourites folder was not written completely; missing items will not be deleted.");
    base_is_snapshot_ = false;
    client_->merge_local_tree(std::move(tree));
    tree = client_->snapshot.tree;
  } else if (!allow_deletions_ && guard_tripped) {
    held_overwrite_ = false;
    hold_for_confirmation();
    return;
  }
  allow_deletions_ = false;
  awaiting_answer_ = false;
  // What a failed write falls back on: the read (kept as last_read_) with the notes as sent.
  const BookmarkNode* sent_notes = tree.find_child(Core_Bookmarks::kGuidNotes);
  sent_notes_ = sent_notes ? *sent_notes : BookmarkNode();
  sent_version_ = client_->snapshot.version;
  sent_date_ = client_->snapshot.date;
  const bool in_step = read_in_step();
  in_step_ = false;
  if (in_step) ++syncs_in_step_;
  client_->sync_tree(std::move(tree), in_step);
  if (client_->operation != client::ClientOperation::Sync) {
    // Refused at once (not signed in, a tree that does not read).
    on_sync_result(client_->last_error);
    return;
  }
  if (progress_) progress_->phase(tr(L"CtrlSyncState|Sending"));
  set_state(Syncing, detail);
}

bool SyncEngine::deletions_need_confirmation(const BookmarkNode& account, const BookmarkNode& tree) {
  const DeletionVerdict v = judge_deletions(account, tree, host_.deletion_guard());
  held_deletions_ = v.removed;
  held_total_ = v.total;
  return v.hold || (awaiting_answer_ && v.removed > 0);
}

void SyncEngine::hold_for_confirmation() {
  std::wstring text = tr(L"CtrlSyncState|This sync would delete ${COUNT} of ${TOTAL} bookmarks. Nothing was changed; confirm to go on.");
  text = Core_Common::replace_marker(text, L"${COUNT}", std::to_wstring(held_deletions_));
  text = Core_Common::replace_marker(text, L"${TOTAL}", std::to_wstring(held_total_));
  log(L"sync held: it would delete " + std::to_wstring(held_deletions_) + L" of " + std::to_wstring(held_total_) +
      L" bookmarks; waiting for the user's confirmation.");
  const bool asked_already = state_ == WaitingForConfirmation;
  awaiting_answer_ = true;
  set_state(WaitingForConfirmation, text);
  // Looked at again every interval: bookmarks copied back while the change monitor did not see
  // it (a folder put back whole) let the sync go on by itself. Nothing the account holds is
  // deleted until the user answers.
  Core_Common::set_timer(sync_timer_, kSyncInterval, false, "held sync", [this] { recheck_held(); });
  next_sync_clock_.reset();
  next_sync_delay_ = kSyncInterval;
  if (progress_) progress_->phase(std::wstring());
  // Also when the timer started the sync; once per question.
  if (notice_ && !asked_already) notice_->show_held(host_.notice_title(), text);
}

void SyncEngine::count_changes(bool nothing_new) {
  // The service had nothing new for a snapshot the count was last taken from: nothing changed.
  if (nothing_new && base_valid_ && base_is_snapshot_) {
    changed_bookmarks_ = 0;
    return;
  }
  Digest now = digest_of(client_->snapshot.tree);
  changed_bookmarks_ = static_cast<int64_t>(differing(base_valid_ ? base_digest_ : Digest(), now));
  base_digest_ = std::move(now);
  base_valid_ = true;
  base_is_snapshot_ = true;
}

// ---- results ---------------------------------------------------------------------------------

void SyncEngine::on_sign_in_result(boost::system::error_code e) {
  in_step_ = false;
  if (progress_) progress_->phase(std::wstring());
  last_failure_ = failure_words();
  // What the account held at the sign-in: the first sync's changes are counted against it.
  base_digest_ = digest_of(client_->snapshot.tree);
    base_is_snapshot_ = true;
  base_valid_ = true;
  if (!e) {
    log(L"sign in OK. username = " + client_->user_name);
    BookmarkNode tree;
    if (!read_local(tree)) {
      log(L"sign in failed. error = " + last_failure_);
      halt(BookmarkReadingFailed, last_failure_);
      if (user_initiated_) error_notice(BookmarkReadingFailed);
      return;
    }
    if (client_->matches_snapshot_tree(tree)) {
      set_state(SyncOk);
      schedule_sync(kSyncInterval, false);
      source_.resume_watching();
      return;
    }
    take_notes_from(client_->snapshot.tree);
    // Notes are no question for the user: the account's were just taken over beside this
    // computer's own, so only the bookmarks decide whether to ask.
    BookmarkNode local = without_notes(std::move(tree));
    Core_Bookmarks::adopt_matching_guids(client_->snapshot.tree, local);
    if (Core_Bookmarks::trees_equal(without_notes(client_->snapshot.tree), local)) {
      // The bookmarks are the account's, only not yet under the account's identities (a computer
      // set up with the same favourites): nothing to ask; the union takes them on.
      log(L"the favourites folder holds the account's bookmarks.");
      resolve_conflict(MergeLocalToServer);
      return;
    }
    if (client_->cache_set_aside) {
      // This computer synced before; its damaged cache is no reason to ask again or to drop anything.
      log(L"the cache file could not be read and was set aside; both sides are combined.");
      resolve_conflict(MergeLocalToServer);
      return;
    }
    log(L"need choose merge mode.");
    const int mode = question_ ? question_->ask_merge_mode(tr(L"DialogConflictReminder|Bookmarks Merge"))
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
      source_.resume_watching();
      schedule_sync(0, user_initiated_);
      break;
    default:
      halt(NotSignedIn);
      break;
  }
}

void SyncEngine::resolve_conflict(int mode) {
  in_step_ = false;
  switch (mode) {
    case MergeLocalToServer: {
      BookmarkNode tree;
      if (!read_local(tree)) {
        halt(BookmarkReadingFailed, last_failure_);
        return;
      }
      base_is_snapshot_ = false;
    client_->merge_local_tree(std::move(tree));
      if (!client_->snapshot.tree.empty() && !write_back(client_->snapshot.tree)) {
        halt(BookmarkWritingFailed, last_failure_);
        return;
      }
      log(L"merge mode: merge local to server");
      // What only this computer had goes up now: "in step" is shown once the account holds it.
      source_.resume_watching();
      schedule_sync(0, user_initiated_);
      break;
    }
    case UseServerReplaceLocal: {
      BookmarkNode tree;
      // The write is based on a fresh read, so only what that read saw is replaced.
      if (!read_local(tree)) {
        halt(BookmarkReadingFailed, last_failure_);
        return;
      }
      if (!client_->snapshot.tree.empty() && !write_back(client_->snapshot.tree)) {
        halt(BookmarkWritingFailed, last_failure_);
        return;
      }
      log(L"merge mode: use server replace local");
      set_state(SyncOk);
      source_.resume_watching();
      schedule_sync(kSyncInterval, false);
      break;
    }
    case UseLocalReplaceServer: {
      BookmarkNode tree;
      bool guard_tripped = false;
      if (!read_local(tree, &guard_tripped)) {
        halt(BookmarkReadingFailed, last_failure_);
        return;
      }
      if (!allow_deletions_ && guard_tripped) {
        // Replacing the account by these bookmarks would delete many on every computer.
        held_overwrite_ = true;
        hold_for_confirmation();
        return;
      }
      allow_deletions_ = false;
      held_overwrite_ = false;
      awaiting_answer_ = false;
      if (!base_valid_) {
        base_digest_ = digest_of(client_->snapshot.tree);
    base_is_snapshot_ = true;
        base_valid_ = true;
      }
      client_->overwrite_tree(std::move(tree));
      set_state(Syncing);
      log(L"merge mode: use local replace server");
      break;
    }
    default:
      client_->sign_out();
      notes_loaded_ = false;
      halt(NotSignedIn);
      break;
  }
}

void SyncEngine::on_sync_result(boost::system::error_code e) {
  in_step_ = false;
  ++answers_handled_;
  if (progress_) progress_->phase(std::wstring());
  if (e) {
    last_failure_ = failure_words();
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

  // A new snapshot, whether or not its write succeeds below, is no longer what the count was taken from.
  if (!client_->sync_adopted_nothing) base_is_snapshot_ = false;
  std::wstring detail;
  switch (client_->history_reset) {
    case client::HistoryReset::VersionWentBack:
      log(L"the service holds an older version than this computer; both sides were combined.");
      detail = tr(L"CtrlSyncState|The service holds an older copy than this computer; both were combined.");
      break;
    case client::HistoryReset::RecordGone:
      log(L"the service had no record of this account; this computer's bookmarks were sent again.");
      detail = tr(L"CtrlSyncState|The service has no record of this account; this computer's bookmarks were sent again.");
      break;
    default:
      break;
  }
  if (client_->cache_write_failed)
    log(L"the cache file could not be written in " + client::data_folder + L"; the next sync starts from the previous one.");

  // The answer is written back even when it equals what was sent: a favourite the user created
  // has no stored identity until it is written, and would otherwise come back under a new one at
  // every read (read as deleted and added again). The source leaves unchanged items untouched.
  // Only when the bookmarks are as the previous sync left them, that sync's write complete, and
  // the service had nothing new, is there nothing to write.
  const BookmarkNode& tree = client_->snapshot.tree;
  const bool nothing_to_write = read_unchanged_ && client_->sync_adopted_nothing && !out_of_step();
  bool written = true;
  if (!tree.empty() && !nothing_to_write) {
    take_notes_from(tree);
    written = write_back(tree);
  }
  if (written) {
    // What this sync read is what the account holds, and the account kept it: until either side
    // changes, the next sync needs neither a comparison nor the guard.
    in_step_ = client_->sync_found_unchanged && client_->sync_adopted_nothing && !out_of_step();
    log(L"sync OK.");
    count_changes(client_->sync_adopted_nothing);
    set_state(SyncOk, detail);
  } else {
    log(L"sync failed. error = write bookmarks failed. (" + last_failure_ + L")");
    rebase_on_sent_tree();
    halt(BookmarkWritingFailed, last_failure_);
    source_.resume_watching();  // the user's own changes still count; the next sync combines
  }
  sent_notes_ = BookmarkNode();
  schedule_sync(kSyncInterval, false);
}

void SyncEngine::on_overwrite_result(boost::system::error_code e) {
  in_step_ = false;
  ++answers_handled_;
  if (progress_) progress_->phase(std::wstring());
  if (e) {
    last_failure_ = failure_words();
    log_failure(L"overwrite server failed. error = ", e);
    client_->sign_out();
    notes_loaded_ = false;
    halt(ServerError, last_failure_);
    if (user_initiated_) error_notice(ServerError);
    return;
  }
  count_changes(false);
  set_state(SyncOk);
  schedule_sync(kSyncInterval, false);
  source_.resume_watching();
  log(L"overwrite server OK.");
}

// ---- the bookmarks ---------------------------------------------------------------------------

bool SyncEngine::write_back(const BookmarkNode& tree) {
  if (progress_) progress_->phase(tr(L"CtrlSyncState|Writing favourites"));
  mark_out_of_step(true);
  source_.pause_watching();
  const SourceWrite result = last_read_valid_ ? source_.write_since(tree, last_read_) : source_.write(tree);
  if (state_ != IncorrectPassword && state_ != ClientOutOfDate) source_.resume_watching();
  if (progress_) progress_->phase(std::wstring());
  if (!result.complete) {
    last_failure_ = result.failure;
    return false;
  }
  mark_out_of_step(false);
  if (result.kept_user_changes != 0) {
    // Saved by the user while the sync ran: left as they are, sent by the next sync.
    log(L"favourites changed during the sync were kept: " + std::to_wstring(result.kept_user_changes));
    set_check_timer("check changed");
  }
  return true;
}

// The bookmarks still hold what the sync read, except for the part of the answer that was written.
// Taking the sync's own read (at the version it started from) as the cache's base makes the next
// sync see the answer's missing items as the service's additions, its stale values as the service's
// changes and its leftovers as the service's deletions, instead of reading the differences as the
// user's edits and deletions. A refused baseline brings the service's tree back.
void SyncEngine::rebase_on_sent_tree() {
  in_step_ = false;
  if (!last_read_valid_ || sent_version_ < 0) return;
  BookmarkNode base = last_read_;
  if (sent_notes_.guid == Core_Bookmarks::kGuidNotes) {
    sent_notes_.index = static_cast<int>(base.children.size());
    base.children.push_back(std::move(sent_notes_));
  }
  sent_notes_ = BookmarkNode();
  client_->snapshot.version = sent_version_;
  client_->snapshot.date = sent_date_;
  base_is_snapshot_ = false;
  client_->snapshot.tree = std::move(base);
  client_->local_changed = false;
  if (client_->save_snapshot()) {
    mark_out_of_step(false);  // the base now says what the bookmarks hold
  } else {
    log(L"the cache file could not be written in " + client::data_folder + L"; the next sync combines both sides.");
  }
}

// The account's tree as a read of the bookmarks gives it when they hold exactly that tree, given
// only when its fingerprint is this one. A tree read from the cache's text is as a read gives it
// already; only one made otherwise needs normalizing first.
bool SyncEngine::account_as_read(const std::string& fingerprint, BookmarkNode& tree) const {
  tree = without_notes(client_->snapshot.tree);
  if (Core_Bookmarks::tree_fingerprint(tree) == fingerprint) return true;
  Core_Bookmarks::normalize_as_read(tree);
  return !tree.empty() && Core_Bookmarks::tree_fingerprint(tree) == fingerprint;
}

void SyncEngine::keep_last_read() {
  if (!last_read_valid_ || last_read_kept_ || !signed_in()) return;
  // Kept only while the read equals the account's tree: the next run rebuilds it from the cache.
  const std::string fingerprint = Core_Bookmarks::tree_fingerprint(last_read_);
  BookmarkNode account;
  std::string bytes;
  if (fingerprint.empty() || !account_as_read(fingerprint, account) || !source_.save_read(bytes)) {
    last_read_file_.remove();
    return;
  }
  if (last_read_file_.save(fingerprint, bytes))
    last_read_kept_ = true;
  else
    log(L"the file " + last_read_file_.path() + L" could not be written; the next start reads every bookmark");
}

void SyncEngine::resume_last_read() {
  std::string fingerprint, bytes;
  if (!last_read_file_.load(fingerprint, bytes)) return;
  BookmarkNode known;
  // Of another tree (the account changed since, another account): the read is made afresh.
  if (!account_as_read(fingerprint, known) || !source_.resume_read(bytes)) return;
  last_read_ = std::move(known);
  last_read_valid_ = true;
  last_read_kept_ = true;
  log(L"the bookmarks as the last run read them are known: only what changed since is read.");
}

bool SyncEngine::out_of_step() const { return marker_.present(); }

void SyncEngine::mark_out_of_step(bool on) {
  if (!marker_.set(on)) log(L"the marker file " + marker_.path() + L" could not be written");
}

// ---- notes -----------------------------------------------------------------------------------

void SyncEngine::load_notes(std::vector<Note>& notes) {
  notes.clear();
  if (!signed_in()) return;
  if (notes_loaded_) {
    notes = notes_;
    return;
  }
  std::string text;
  client_->load_notes(text);
  Core_Common::xml_node_t doc;
  if (!text.empty() && doc.parse(text)) {
    for (const Core_Common::xml_node_t* child : doc.children) {
      Note n;
      child->child_text_ansi(L"id", n.id);
      child->child_text_wide(L"content", n.content);
      child->child_text_wide(L"title", n.title);
      notes.push_back(std::move(n));
    }
  }
  notes_ = notes;
  notes_loaded_ = true;
}

bool SyncEngine::save_notes(const std::vector<Note>& given) {
  in_step_ = false;  // the notes travel in the tree
  std::vector<Note> stored;
  load_notes(stored);
  const std::wstring default_title = tr(L"CtrlRavenquill|Note");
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
  // The file decides: a note that could not be stored is read back as it was.
  notes_loaded_ = false;
  if (!client_ || !client_->save_notes(text)) {
    log(L"the notes file could not be written in " + client::data_folder);
    return false;
  }
  notes_ = std::move(stored);
  notes_loaded_ = true;
  return true;
}

BookmarkNode SyncEngine::notes_folder_node() {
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

void SyncEngine::take_notes_from(const BookmarkNode& tree) {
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

void SyncEngine::add_notes_observer(NotesRefreshObserver* observer) {
  if (std::find(notes_observers_.begin(), notes_observers_.end(), observer) == notes_observers_.end())
    notes_observers_.push_back(observer);
}

void SyncEngine::remove_notes_observer(NotesRefreshObserver* observer) {
  notes_observers_.erase(std::remove(notes_observers_.begin(), notes_observers_.end(), observer), notes_observers_.end());
}

}  // namespace Core_Sync
