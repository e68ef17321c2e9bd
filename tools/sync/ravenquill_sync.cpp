// ravenquill-sync: one sync of a favourites folder with the user's account, without a GUI.
//   ravenquill-sync --user NAME [--favourites DIR] [--data DIR] [--service HOST[:PORT]]
// The password is read from standard input (one line), never from the command line.
//
// It does what the tray program does on a first sign-in and on each timed sync: sign in (with the
// cached snapshot when there is one), combine the folder with the server's tree when they differ
// (nothing is dropped: the folder's items are merged into the server's tree), sync, and write the
// server's answer back into the folder. The server's notes are kept as they are.
#include <boost/program_options.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/log.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "platform/config_folder.h"
#include "platform/native_path.h"
#include "tray/ie/favourites_store.h"

namespace po = boost::program_options;
using Core_Bookmarks::BookmarkNode;
using namespace Core_RavenquillClient;

namespace {

// Runs the core's queues until the completion arrives (or the time-out passes).
boost::system::error_code wait_for(std::optional<boost::system::error_code>& result, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    Core_Common::pump();
    if (!result) Core_Common::wait_for_messages(10);
  }
  return result.value_or(make_error_code(ErrorUnknown));
}

// The folder read as a tree, with the server's notes folder appended so a sync keeps the notes.
bool local_tree_text(std::string& text) {
  BookmarkNode tree;
  if (!Tray_IE::read_favourites(tree)) return false;
  if (const BookmarkNode* notes = the_client->snapshot.tree.find_child(Core_Bookmarks::kGuidNotes))
    tree.children.push_back(*notes);
  Core_Bookmarks::to_xml_text(tree, text);
  return true;
}

size_t count_bookmarks(const BookmarkNode& node) {
  size_t n = node.type == Core_Bookmarks::TypeBookmark ? 1 : 0;
  for (const BookmarkNode& c : node.children) n += count_bookmarks(c);
  return n;
}

int fail(const std::string& what, const boost::system::error_code& e) {
  std::cerr << "ravenquill-sync: " << what << ": " << e.message() << " (code " << e.value() << ")\n";
  return 1;
}

int run(const std::wstring& user, const std::wstring& password, const std::string& favourites_dir) {
  std::optional<boost::system::error_code> result;
  on_update_done = on_sync_done = [&](const boost::system::error_code& e) { result = e; };

  the_client->set_user(user, password);
  if (!the_client->signed_in) {
    // First sign-in on this machine: fetch the server's tree.
    the_client->update();
    const boost::system::error_code e = wait_for(result, 60);
    if (e && e.value() != ErrorNotFound) return fail("sign in failed", e);
    std::cout << "signed in as " << Core_Common::wide_to_utf8(user)
              << (e ? " (no bookmarks on the server yet)" : "") << "\n";
    std::string text;
    if (!local_tree_text(text)) {
      std::cerr << "ravenquill-sync: cannot read the favourites folder " << favourites_dir << "\n";
      return 1;
    }
    if (!e && !the_client->matches_snapshot(text)) {
      // The two sides differ: keep everything from both.
      the_client->merge_local(text);
      std::cout << "combined the folder with the server's bookmarks\n";
    }
  }

  std::string text;
  if (!local_tree_text(text)) {
    std::cerr << "ravenquill-sync: cannot read the favourites folder " << favourites_dir << "\n";
    return 1;
  }
  if (!the_client->snapshot.tree.empty() && the_client->local_changed) {
    // Send the combined tree rather than the folder alone.
    Core_Bookmarks::to_xml_text(the_client->snapshot.tree, text);
  }
  result.reset();
  the_client->sync(text);
  const boost::system::error_code e = wait_for(result, 120);
  if (e) return fail("sync failed", e);

  BookmarkNode current;
  if (!the_client->snapshot.tree.empty() && !Tray_IE::apply_to_favourites(the_client->snapshot.tree, current)) {
    std::cerr << "ravenquill-sync: the server's bookmarks could not be written into " << favourites_dir << "\n";
    return 1;
  }
  std::cout << "sync OK: version " << the_client->snapshot.version << ", "
            << count_bookmarks(the_client->snapshot.tree) << " bookmarks\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string user, favourites, data, service;
  po::options_description opts("ravenquill-sync options (password on standard input)");
  opts.add_options()("help", "this text")("user", po::value<std::string>(&user)->required(), "account name")(
      "favourites", po::value<std::string>(&favourites), "favourites folder (default: $RAVENQUILL_FAVORITES or ~/Favorites)")(
      "data", po::value<std::string>(&data), "folder of the cache files (default: the program's config folder)")(
      "service", po::value<std::string>(&service), "service host[:port] (default: $RAVENQUILL_SERVICE_HOST or 127.0.0.1:8080)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, opts), vm);
    if (vm.count("help")) {
      std::cout << opts << "\n";
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "ravenquill-sync: " << e.what() << "\n" << opts << "\n";
    return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::cerr << "ravenquill-sync: no password on standard input\n";
    return 2;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();

  if (!favourites.empty()) ::setenv("RAVENQUILL_FAVORITES", favourites.c_str(), 1);
  if (!service.empty()) Core_SOAPClient::set_service_host(service);
  std::wstring data_dir;
  if (data.empty()) {
    data_dir = Platform::ensure_config_folder();
  } else {
    // The cache files are the user's: a private folder.
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    if (!ec) std::filesystem::permissions(data, std::filesystem::perms::owner_all, ec);
    if (!ec) data_dir = Core_Common::utf8_to_wide(data);
  }
  if (data_dir.empty()) {
    std::cerr << "ravenquill-sync: no folder for the cache files\n";
    return 1;
  }

  Core_Common::register_core(Core_Common::host_kind::tray);
  Core_Common::start_all();
  client_kind = Core_Bookmarks::ClientIE;
  data_folder = data_dir;
  const int rc = run(Core_Common::utf8_to_wide(user), Core_Common::utf8_to_wide(password),
                     Core_Common::wide_to_utf8(Tray_IE::favourites_folder()));
  on_update_done = on_sync_done = nullptr;
  Core_Common::stop_all();
  Core_Common::release_all();
  return rc;
}
