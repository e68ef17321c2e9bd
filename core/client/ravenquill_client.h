#pragma once
// The sync client: the one object through which an edition talks to the bookmark service for one
// signed-in user. It keeps the last known server state (the snapshot, also kept in the cache
// file), sends Update and Commit requests through the SOAP client and reports each finished
// operation through a completion function. Everything runs on the owner's thread (the thread that
// pumps the message queue); nothing here takes a lock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/tree_compare.h"
#include "core/common/singleton.h"
#include "core/soap/soap_client.h"

namespace Core_RavenquillClient {

// Tag type of the module "Core_RavenquillClient::InterfaceRavenquillClient".
class InterfaceRavenquillClient;

// The process-wide edition flag of the tree comparison and merge (1 Firefox, 2 Internet Explorer,
// 0 none). The client itself compares, merges and names itself by its own `edition`.
using Core_Bookmarks::client_kind;

enum class ClientOperation : int { None = 0, Update = 1, Sync = 2, OverWrite = 3 };

// Why the last Sync could not build on the history this computer remembers. The service then holds
// less than the cache says it does; the Sync combined both sides (a union) instead of reading what
// is missing on one side as deletions.
enum class HistoryReset : int {
  None = 0,
  VersionWentBack = 1,  // the service answered with a version older than the cached one (restored from a backup)
  RecordGone = 2,       // the service has no record of an account this computer synced before
};

// The last server state known for the signed-in user.
struct BookmarkSnapshot {
  int version = -1;  // -1: none
  std::string date;
  Core_Bookmarks::BookmarkNode tree;
};

using completion_fn = std::function<void(const boost::system::error_code&)>;
// Installed and removed by the owner; a missing one is not called.
extern completion_fn on_update_done;
extern completion_fn on_sync_done;
extern completion_fn on_overwrite_done;

// Folder of the cache files ("ravenquill.dat", "ravenquill_notes.dat"); set by the owner.
extern std::wstring data_folder;

class RavenquillClient : public Core_Common::Singleton<RavenquillClient>,
                         public Core_SOAPClient::InterfaceSOAPClientSimpleHandler {
public:
  RavenquillClient();
  ~RavenquillClient() override;

  // Returns whether the cache of this user (and password) was loaded.
  bool set_user(const std::wstring& user, const std::wstring& pass);
  void update();
  // The text entry points parse once and call the tree ones; callers that hold a tree pass it.
  void sync(const std::string& tree_text);
  // in_step: the owner knows the tree equals the snapshot tree (nothing changed on either side
  // since a sync found them equal): no comparison is made.
  void sync_tree(Core_Bookmarks::BookmarkNode tree, bool in_step = false);
  void overwrite(const std::string& tree_text);
  void overwrite_tree(Core_Bookmarks::BookmarkNode tree);
  // A union of the snapshot tree and the text's tree: nothing of either side is removed, and items
  // of the text that equal one of the snapshot in content take its identity (content_match.h).
  void merge_local(const std::string& tree_text);
  void merge_local_tree(Core_Bookmarks::BookmarkNode tree);
  bool matches_snapshot(const std::string& tree_text) const;
  bool matches_snapshot_tree(const Core_Bookmarks::BookmarkNode& tree) const;
  // Whether local_tree holds something record does not; merges record's changes into local_tree.
  // A merge that would double or lose a node leaves local_tree as it was, sets merge_refused and
  // failure_detail (logged) and returns false: the owner must commit nothing and write nothing.
  bool needs_commit(const BookmarkSnapshot& record);
  void sign_out();
  void cancel();

  // The cache files.
  // Skips the write when the file already holds exactly this state. tree_text: the text the
  // snapshot tree was read from (stored as it is, and emptied once encoded), or null to print the
  // tree.
  bool save_snapshot(std::string* tree_text = nullptr);
  // save_snapshot for the reply handlers: a failure is logged and flagged in cache_write_failed.
  void save_snapshot_logged(std::string* tree_text = nullptr);
  bool load_snapshot();
  void delete_snapshot();
  bool save_notes(const std::string& notes);  // false when the file could not be written (logged)
  void load_notes(std::string& notes);
  void delete_notes();

  bool on_soap_received(Core_Common::soap_client_received_t& received) override;
  void on_soap_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) override;

  // Module start: the servlet from the service-host setting, port 8080 by default.
  void start();

  // Sends a built request payload, abandoning one in flight.
  void send_payload(const std::vector<char>& payload);

  // The service's answer contradicts the history this computer remembers (see HistoryReset):
  // local_tree becomes the union of local_tree and record's tree and is committed on top of
  // record's version. Returns false when a Commit was sent (the Sync goes on); true when nothing
  // needed sending and record was adopted.
  bool rejoin(BookmarkSnapshot record, HistoryReset why);

  // The edition this client syncs for (Core_Bookmarks::ClientFirefox, ClientIE): the rules of its
  // comparisons and merges and its client type on the wire. Set by the owner; -1 follows client_kind.
  int edition = -1;
  int kind() const { return edition >= 0 ? edition : Core_Bookmarks::client_kind.load(); }
  BookmarkSnapshot snapshot;
  Core_Bookmarks::BookmarkNode local_tree;
  std::wstring user_name;
  std::wstring password;
  // The servlet address ("host:port") when set_user ran: with the user name, the account's identity.
  std::string user_service;
  bool signed_in = false;
  bool local_changed = false;
  std::string submit_client_type;
  boost::system::error_code last_error;
  ClientOperation operation = ClientOperation::None;

  // Whether the request in flight for a Sync is an Update (nothing to commit) rather than a Commit.
  bool sync_sent_update = false;
  // The baseline of the Commit in flight for a Sync.
  int sync_baseline = 0;
  // While a Sync recommits after INVALID_VERSION: the server tree local_tree was last merged with,
  // the base of the next merge should the service refuse again. The snapshot itself changes only
  // when the Sync succeeds, so after a failure the next Sync merges against what the owner's
  // store was last written from.
  Core_Bookmarks::BookmarkNode conflict_base;
  bool has_conflict_base = false;

  // What the last Sync found about the remembered history; the owner reads it after on_sync_done.
  HistoryReset history_reset = HistoryReset::None;
  // load_snapshot found a cache of this user that could not be read and moved it aside
  // ("ravenquill.dat.damaged"); the next sign-in must combine both sides, not ask or replace.
  bool cache_set_aside = false;
  // Why the last request failed, for the log and the user: the transport's cause with the address,
  // or why a reply could not be read. Empty after a success.
  std::string failure_detail;
  // The status the service refused the last request with (maintenance, busy, ...); StatusOk when
  // it did not refuse one.
  int32_t refused_status = 0;
  // The last merge of a Sync failed its check (see needs_commit); the Sync ended with
  // ErrorInvalidBookmark.
  bool merge_refused = false;
  // The three-way merge a Sync runs (theirs, base, mine, union_only, out, edition). Tests put a
  // faulty one here to see its result stopped.
  using merge_fn = void (*)(const Core_Bookmarks::BookmarkNode&, const Core_Bookmarks::BookmarkNode&,
                            const Core_Bookmarks::BookmarkNode&, bool, Core_Bookmarks::BookmarkNode&, int);
  merge_fn merge_trees;
  // The last cache write failed (logged); the cache file still holds the state before it.
  bool cache_write_failed = false;
  // The running Sync's answer was "nothing new": the snapshot is the one the cache already holds.
  bool sync_adopted_nothing = false;
  // The running Sync's tree equalled the snapshot (nothing to commit from this side).
  bool sync_found_unchanged = false;
  // The text the snapshot tree was just read from, when a reply's tree became the snapshot: the
  // cache write that follows at once stores it instead of printing the same tree again. The reply
  // handler takes it (emptying it) right after reading the reply, whether it writes or not.
  std::string adopted_tree_text;

private:
  bool refuse_merge(const std::string& fault);  // false, with merge_refused and failure_detail set

  const char message_owner_ = 0;  // its address keys the client's queued messages
  std::string saved_digest_;      // digest of the cache document last written, to skip equal rewrites
  std::string saved_fingerprint_; // snapshot_fingerprint() of what the cache file holds
  std::string snapshot_fingerprint() const;  // cheap: version, date, submitter, user, node count
};

// The process-wide instance (null outside the module's create .. destroy).
extern RavenquillClient* the_client;

// Plugs the module operations into the registry: create, destroy, start (servlet), stop (cancel).
void install_module_ops();

// How many times a cache file was read and parsed in this process (for tests and benchmarks).
uint64_t cache_files_read();

// Internal log lines of the client (core log, never shown).
void client_log(const std::string& text);

}  // namespace Core_RavenquillClient
