#include "core/client/ravenquill_client.h"

#include <boost/asio/error.hpp>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/content_match.h"
#include "core/bookmarks/merge_check.h"
#include "core/bookmarks/tree_merge.h"
#include "core/client/protocol.h"
#include "core/client/status_codes.h"
#include "core/common/log.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/common/text.h"

namespace Core_RavenquillClient {

using Core_Bookmarks::BookmarkNode;

completion_fn on_update_done;
completion_fn on_sync_done;
completion_fn on_overwrite_done;
std::wstring data_folder;
RavenquillClient* the_client = nullptr;

namespace {

void call(const completion_fn& fn, const boost::system::error_code& error) {
  if (fn) fn(error);
}

// A merged tree keeps the positions its nodes had in their source trees; give every node its
// position in the merged tree, as reading the tree's text would, so comparisons see its real order.
void renumber(BookmarkNode& node) {
  for (size_t i = 0; i < node.children.size(); ++i) {
    node.children[i].index = static_cast<int>(i);
    renumber(node.children[i]);
  }
}

BookmarkNode parse_tree(const std::string& text) {
  BookmarkNode tree;
  Core_Bookmarks::from_xml_text(text, tree);
  return tree;
}

// Everything of both trees, nothing removed; where both changed a node, local wins. With fault,
// the merge is checked (merge_check.h): on a fault it says what, and local comes back unmerged.
BookmarkNode union_of(const BookmarkNode& server, BookmarkNode local, int edition, std::string* fault = nullptr) {
  if (server.empty()) return local;
  Core_Bookmarks::adopt_matching_guids(server, local);
  BookmarkNode merged;
  Core_Bookmarks::merge(server, server, local, true, merged, edition);
  if (fault) {
    *fault = Core_Bookmarks::merge_fault(server, server, local, true, merged, edition);
    if (!fault->empty()) return local;
  }
  renumber(merged);
  return merged;
}

// The transport's cause in words, with the address it was talking to.
std::string describe_transport_failure(const Core_Common::service_error_t& error, const boost::system::error_code& code) {
  std::string text = Core_SOAPClient::service_host() + ": ";
  switch (error.code) {
    case Core_Common::SERVICE_ERROR_NO_SERVLET:
      return "no service address is configured";
    case Core_Common::SERVICE_ERROR_CONNECT_FAILED:
      return text + "could not connect (" + (code ? code.message() : std::string("name not resolved")) + ")";
    case Core_Common::SERVICE_ERROR_REPLY_TOO_LARGE:
      return text + "the reply is too large";
    case Core_Common::SERVICE_ERROR_DISCONNECTED:
      if (code && code != boost::asio::error::eof)
        return text + "the connection was lost before the reply came (" + code.message() + ")";
      return text + "the service closed the connection or stayed silent before the whole reply came";
    default:
      return text + "request failed (transport code " + std::to_string(error.code) + (code ? ", " + code.message() : "") + ")";
  }
}

}  // namespace

void client_log(const std::string& text) { Core_Common::log(text, Core_Common::LOG_NORMAL, Core_Common::LOG_CORE); }

RavenquillClient::RavenquillClient()
    : merge_trees(static_cast<merge_fn>(&Core_Bookmarks::merge)) {
  register_status(StatusInvalidVersion, "INVALID_VERSION");
}

RavenquillClient::~RavenquillClient() { cancel(); }

void RavenquillClient::start() { set_servlet(Core_SOAPClient::default_service_port); }

void RavenquillClient::cancel() {
  if (request_pending()) cancel_request();
  operation = ClientOperation::None;
  has_conflict_base = false;
  conflict_base = BookmarkNode();
  Core_Common::remove_messages(&message_owner_);
}

void RavenquillClient::send_payload(const std::vector<char>& payload) {
  if (request_pending()) cancel_request();
  async_request(payload, std::string());
}

bool RavenquillClient::set_user(const std::wstring& user, const std::wstring& pass) {
  cancel();
  user_name = user;
  password = pass;
  user_service = soap_pool().servlet_address();
  signed_in = false;
  local_changed = false;
  snapshot = BookmarkSnapshot();
  submit_client_type.clear();
  client_log("Set User Name = " + Core_Common::wide_to_ansi(user_name) + " , ProfileID = " + std::to_string(0));
  return load_snapshot();
}

void RavenquillClient::update() {
  if (snapshot.version != -1 || user_name.empty()) return;
  if (operation == ClientOperation::Sync) {
    client_log("Processing Commit, Operation Canceled.");
    return;
  }
  if (operation == ClientOperation::OverWrite) {
    client_log("Processing Over Write, Operation Canceled.");
    return;
  }
  cancel();
  failure_detail.clear();
  refused_status = StatusOk;
  client_log("Start Request Update.");
  operation = ClientOperation::Update;
  send_payload(build_update_request(*this));
}

void RavenquillClient::sync(const std::string& tree_text) { sync_tree(parse_tree(tree_text)); }

void RavenquillClient::sync_tree(BookmarkNode tree, bool in_step) {
  if (user_name.empty() || !signed_in) {
    last_error = make_error_code(ErrorNotLoginned);
    return;
  }
  local_tree = std::move(tree);
  // The favourites folder keeps no order of its own: follow the server's.
  if (kind() == Core_Bookmarks::ClientIE && !in_step && !local_tree.empty() && !snapshot.tree.empty())
    Core_Bookmarks::adopt_order(snapshot.tree, local_tree);
  if (local_tree.empty()) {
    client_log("Bookmarks Invalid. Sync Failed.");
    last_error = make_error_code(ErrorInvalidBookmark);
    return;
  }
  last_error = boost::system::error_code();
  cancel();
  history_reset = HistoryReset::None;
  sync_adopted_nothing = false;
  merge_refused = false;
  failure_detail.clear();
  refused_status = StatusOk;
  client_log("Start Request Sync.");
  operation = ClientOperation::Sync;
  client_log("Start Sync Bookmarks.");
  // A tree equal to the snapshot needs no merge to tell that nothing is to be committed.
  const bool unchanged =
      !local_changed && !snapshot.tree.empty() && (in_step || Core_Bookmarks::trees_equal(snapshot.tree, local_tree, kind()));
  sync_found_unchanged = unchanged;
  const bool commit = !unchanged && (local_changed || needs_commit(snapshot));
  if (merge_refused) {
    client_log("Sync Bookmarks Failed.");
    last_error = make_error_code(ErrorInvalidBookmark);
    operation = ClientOperation::None;
    return;
  }
  if (!commit) {
    sync_sent_update = true;
    send_payload(build_update_request(*this));
  } else {
    sync_sent_update = false;
    sync_baseline = snapshot.version < 0 ? 0 : snapshot.version;
    send_payload(build_commit_request(*this, sync_baseline));
  }
}

void RavenquillClient::overwrite(const std::string& tree_text) { overwrite_tree(parse_tree(tree_text)); }

void RavenquillClient::overwrite_tree(BookmarkNode tree) {
  if (user_name.empty() || !signed_in) {
    last_error = make_error_code(ErrorNotLoginned);
    return;
  }
  local_tree = std::move(tree);
  if (local_tree.empty()) {
    client_log("Bookmarks Invalid. Commit Failed.");
    last_error = make_error_code(ErrorInvalidBookmark);
    return;
  }
  last_error = boost::system::error_code();
  cancel();
  failure_detail.clear();
  refused_status = StatusOk;
  client_log("Start Request Over Write.");
  operation = ClientOperation::OverWrite;
  client_log("Start Over Write Bookmarks.");
  send_payload(build_overwrite_request(*this));
}

bool RavenquillClient::needs_commit(const BookmarkSnapshot& record) {
  merge_refused = false;
  if (record.tree.empty()) return true;
  const BookmarkNode& base = has_conflict_base ? conflict_base : snapshot.tree;
  std::string fault;
  if (base.empty()) {
    // No common base (first sync of this account on this machine while another client already
    // stored a tree): keep everything of both sides rather than replace the server's tree.
    if (local_tree.empty()) return true;
    local_tree = union_of(record.tree, std::move(local_tree), kind(), &fault);
    if (!fault.empty()) return refuse_merge(fault);
    return !Core_Bookmarks::trees_equal(record.tree, local_tree, kind());
  }
  // The trees are read where they are: copies of three whole trees would only raise the peak.
  BookmarkNode merged;
  merge_trees(record.tree, base, local_tree, false, merged, kind());
  fault = Core_Bookmarks::merge_fault(record.tree, base, local_tree, false, merged, kind());
  if (!fault.empty()) return refuse_merge(fault);
  renumber(merged);
  local_tree = std::move(merged);
  return !Core_Bookmarks::trees_equal(record.tree, local_tree, kind());
}

bool RavenquillClient::refuse_merge(const std::string& fault) {
  merge_refused = true;
  failure_detail = "the merge with the service's bookmarks was stopped before anything was changed: " + fault;
  client_log(failure_detail);
  return false;
}

void RavenquillClient::merge_local(const std::string& tree_text) { merge_local_tree(parse_tree(tree_text)); }

void RavenquillClient::merge_local_tree(BookmarkNode local) {
  if (snapshot.tree.empty()) {
    saved_fingerprint_.clear();
    snapshot.tree = std::move(local);
    return;
  }
  if (local.empty()) return;
  BookmarkNode merged = union_of(snapshot.tree, std::move(local), kind());
  saved_fingerprint_.clear();  // the snapshot in memory is no longer the one the cache file holds
  if (!Core_Bookmarks::trees_equal(merged, snapshot.tree, kind())) local_changed = true;
  snapshot.tree = std::move(merged);
}

bool RavenquillClient::rejoin(BookmarkSnapshot record, HistoryReset why) {
  history_reset = why;
  if (why == HistoryReset::VersionWentBack)
    client_log("The service's version " + std::to_string(record.version) + " is older than this computer's " +
               std::to_string(snapshot.version) + ": combining both sides.");
  else
    client_log("The service has no record of this account: sending this computer's bookmarks.");
  local_tree = union_of(record.tree, std::move(local_tree), kind());
  if (!record.tree.empty() && Core_Bookmarks::trees_equal(record.tree, local_tree, kind())) {
    snapshot = std::move(record);
    local_changed = false;
    last_error = boost::system::error_code();
    operation = ClientOperation::None;
    return true;
  }
  // A further refusal merges against the service's tree (or, with no record, as a union).
  conflict_base = record.tree;
  has_conflict_base = true;
  sync_sent_update = false;
  sync_baseline = record.version;
  send_payload(build_commit_request(*this, record.version));
  return false;
}

bool RavenquillClient::matches_snapshot(const std::string& tree_text) const {
  if (snapshot.tree.empty()) return false;
  return matches_snapshot_tree(parse_tree(tree_text));
}

bool RavenquillClient::matches_snapshot_tree(const BookmarkNode& tree) const {
  if (snapshot.tree.empty() || tree.empty()) return false;
  return Core_Bookmarks::trees_equal(snapshot.tree, tree, kind());
}

void RavenquillClient::sign_out() {
  cancel();
  signed_in = false;
  snapshot = BookmarkSnapshot();
  local_changed = false;
  submit_client_type.clear();
  delete_snapshot();
}

bool RavenquillClient::on_soap_received(Core_Common::soap_client_received_t& received) {
  switch (operation) {
    case ClientOperation::Update: {
      last_error = boost::system::error_code();
      operation = ClientOperation::None;
      read_update_reply(std::move(received.payload), last_error, *this);
      std::string adopted;
      adopted.swap(adopted_tree_text);
      // The cache is written before the owner hears of the answer, so that what the owner then
      // writes into its store is never ahead of what this computer remembers.
      if (signed_in && !last_error) save_snapshot_logged(&adopted);
      call(on_update_done, last_error);
      break;
    }
    case ClientOperation::Sync: {
      boost::system::error_code error;
      const bool answered = read_sync_reply(std::move(received.payload), error, *this);
      // Only the write right after the adoption may take the text: the tree changes later.
      std::string adopted;
      adopted.swap(adopted_tree_text);
      if (!answered) break;  // a Commit follows
      has_conflict_base = false;
      conflict_base = BookmarkNode();
      local_tree = BookmarkNode();  // what was sent is not needed beside the answer the owner writes next
      // "Nothing new" leaves the cache as it is when it holds this snapshot already (saving it
      // again would cost a full serialisation only to find the same bytes).
      if (!error && !(sync_adopted_nothing && !saved_fingerprint_.empty() && saved_fingerprint_ == snapshot_fingerprint()))
        save_snapshot_logged(&adopted);
      if (error) last_error = error;
      call(on_sync_done, error);
      break;
    }
    case ClientOperation::OverWrite: {
      boost::system::error_code error;
      read_overwrite_reply(std::move(received.payload), error, *this);
      call(on_overwrite_done, error);
      break;
    }
    case ClientOperation::None:
      break;
  }
  return true;
}

void RavenquillClient::on_soap_error(const Core_Common::service_error_t& service_error,
                                     const boost::system::error_code& code) {
  const ClientOperation failed = operation;
  failure_detail = describe_transport_failure(service_error, code);
  client_log(failure_detail);
  if (failed == ClientOperation::None) {
    client_log("Unknow Bookmarks Action.");
    last_error = make_error_code(ErrorServerException);
    return;
  }
  operation = ClientOperation::None;
  has_conflict_base = false;
  conflict_base = BookmarkNode();
  last_error = make_error_code(ErrorUnknown);
  switch (failed) {
    case ClientOperation::Update:
      client_log("Update Bookmarks Failed.");
      call(on_update_done, last_error);
      break;
    case ClientOperation::Sync:
      client_log("Sync Bookmarks Failed.");
      call(on_sync_done, last_error);
      break;
    default:
      client_log("OverWrite Bookmarks Failed.");
      call(on_overwrite_done, last_error);
      break;
  }
}

void RavenquillClient::save_snapshot_logged(std::string* tree_text) {
  cache_write_failed = false;
  if (snapshot.tree.empty()) return;
  if (!save_snapshot(tree_text)) {
    cache_write_failed = true;
    client_log("The cache file could not be written in " + Core_Common::wide_to_utf8(data_folder));
  }
}

void install_module_ops() {
  Core_Common::InterfaceConnectorCommon::module_ops_t ops;
  ops.init = [] {
    delete the_client;
    the_client = new RavenquillClient();
  };
  ops.release = [] {
    delete the_client;
    the_client = nullptr;
  };
  ops.start = [] {
    if (the_client) the_client->start();
  };
  ops.stop = [] {
    if (the_client) the_client->cancel();
  };
  Core_Common::set_module_ops(Core_Common::MODULE_CLIENT, std::move(ops));
}

}  // namespace Core_RavenquillClient
