/*
 * Adapts the tray program to the core's sync engine. The constructor builds a SyncEngine over the
 * favourites source, with this object as its host, hooks the favourites change monitor and
 * registers itself in g_controller; the destructor undoes both and keeps the last read before
 * dropping the engine. Start and sign-in read the stored account from g_settings. The host
 * overrides answer the engine with translations, the log, the published state and the deletion
 * guard taken from settings.
 */
#include "tray/app/ctrl_ravenquill.h"

#include <filesystem>
#include <system_error>

#include "core/bookmarks/bookmark_node.h"
#include "core/client/ravenquill_client.h"
#include "core/common/text.h"
#include "core/soap/soap_client.h"
#include "platform/config_folder.h"
#include "tray/app/app_log.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/ie/fav_monitor.h"

namespace Tray_App {

CtrlRavenquill* g_controller = nullptr;

void use_service_address(const std::wstring& address) {
  std::string text = Core_Common::wide_to_utf8(address);
  const size_t first = text.find_first_not_of(" \t");
  // Trims spaces and tabs at both ends, and an all-blank address becomes empty; for example "
  // host:8080\t" has first 2 and last non-blank index 10, giving length 9 and "host:8080".
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
  // An empty result falls back to the client's default host.
  Core_SOAPClient::set_service_host(text.empty() ? Core_SOAPClient::default_service_host : text);
  // The client is started only when it exists, and only after the new host is set.
  if (Core_RavenquillClient::the_client) Core_RavenquillClient::the_client->start();  // the servlet from the setting
}

CtrlRavenquill::CtrlRavenquill(InterfaceConflictQuestion* question, InterfaceErrorNotice* notice,
                               const std::wstring& data_folder) {
  g_controller = this;
  // An empty data_folder means the config folder, which ensure_config_folder provides; a given
  // folder is created here, with any error kept in ec and not checked.
  std::wstring folder = data_folder.empty() ? Platform::ensure_config_folder() : data_folder;
  if (!data_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(Core_Common::wide_to_utf8(folder), ec);
  }
  // The engine gets source_ and this object as its host; engine_ is declared after source_, and
  // the destructor also resets it explicitly before the members go.
  engine_ = std::make_unique<Core_Sync::SyncEngine>(Core_RavenquillClient::the_client, source_, *this, folder,
                                                    Core_Bookmarks::ClientIE);
  engine_->set_question(question);
  engine_->set_notice(notice);
  // The monitor is optional; the address of owner_ keys this controller's posted change messages,
  // and the lambda routes them to on_favourites_changed.
  if (Tray_IE::the_fav_monitor)
    Tray_IE::the_fav_monitor->set_changed_target(&owner_, [this] { on_favourites_changed(); });
}

CtrlRavenquill::~CtrlRavenquill() {
  // Unhooked first, so no change message can reach a controller whose engine is being destroyed.
  if (Tray_IE::the_fav_monitor) Tray_IE::the_fav_monitor->set_changed_target(nullptr, nullptr);
  // Runs while the engine still exists, just before it is reset.
  engine_->keep_last_read();
  engine_.reset();
  // The global is cleared only if it still points here, so a newer controller stays registered.
  if (g_controller == this) g_controller = nullptr;
}

void CtrlRavenquill::start() {
  // The first start's wizard signed in already.
  if (engine_->signed_in()) return;
  std::wstring user, password;
  // With no settings, auto sign-in off or no stored account, the engine is started with an empty
  // user.
  if (!g_settings || !g_settings->get_bool(Setting::EnableAutoLogin) || !g_settings->read_account(user, password))
    user.clear();
  engine_->start(user, password);
}

void CtrlRavenquill::sign_in_now() {
  std::wstring user, password;
  // has_account is false when settings are missing or no account is stored, and the engine gets
  // that flag with the empty strings.
  const bool has_account = g_settings && g_settings->read_account(user, password);
  engine_->sign_in_now(has_account, user, password);
}

void CtrlRavenquill::on_favourites_changed() {
  // While signed out, pending favourite changes are dropped instead of being kept for a later
  // sync.
  if (!engine_->signed_in()) {
    Tray_IE::FavouritesSource::drop_changes();
    return;
  }
  // The source weighs its pending changes against the engine's known tree; the engine hears of
  // them only when this returns true.
  if (Tray_IE::FavouritesSource::take_changes_that_matter(engine_->known_tree())) engine_->bookmarks_changed();
}

Note CtrlRavenquill::new_note() {
  Note n;
  n.id = Tray_IE::new_guid_text();
  n.title = Tray_App::translate(L"CtrlRavenquill|Note");
  return n;
}

// ---- what the engine asks of the tray program ------------------------------------------------

std::wstring CtrlRavenquill::translate(const std::wstring& key) const { return Tray_App::translate(key); }

void CtrlRavenquill::log(const std::wstring& line) { log_line(line); }

void CtrlRavenquill::publish(Core_Sync::SyncState state, bool signed_in, const std::wstring& detail) {
  // The changed-bookmark count is -1 while engine_ is null, as during construction before engine_
  // is assigned.
  if (g_sync_state) g_sync_state->publish(state, signed_in, detail, engine_ ? engine_->changed_bookmarks() : -1);
}

std::wstring CtrlRavenquill::state_text(Core_Sync::SyncState state) const { return CtrlSyncState::state_text(state); }

std::wstring CtrlRavenquill::notice_title() const { return Tray_App::translate(L"Ravenquill|Ravenquill for IE"); }

Core_Sync::DeletionGuard CtrlRavenquill::deletion_guard() const {
  Core_Sync::DeletionGuard guard;
  if (g_settings) {
    // Without settings the guard keeps DeletionGuard's default values.
    guard.percent = g_settings->get_int64(Setting::DeletionGuardPercent);
    guard.minimum = g_settings->get_int64(Setting::DeletionGuardMinimum);
  }
  return guard;
}

}  // namespace Tray_App
