/*
 * Turns an encrypted, gzipped request payload into a service_request_t, and a service_reply_t back
 * into a payload, with the same layers each way: protocol-key encryption outermost, gzip inside
 * it, then an envelope holding the message XML beside the tree text. Reading stops at the first
 * layer that fails, reports it as a read_failure and leaves out untouched. Building cannot fail.
 * request_kind_name gives the element name each request_kind is read from.
 */
#include "service/messages.h"

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/xml_node.h"
#include "core/wire_format/envelope.h"

namespace RavenquillService {

read_failure read_request_payload(std::vector<char> payload, size_t max_plain, service_request_t& out) {
  // payload is taken by value so it can be decrypted in place, and a bad payload is rejected
  // before any inflation work.
  if (!Core_Common::decrypt_bytes(Core_Common::key_settings().protocol_key, payload)) return read_failure::undecryptable;
  std::vector<char> envelope;
  bool too_large = false;
  // gunzip_bounded stops at max_plain bytes of output and sets too_large, so a small compressed
  // payload cannot expand without limit; any other inflate error counts as ungzippable.
  if (!Core_Common::gunzip_bounded(payload.data(), payload.size(), max_plain, envelope, too_large))
    return too_large ? read_failure::too_large : read_failure::ungzippable;
  std::vector<char> message;
  Core_RavenquillClient::envelope_status_t status;
  if (!Core_RavenquillClient::split_envelope(envelope, message, status)) return read_failure::bad_envelope;

  Core_Common::xml_node_t doc;
  if (!doc.parse(message)) return read_failure::bad_xml;
  // Only the first child of Ravenquill/Request is taken as the operation and any later siblings
  // are ignored; an empty Request is treated like an unknown operation name.
  const Core_Common::xml_node_t* request = doc.find_path(L"Ravenquill/Request");
  if (!request || request->children.empty()) return read_failure::no_operation;
  const Core_Common::xml_node_t* op = request->children.front();

  service_request_t r;
  if (op->name == L"Update") {
    r.kind = request_kind::update;
  } else if (op->name == L"Commit") {
    const Core_Common::xml_node_t* overwrite = op->child(L"OverWrite");
    // A Commit whose OverWrite child reads true becomes overwrite; a missing OverWrite, or one
    // reading false, stays a plain commit.
    r.kind = overwrite && overwrite->text_bool() ? request_kind::overwrite : request_kind::commit;
  } else {
    return read_failure::no_operation;
  }
  // Names and passwords are compared as the UTF-8 bytes the client sent.
  if (const auto* n = op->child(L"Username")) r.username = n->text_utf8();
  if (const auto* n = op->child(L"Password")) r.password = n->text_utf8();
  // A missing field keeps the service_request_t default: an empty string or zero.
  if (const auto* n = op->child(L"ClientVersion")) r.client_version = Core_Common::parse_number_rule(n->text_utf8());
  if (const auto* n = op->child(L"ClientType")) r.client_type = n->text_utf8();
  if (const auto* n = op->child(L"BookmarkVersionBaseline")) r.baseline = Core_Common::parse_number_rule(n->text_utf8());
  // tree_text takes the envelope buffer as it stands after split_envelope. out is assigned only
  // here, so on every failure path above the caller's request keeps its old contents.
  r.tree_text.assign(envelope.begin(), envelope.end());
  out = std::move(r);
  return read_failure::none;
}

std::vector<char> build_reply_payload(const service_reply_t& reply) {
  Core_Common::xml_node_t doc(L"Ravenquill");
  Core_Common::xml_node_t* response = doc.add_child(L"Ravenquill")->add_child(L"Response");
  response->attributes.emplace_back("result", reply.status);
  response->attributes.emplace_back("result_message", reply.status_message);
  // Only an Update or Commit element carries the tree (not copied: a whole account's text).
  static const std::string kNoTree;
  // tree points at the empty static string unless an Update or Commit element is added below, so a
  // reply with element none seals empty tree text.
  const std::string* tree = &kNoTree;
  if (reply.element == reply_element::update) {
    Core_Common::xml_node_t* update = response->add_child(L"Update");
    update->set_child_text_int(L"BookmarkVersion", reply.version);
    update->add_child(L"BookmarkDate")->set_text_utf8(reply.date);
    update->add_child(L"SubmitClientType")->set_text_utf8(reply.submit_client_type);
    tree = &reply.tree_text;
  } else if (reply.element == reply_element::commit) {
    Core_Common::xml_node_t* commit = response->add_child(L"Commit");
    commit->attributes.emplace_back("result", reply.commit_result);
    // The Commit element carries its own result beside the Response status, e.g. Response result
    // OK with Commit result INVALID_VERSION; its message is always empty.
    commit->attributes.emplace_back("result_message", "");
    // The same reply.version field appears as BookmarkVersionBaseline under Commit but as
    // BookmarkVersion under Update.
    commit->set_child_text_int(L"BookmarkVersionBaseline", reply.version);
    commit->add_child(L"BookmarkDate")->set_text_utf8(reply.date);
    commit->add_child(L"SubmitClientType")->set_text_utf8(reply.submit_client_type);
    tree = &reply.tree_text;
  }
  std::string xml;
  doc.to_string(xml, false);
  return Core_RavenquillClient::seal_envelope(xml, *tree);
}

const char* request_kind_name(request_kind kind) {
  switch (kind) {
    case request_kind::update: return "Update";
    case request_kind::commit: return "Commit";
    case request_kind::overwrite: return "OverWrite";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "-";
}

}  // namespace RavenquillService
