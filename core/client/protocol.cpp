#include "core/client/protocol.h"

#include <memory>

#include "core/bookmarks/bookmark_xml.h"
#include "core/client/envelope.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/xml_node.h"

namespace Core_RavenquillClient {

using Core_Common::xml_node_t;

namespace {

// Document "Ravenquill" / "Ravenquill" / "Request" / <operation>, with the account fields.
xml_node_t* start_request(xml_node_t& doc, const wchar_t* operation, const RavenquillClient& client) {
  doc.name = L"Ravenquill";
  xml_node_t* op = doc.add_child(L"Ravenquill")->add_child(L"Request")->add_child(operation);
  op->set_child_text_wide(L"Username", client.user_name);
  op->set_child_text_wide(L"Password", client.password);
  op->set_child_text_ansi(L"ClientVersion", "0");
  return op;
}

std::vector<char> seal(const xml_node_t& doc, const std::string& tree_text) {
  std::string xml;
  doc.to_string(xml, false);
  return seal_envelope(xml, tree_text);
}

std::string tree_text_of(const Core_Bookmarks::BookmarkNode& tree) {
  std::string text;
  Core_Bookmarks::to_xml_text(tree, text);
  return text;
}

// A reply opened down to its "Response" element; tree holds the reply's tree text.
struct opened_reply {
  xml_node_t doc;
  const xml_node_t* response = nullptr;
  std::string tree;
  int32_t status = StatusOk;
};

bool open_reply(std::vector<char>& payload, opened_reply& out) {
  // Inflated into text, so that what is left after the message is the tree's text itself.
  std::string plain;
  if (!open_payload(payload, plain)) return false;
  std::vector<char> message;
  envelope_status_t split;
  if (!split_envelope(plain, message, split)) return false;
  if (!out.doc.parse(message)) return false;
  out.response = out.doc.find_path(L"Ravenquill/Response");
  if (!out.response) return false;
  std::string result;
  out.status = out.response->attribute_ansi(L"result", result) ? status_from_name(result) : StatusOk;
  out.tree = std::move(plain);
  return true;
}

// A reply that announces a version carries that version's tree. A tree that does not read must
// never be taken for an empty account: combining the folder with "nothing" and committing it would
// replace every bookmark other computers stored. Such a reply is unreadable (error 3), like one that
// does not decrypt.
bool snapshot_from(int version, const std::string& date, const std::string& tree_text, BookmarkSnapshot& s,
                   const char* reply_name, RavenquillClient& client) {
  s.version = version;
  s.date = date;
  s.tree = Core_Bookmarks::BookmarkNode();
  if (tree_text.empty()) {
    client.failure_detail = std::string("the service's ") + reply_name + " reply announces version " +
                            std::to_string(version) + " but carries no bookmark tree";
  } else if (!Core_Bookmarks::from_xml_text(tree_text, s.tree) || s.tree.empty()) {
    client.failure_detail = std::string("the service's ") + reply_name + " reply carries a bookmark tree that does not read (" +
                            std::to_string(tree_text.size()) + " bytes)";
  } else {
    return true;
  }
  s.tree = Core_Bookmarks::BookmarkNode();
  client_log(client.failure_detail);
  return false;
}

bool open_reply_logged(std::vector<char>& payload, opened_reply& out, const char* reply_name, RavenquillClient& client) {
  if (open_reply(payload, out)) return true;
  client.failure_detail = std::string("the service's ") + reply_name + " reply could not be read";
  client_log(client.failure_detail);
  return false;
}

const boost::system::error_code kSuccess;

// A request the service refused: its status is kept for the words the user sees.
boost::system::error_code refused(RavenquillClient& client, int32_t status) {
  client.refused_status = status;
  return error_from_status(status);
}

}  // namespace

std::string client_type_text(int kind) {
  switch (kind) {
    case Core_Bookmarks::ClientIE: return "IE";
    case Core_Bookmarks::ClientFirefox: return "FIREFOX";
    default: return "";
  }
}

std::vector<char> build_update_request(const RavenquillClient& client) {
  xml_node_t doc;
  xml_node_t* op = start_request(doc, L"Update", client);
  op->set_child_text_int(L"BookmarkVersionBaseline", client.snapshot.version < 0 ? 0 : client.snapshot.version);
  return seal(doc, std::string());
}

std::vector<char> build_commit_request(const RavenquillClient& client, int baseline) {
  xml_node_t doc;
  xml_node_t* op = start_request(doc, L"Commit", client);
  op->set_child_text_ansi(L"ClientType", client_type_text(client.kind()));
  op->set_child_text_int(L"BookmarkVersionBaseline", baseline);
  return seal(doc, tree_text_of(client.local_tree));
}

std::vector<char> build_overwrite_request(const RavenquillClient& client) {
  xml_node_t doc;
  xml_node_t* op = start_request(doc, L"Commit", client);
  op->set_child_text_ansi(L"OverWrite", "true");
  op->set_child_text_ansi(L"ClientType", client_type_text(client.kind()));
  op->set_child_text_int(L"BookmarkVersionBaseline", 0);
  return seal(doc, tree_text_of(client.local_tree));
}

bool read_update_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client) {
  error = make_error_code(ErrorInvalidProtocol);
  auto failed = [&] {
    client.operation = ClientOperation::None;
    client_log("Update Bookmarks Failed.");
    return false;
  };
  opened_reply reply;
  if (!open_reply_logged(payload, reply, "Update", client)) return failed();
  if (reply.status == StatusNoRecord) {
    client.signed_in = true;
    error = error_from_status(reply.status);
    return failed();
  }
  if (reply.status != StatusOk) {
    error = refused(client, reply.status);
    return failed();
  }
  const xml_node_t* update = reply.response->child(L"Update");
  if (!update && reply.response->child(L"Commit")) {
    // An answer to another request: nothing of it may be taken for this account's state.
    client.failure_detail = "the service answered an Update with a Commit reply";
    client_log(client.failure_detail);
    return failed();
  }
  if (!update) {
    error = kSuccess;
    client.signed_in = true;
    client_log("Update Bookmarks Succeed. Local Is Last Version = 0");
    return true;
  }
  int version = 0;
  if (!update->child_text_int(L"BookmarkVersion", version)) return failed();
  std::string date, submitter;
  update->child_text_ansi(L"SubmitClientType", submitter);
  update->child_text_ansi(L"BookmarkDate", date);
  BookmarkSnapshot record;
  if (!snapshot_from(version, date, reply.tree, record, "Update", client)) return failed();
  client.snapshot = std::move(record);
  client.adopted_tree_text = std::move(reply.tree);
  client.submit_client_type = std::move(submitter);
  error = kSuccess;
  client.signed_in = true;
  client_log("Update Bookmarks Succeed. Version = " + std::to_string(version));
  return true;
}

bool read_sync_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client) {
  error = make_error_code(ErrorInvalidProtocol);
  auto failed = [&] {
    client.operation = ClientOperation::None;
    client_log("Sync Bookmarks Failed.");
    return true;
  };
  auto succeeded = [&] {
    error = kSuccess;
    client.last_error = kSuccess;
    client.operation = ClientOperation::None;
    return true;
  };
  opened_reply reply;
  if (!open_reply_logged(payload, reply, "Sync", client)) return failed();
  if (reply.status == StatusPolicy) return succeeded();
  if (reply.status == StatusNoRecord) {
    if (client.snapshot.version > 0 && client.history_reset == HistoryReset::None) {
      // This computer synced with the account before: the record is gone (wiped, or a new
      // service). Send what this computer holds rather than settle for "nothing".
      BookmarkSnapshot none;
      none.version = 0;
      error = kSuccess;
      return client.rejoin(std::move(none), HistoryReset::RecordGone);
    }
    client.snapshot = BookmarkSnapshot();
    client.snapshot.version = 0;
    client.submit_client_type.clear();
    return succeeded();
  }
  if (reply.status != StatusOk) {
    error = refused(client, reply.status);
    return failed();
  }

  if (const xml_node_t* update = reply.response->child(L"Update")) {
    int version = 0;
    if (!update->child_text_int(L"BookmarkVersion", version)) return failed();
    std::string date, submitter;
    update->child_text_ansi(L"BookmarkDate", date);
    update->child_text_ansi(L"SubmitClientType", submitter);
    // Only a history that went back needs what was read beside the service's tree: otherwise the
    // read is let go before the service's tree is built (at 100,000 bookmarks, one tree less at the peak).
    const bool went_back = version < client.snapshot.version && client.history_reset == HistoryReset::None;
    if (!went_back) client.local_tree = Core_Bookmarks::BookmarkNode();
    BookmarkSnapshot record;
    if (!snapshot_from(version, date, reply.tree, record, "Update", client)) return failed();
    if (went_back) {
      error = kSuccess;
      client.submit_client_type = std::move(submitter);
      return client.rejoin(std::move(record), HistoryReset::VersionWentBack);
    }
    client.snapshot = std::move(record);
    client.adopted_tree_text = std::move(reply.tree);
    client.submit_client_type = std::move(submitter);
    return succeeded();
  }

  const xml_node_t* commit = reply.response->child(L"Commit");
  if (!commit) {
    // An Update answered without an "Update" element: the snapshot is already the server's
    // newest version, so there is nothing to adopt.
    if (client.sync_sent_update) {
      client.sync_adopted_nothing = true;
      return succeeded();
    }
    return failed();
  }
  int version = 0;
  if (!commit->child_text_int(L"BookmarkVersionBaseline", version)) return failed();
  std::string date, submitter, result;
  commit->child_text_ansi(L"BookmarkDate", date);
  commit->child_text_ansi(L"SubmitClientType", submitter);
  const int32_t commit_status = commit->attribute_ansi(L"result", result) ? status_from_name(result) : StatusOk;

  if (commit_status == StatusOk) {
    client.local_tree = Core_Bookmarks::BookmarkNode();  // the commit was taken: the service's tree replaces it
    BookmarkSnapshot record;
    if (!snapshot_from(version, date, reply.tree, record, "Commit", client)) return failed();
    client.snapshot = std::move(record);
    client.adopted_tree_text = std::move(reply.tree);
    client.submit_client_type = submitter;
    client.local_changed = false;
    return succeeded();
  }
  if (commit_status == StatusInvalidVersion) {
    // Someone committed since our baseline: merge their version into ours and try again on top of it.
    BookmarkSnapshot record;
    if (!snapshot_from(version, date, reply.tree, record, "Commit", client)) return failed();
    error = kSuccess;
    if (version < client.snapshot.version && client.history_reset == HistoryReset::None) {
      client.submit_client_type = submitter;
      return client.rejoin(std::move(record), HistoryReset::VersionWentBack);
    }
    const bool again = client.needs_commit(record);
    if (client.merge_refused) {
      error = make_error_code(ErrorInvalidBookmark);
      return failed();
    }
    if (again) {
      // A service that refuses a commit must have moved past the baseline we sent; one that
      // answers with that same version again would keep us recommitting for ever.
      if (version == client.sync_baseline) {
        error = make_error_code(ErrorInvalidVersion);
        return failed();
      }
      // local_tree now holds this server tree: a further refusal merges against it, not against
      // the older snapshot (which would bring back what the server deleted in between).
      client.conflict_base = std::move(record.tree);
      client.has_conflict_base = true;
      client.sync_sent_update = false;
      client.sync_baseline = version;
      client.send_payload(build_commit_request(client, version));
      return false;
    }
    client.snapshot = std::move(record);
    client.submit_client_type = submitter;
    client.local_changed = false;
    return succeeded();
  }
  error = refused(client, commit_status);
  return failed();
}

bool read_overwrite_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client) {
  error = make_error_code(ErrorInvalidProtocol);
  auto failed = [&] {
    client.operation = ClientOperation::None;
    client_log("OverWrite Bookmarks Failed.");
    return false;
  };
  opened_reply reply;
  if (!open_reply_logged(payload, reply, "OverWrite", client)) return failed();
  if (reply.status != StatusOk) {
    error = refused(client, reply.status);
    return failed();
  }
  const xml_node_t* commit = reply.response->child(L"Commit");
  int version = 0;
  if (!commit || !commit->child_text_int(L"BookmarkVersionBaseline", version)) return failed();
  std::string date;
  commit->child_text_ansi(L"BookmarkDate", date);
  BookmarkSnapshot record;
  if (!snapshot_from(version, date, reply.tree, record, "OverWrite", client)) return failed();
  commit->child_text_ansi(L"SubmitClientType", client.submit_client_type);
  client.last_error = kSuccess;
  client.operation = ClientOperation::None;
  client.snapshot = std::move(record);
  error = kSuccess;
  client_log("OverWrite Bookmarks Succeed. Version = " + std::to_string(version));
  client.save_snapshot();
  return true;
}

}  // namespace Core_RavenquillClient
