/*
 * Builds request payloads and frames by hand from the XML wrapper and the client's own envelope
 * and sealing calls, reads reply payloads back into plain fields, and talks to a loopback port
 * over Boost.Asio. make_request seals an envelope holding the request XML and the tree, make_frame
 * wraps that payload for the wire, round_trip sends a frame and returns its reply's payload, and
 * read_reply opens that payload. tree_text supplies the fixed root and menu folders that make_tree
 * and make_large_tree fill with bookmarks. tcp_exchange differs from round_trip in collecting raw
 * bytes until the peer closes or time runs out, not one reply frame.
 */
#include "tests/support/wire_requests.h"

#include <boost/asio.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "core/common/xml_node.h"
#include "core/wire_format/big_endian.h"
#include "core/wire_format/envelope.h"
#include "core/wire_format/frame.h"

namespace rq_test {

std::vector<char> make_request(const request_fields& f) {
  Core_Common::xml_node_t doc(L"Ravenquill");
  // Any op other than exactly "Update" gives a Commit element, so a misspelt op is sent as a
  // Commit.
  Core_Common::xml_node_t* op = doc.add_child(L"Ravenquill")->add_child(L"Request")->add_child(
      f.op == "Update" ? L"Update" : L"Commit");
  op->add_child(L"Username")->set_text_utf8(f.username);
  op->add_child(L"Password")->set_text_utf8(f.password);
  op->add_child(L"ClientVersion")->set_text_utf8(f.client_version);
  // Only a Commit carries OverWrite and ClientType, and OverWrite is written only when set, never
  // as "false".
  if (f.op != "Update") {
    if (f.overwrite) op->add_child(L"OverWrite")->set_text_utf8("true");
    op->add_child(L"ClientType")->set_text_utf8(f.client_type);
  }
  op->add_child(L"BookmarkVersionBaseline")->set_text_int(f.baseline);
  std::string xml;
  doc.to_string(xml, false);
  // The tree travels in the envelope beside the XML, not inside it, and the whole envelope is then
  // sealed.
  return Core_RavenquillClient::seal_payload(Core_RavenquillClient::build_envelope(xml, f.tree));
}

std::vector<char> make_frame(const std::vector<char>& payload) { return Core_WireFormat::build_request_frame(payload); }

parsed_reply read_reply(std::vector<char> payload) {
  parsed_reply r;
  // Each failing step returns r as it stands: readable false and every field at its default,
  // version -1 included.
  if (!Core_RavenquillClient::open_payload(payload)) return r;
  std::vector<char> message;
  Core_RavenquillClient::envelope_status_t status;
  if (!Core_RavenquillClient::split_envelope(payload, message, status)) return r;
  Core_Common::xml_node_t doc;
  if (!doc.parse(message)) return r;
  const Core_Common::xml_node_t* response = doc.find_path(L"Ravenquill/Response");
  if (!response) return r;
  // readable is set as soon as a Response element exists, before any attribute is read, so a
  // Response without a result attribute still counts as readable.
  r.readable = true;
  response->attribute_ansi(L"result", r.status);
  // tree is copied from payload after split_envelope has run on it, so it holds whatever that call
  // left in payload.
  r.tree.assign(payload.begin(), payload.end());
  // Both names are tried in order; if a reply held both, the Commit's values are read last.
  for (const wchar_t* name : {L"Update", L"Commit"}) {
    const Core_Common::xml_node_t* e = response->child(name);
    if (!e) continue;
    r.element = name == std::wstring(L"Update") ? "Update" : "Commit";
    e->attribute_ansi(L"result", r.commit_result);
    // An Update reports its version in BookmarkVersion and a Commit in BookmarkVersionBaseline;
    // version stays -1 when that child is absent.
    const Core_Common::xml_node_t* v = e->child(r.element == "Update" ? L"BookmarkVersion" : L"BookmarkVersionBaseline");
    if (v) r.version = Core_Common::parse_number_rule(v->text_utf8());
    e->child_text_ansi(L"BookmarkDate", r.date);
    e->child_text_ansi(L"SubmitClientType", r.submit_client_type);
  }
  return r;
}

namespace {

void add_bookmark(Core_Common::xml_node_t* children, const std::string& title, const std::string& url) {
  Core_Common::xml_node_t* node = children->add_child(L"node");
  char guid[48];
  // The guid is the hash of title plus url printed as 16 hex digits with a fixed suffix, so equal
  // title and url give equal guids, and two bookmarks with the same pair share one.
  std::snprintf(guid, sizeof guid, "{%016zx-%s}", std::hash<std::string>()(title + url), "0000");
  node->add_child(L"guid")->set_text_utf8(guid);
  node->add_child(L"type")->set_text_utf8("bookmark");
  node->add_child(L"name")->set_text_utf8(title);
  node->add_child(L"description");
  node->add_child(L"keyword");
  node->add_child(L"tag");
  node->add_child(L"url")->set_text_utf8(url);
  node->add_child(L"feedurl");
  // Fixed times keep two trees built from the same titles identical.
  node->add_child(L"created")->set_text_utf8("1700000000");
  node->add_child(L"modified")->set_text_utf8("1700000000");
}

// Every tree has the same frame: a folder guid ROOT holding one folder guid BOOKMARK_MENU, whose
// children element is handed to fill.
std::string tree_text(const std::function<void(Core_Common::xml_node_t*)>& fill) {
  Core_Common::xml_node_t doc(L"nodeset");
  Core_Common::xml_node_t* root = doc.add_child(L"node");
  root->add_child(L"guid")->set_text_utf8("ROOT");
  root->add_child(L"type")->set_text_utf8("folder");
  root->add_child(L"name");
  Core_Common::xml_node_t* menu = root->add_child(L"children")->add_child(L"node");
  menu->add_child(L"guid")->set_text_utf8("BOOKMARK_MENU");
  menu->add_child(L"type")->set_text_utf8("folder");
  menu->add_child(L"name")->set_text_utf8("Bookmarks Menu");
  fill(menu->add_child(L"children"));
  std::string out;
  doc.to_string(out, true);
  return out;
}

}  // namespace

std::string make_tree(const std::vector<std::string>& titles) {
  return tree_text([&](Core_Common::xml_node_t* children) {
    for (const auto& t : titles) add_bookmark(children, t, "http://example.com/" + t);
  });
}

// salt keeps titles and urls apart between trees of the same size; the loop runs while i*400 is
// below bytes, so bytes 1000 gives i = 0, 1, 2, three bookmarks, and bytes 0 gives none.
std::string make_large_tree(size_t bytes, const std::string& salt) {
  return tree_text([&](Core_Common::xml_node_t* children) {
    // Each bookmark element prints to roughly 400 bytes.
    for (size_t i = 0; i * 400 < bytes; ++i) {
      const std::string title = salt + "-" + std::to_string(i);
      add_bookmark(children, title, "http://example.com/" + salt + "/page/" + std::to_string(i) + "?q=" + title);
    }
  });
}

std::vector<char> tcp_exchange(uint16_t port, const std::vector<char>& bytes, std::chrono::milliseconds timeout,
                               bool& closed) {
  namespace asio = boost::asio;
  // closed is reset first, so a failed connect returns empty with closed false.
  closed = false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::vector<char> received;
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return received;
  asio::write(socket, asio::buffer(bytes), ec);
  std::vector<char> chunk(65536);
  // read_more re-arms itself from its own completion handler, so reads chain until an error, end
  // of stream included; the bytes of that last read are kept before closed is set.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& rec, size_t n) {
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (rec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  // run_for returns at the time-out even with a read pending, leaving closed false.
  io.run_for(timeout);
  return received;
}

std::vector<char> round_trip(uint16_t port, const std::vector<char>& frame, const std::string& from) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // Binding to a given loopback address first makes the server see a distinct client address;
    // port 0 lets the system pick the local port.
    if (!from.empty()) {
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(from), 0});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(frame));
    // Only the fixed header is read, then exactly the length at offset 4; bytes the server sends
    // after the payload are left unread.
    char header[Core_WireFormat::reply_header_size];
    asio::read(socket, asio::buffer(header));
    std::vector<char> payload(Core_WireFormat::get_be32(header + 4));
    asio::read(socket, asio::buffer(payload));
    return payload;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<char> reply_payload(const std::vector<char>& frame) {
  size_t m = 0;
  // m receives the payload length; a frame counts only when complete and nothing trails it, that
  // is header size plus m equals the whole byte count.
  const auto state = Core_WireFormat::parse_reply_frame(frame.data(), frame.size(), SIZE_MAX, m);
  if (state != Core_WireFormat::frame_state::complete || frame.size() != Core_WireFormat::reply_header_size + m)
    return {};
  return std::vector<char>(frame.begin() + Core_WireFormat::reply_header_size, frame.end());
}

}  // namespace rq_test
