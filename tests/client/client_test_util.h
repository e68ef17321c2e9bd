#pragma once
// Helpers for the sync client tests: crafted reply payloads and small bookmark trees.
#include <optional>
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "core/client/envelope.h"
#include "core/common/xml_node.h"

namespace rq_client_test {

struct reply_fields {
  std::optional<std::string> result = std::string("OK");  // nullopt: no "result" attribute
  std::string element;                                   // "", "Update" or "Commit"
  std::optional<std::string> commit_result;              // "result" of "Commit"
  std::optional<long long> version = 0;                  // nullopt: no version element
  std::string date = "2024-01-02 03:04:05";
  std::string submit_client_type = "FIREFOX";
  std::string tree;
};

inline std::string reply_xml(const reply_fields& s) {
  Core_Common::xml_node_t doc(L"AnyName");
  Core_Common::xml_node_t* response = doc.add_child(L"Ravenquill")->add_child(L"Response");
  if (s.result) response->attributes.emplace_back("result", *s.result);
  if (!s.element.empty()) {
    const bool update = s.element == "Update";
    Core_Common::xml_node_t* e = response->add_child(update ? L"Update" : L"Commit");
    if (s.commit_result) e->attributes.emplace_back("result", *s.commit_result);
    if (s.version) e->set_child_text_int(update ? L"BookmarkVersion" : L"BookmarkVersionBaseline", *s.version);
    e->add_child(L"BookmarkDate")->set_text_utf8(s.date);
    e->add_child(L"SubmitClientType")->set_text_utf8(s.submit_client_type);
  }
  std::string xml;
  doc.to_string(xml, false);
  return xml;
}

inline std::vector<char> crafted_reply(const reply_fields& s) {
  return Core_RavenquillClient::seal_payload(Core_RavenquillClient::build_envelope(reply_xml(s), s.tree));
}

// ROOT with the three default folders (fixed times) and one bookmark per title in the menu.
inline Core_Bookmarks::BookmarkNode built_tree(const std::vector<std::string>& titles) {
  using namespace Core_Bookmarks;
  BookmarkNode root(kGuidRoot, TypeFolder);
  for (const char* guid : {kGuidToolbar, kGuidMenu, kGuidUnfiled}) {
    BookmarkNode folder(guid, TypeFolder);
    folder.name = L"folder";
    root.children.push_back(folder);
  }
  BookmarkNode& menu = root.children[1];
  for (const std::string& t : titles) {
    BookmarkNode b("{guid-" + t + "}", TypeBookmark);
    b.name = std::wstring(t.begin(), t.end());
    b.url = "http://example.com/" + t;
    b.created = 1700000000;
    menu.children.push_back(b);
  }
  return root;
}

inline std::string text_of(const Core_Bookmarks::BookmarkNode& tree) {
  std::string out;
  Core_Bookmarks::to_xml_text(tree, out);
  return out;
}

// The same tree as the client holds it after reading its text (positions set from the text).
inline Core_Bookmarks::BookmarkNode tree_of(const std::vector<std::string>& titles) {
  Core_Bookmarks::BookmarkNode tree;
  Core_Bookmarks::from_xml_text(text_of(built_tree(titles)), tree);
  return tree;
}

inline std::string tree_text(const std::vector<std::string>& titles) { return text_of(built_tree(titles)); }

// Titles of the bookmarks in the menu folder, in order.
inline std::vector<std::string> menu_titles(const Core_Bookmarks::BookmarkNode& tree) {
  std::vector<std::string> out;
  const Core_Bookmarks::BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
  if (!menu) return out;
  for (const auto& c : menu->children) out.emplace_back(c.name.begin(), c.name.end());
  return out;
}

}  // namespace rq_client_test
