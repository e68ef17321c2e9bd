/*
 * Runs the component in-process for a script or the browser. start brings up the runtime, loads
 * the component library, creates its start-up services and holds the first one that answers
 * IRavenquillExtension; handle then takes one request text at a time and passes each reply to the
 * out_ callback. Component objects live in objects_ under integer ids, each with the interface it
 * was obtained through; hold adds them, and "release" or the destructor drops them. An observer
 * registered for three callback topics writes notification lines through the same callback and
 * counts them in notifications_, which poll_until watches.
 */
#include "firefox/host/host_session.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/common/account_rules.h"
#include "core/common/text.h"
#include "firefox/component/ravenquill_interfaces.h"
#include "firefox/xpcom/xpcom_glue.h"
#include "platform/secrets/secret_store.h"

namespace rq_host {

using nlohmann::json;

namespace {

// The observer is added for these topics in start and removed in the destructor.
const char* const TOPICS[] = {"ravenquill_update_callback", "ravenquill_sync_callback",
                              "ravenquill_overwrite_callback"};

// UTF-16 from the component as UTF-8, through the runtime's own conversion (a lone surrogate
// becomes U+FFFD).
std::string to_utf8(const char16_t* data, size_t n) {
  // Both containers are finished on every path; if the conversion fails, the result is the empty
  // string.
  nsStringContainer wide;
  NS_StringContainerInit(wide);
  NS_StringSetData(wide, data, static_cast<uint32_t>(n));
  nsCStringContainer narrow;
  NS_CStringContainerInit(narrow);
  std::string out;
  if (NS_UTF16ToCString(wide, NS_CSTRING_ENCODING_UTF8, narrow) == NS_OK) {
    const char* bytes = nullptr;
    const uint32_t len = NS_CStringGetData(narrow, &bytes, nullptr);
    out.assign(bytes, len);
  }
  NS_CStringContainerFinish(narrow);
  NS_StringContainerFinish(wide);
  return out;
}

// A script's argument as the component receives it (the string containers of the runtime).
class arg_string {
public:
  // Converts UTF-8 to the UTF-16 the component's methods take, through a temporary narrow
  // container.
  explicit arg_string(const std::string& utf8) {
    NS_StringContainerInit(s_);
    nsCStringContainer narrow;
    NS_CStringContainerInit(narrow);
    NS_CStringSetData(narrow, utf8.data(), static_cast<uint32_t>(utf8.size()));
    NS_CStringToUTF16(narrow, NS_CSTRING_ENCODING_UTF8, s_);
    NS_CStringContainerFinish(narrow);
  }
  ~arg_string() { NS_StringContainerFinish(s_); }
  // Copying is deleted so the container is finished exactly once, by the destructor.
  arg_string(const arg_string&) = delete;
  arg_string& operator=(const arg_string&) = delete;
  const nsAString& get() const { return s_; }

private:
  nsStringContainer s_;
};

class out_string {
public:
  out_string() { NS_StringContainerInit(s_); }
  ~out_string() { NS_StringContainerFinish(s_); }
  out_string(const out_string&) = delete;
  out_string& operator=(const out_string&) = delete;
  nsAString& get() { return s_; }
  // Reads whatever the component left in the container, which is empty if it wrote nothing.
  std::string utf8() const {
    const char16_t* data = nullptr;
    uint32_t n = NS_StringGetData(s_, &data, nullptr);
    return to_utf8(data, n);
  }

private:
  nsStringContainer s_;
};

// Returns null for any other name; call passes only names that find_method has accepted.
const nsIID* iid_of(const std::string& interface_name) {
  if (interface_name == "IRavenquillExtension") return &IRavenquillExtension::IID;
  if (interface_name == "IRavenquillInfo") return &IRavenquillInfo::IID;
  if (interface_name == "IRavenquillLocalNote") return &IRavenquillLocalNote::IID;
  if (interface_name == "nsISupports") return &nsISupports::IID;
  return nullptr;
}

// The service the component talks to, as the keyring item names it: the core's variable, else the
// service the extension named, else the default; with the default port when none is given.
std::string service_address(const std::string& named) {
  std::string address = named.empty() ? "127.0.0.1" : named;
  if (const char* v = std::getenv("RAVENQUILL_SERVICE_HOST"); v && *v) address = v;
  if (address.find(':') == std::string::npos) address += ":8080";
  return address;
}

}  // namespace

// Turns the component's notifications into output lines as they happen.
class session::observer final : public nsIObserver {
public:
  explicit observer(session& owner) : owner_(owner) {}
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    // Answers only nsIObserver and nsISupports.
    static const QITableEntry table[] = {{&nsIObserver::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
    return NS_TableDrivenQI(static_cast<nsIObserver*>(this), table, iid, result);
  }
  nsrefcnt AddRef() override { return ++count_; }
  nsrefcnt Release() override {
    nsrefcnt left = --count_;
    // The destructor is private, so the last Release is the only way an observer is deleted.
    if (left == 0) delete this;
    return left;
  }
  NS_IMETHOD Observe(nsISupports*, const char* topic, const char16_t* data) override {
    size_t n = 0;
    // Measures the null-terminated UTF-16 data; a null data pointer gives an empty "data".
    if (data)
      while (data[n]) ++n;
    // The counter moves before the line is written, and poll_until compares it to learn that a
    // notification came. The line is written when Observe runs, so it can come before the reply to
    // the call during which it fired.
    ++owner_.notifications_;
    owner_.out_(json{{"notification", {{"topic", topic ? topic : ""}, {"data", data ? to_utf8(data, n) : ""}}}});
    return NS_OK;
  }

private:
  virtual ~observer() = default;
  session& owner_;
  nsrefcnt count_ = 0;
};

session::session(std::function<void(const json&)> out) : out_(std::move(out)) {}

session::~session() {
  // Held references are dropped while the runtime still runs, before the observer is removed and
  // the runtime is shut down.
  for (auto& o : objects_) static_cast<nsISupports*>(o.second.pointer)->Release();
  objects_.clear();
  if (observer_) {
    if (nsIObserverService* service = rqx::observer_service())
      for (const char* topic : TOPICS) service->RemoveObserver(observer_, topic);
    observer_->Release();
    observer_ = nullptr;
  }
  // started_ is set even when a later step of start failed, so a half-started runtime is still
  // shut down.
  if (started_) rqx::runtime_shutdown();
}

bool session::start(const std::string& component_path, std::string& error) {
  // A false result means the runtime already runs; started_ stays false, so this session will not
  // shut down a runtime it did not start.
  if (!rqx::runtime_start()) {
    error = "the runtime already runs in this process";
    return false;
  }
  started_ = true;
  // The session keeps one reference to the observer and gives it back in the destructor.
  observer_ = new observer(*this);
  observer_->AddRef();
  for (const char* topic : TOPICS) rqx::observer_service()->AddObserver(observer_, topic, false);

  rqx::loaded_library* library = nullptr;
  if (NS_FAILED(rqx::load_component(component_path, library, error))) return false;
  nsresult rv = rqx::create_startup_services();
  if (NS_FAILED(rv)) {
    error = "a start-up service failed";
    return false;
  }
  nsIServiceManager* services = nullptr;
  NS_GetServiceManager(&services);
  // Takes the first xpcom-startup entry whose service gives IRavenquillExtension; the reference
  // obtained is then owned by objects_.
  for (const auto& entry : rqx::category_entries("xpcom-startup")) {
    void* extension = nullptr;
    if (NS_SUCCEEDED(services->GetServiceByContractID(entry.second.c_str(), IRavenquillExtension::IID, &extension))) {
      hold("IRavenquillExtension", extension);
      break;
    }
  }
  services->Release();
  // An empty map here means no start-up entry answered the interface.
  if (objects_.empty()) {
    error = "no start-up service speaks IRavenquillExtension";
    return false;
  }
  return true;
}

void session::remember_password(const std::string& user, const std::string& password) {
  // Without a user name there is nothing to store the password under.
  if (user.empty()) return;
  std::string why;
  // The item is stored under the user and the service address, the same pair that stored_sign_in
  // and forget_password use to find it.
  const Platform::secret_result stored = Platform::store_account_password(user, service_address(service_), password, &why);
  if (stored == Platform::secret_result::unavailable)
    host_log("no Secret Service (" + why + "): the password is not kept; the next start asks for it");
  else if (stored != Platform::secret_result::ok)
    host_log("the keyring did not take the password: " + why);
}

int64_t session::hold(const std::string& interface_name, void* pointer) {
  // Ids only grow and are never reused, so a released id stays invalid; the map owns the reference
  // it is given.
  int64_t id = next_object_++;
  objects_[id] = held_object{interface_name, pointer};
  return id;
}

bool session::handle(const std::string& text) {
  request r;
  std::string error;
  // A refused request still gets a reply, with the id when one was read, and the session keeps
  // going.
  if (!parse_request(text, r, error)) {
    host_log("request refused: " + error);
    out_(json{{"id", r.id}, {"error", error}});
    return true;
  }
  // quit is the only request that makes handle return false, and its reply is written first.
  if (r.host_command == "quit") {
    out_(json{{"id", r.id}, {"result", nullptr}});
    return false;
  }
  out_(r.host_command.empty() ? call(r) : host_command(r));
  return true;
}

json session::host_command(const request& r) {
  if (r.host_command == "create") {
    void* extension = nullptr;
    // Each create gives a new instance with its own id, apart from the start-up service; rv is in
    // the reply either way.
    nsresult rv = rqx::component_manager()->CreateInstanceByContractID(RAVENQUILL_EXTENSION_CONTRACTID, nullptr,
                                                                        IRavenquillExtension::IID, &extension);
    if (NS_FAILED(rv)) return json{{"id", r.id}, {"rv", rv}};
    return json{{"id", r.id}, {"rv", rv}, {"result", {{"object", hold("IRavenquillExtension", extension)}}}};
  }
  if (r.host_command == "release") {
    auto it = objects_.find(r.object);
    if (it == objects_.end()) return json{{"id", r.id}, {"error", "no such object"}};
    // The entry is erased before Release, so the id is gone even if this drops the last reference;
    // the reply is the count Release returns.
    nsISupports* object = static_cast<nsISupports*>(it->second.pointer);
    objects_.erase(it);
    return json{{"id", r.id}, {"result", object->Release()}};
  }
  if (r.host_command == "data_folder") {
    std::string folder, error;
    if (!profile_data_folder(r.key, folder, error)) {
      host_log("data_folder refused: " + error);
      return json{{"id", r.id}, {"error", error}};
    }
    return json{{"id", r.id}, {"result", folder}};
  }
  if (r.host_command == "stored_sign_in") {
    // The browser edition stays signed in across restarts: the password the host stored at the
    // last sign-in goes to the component here; the extension never sees it.
    auto it = objects_.find(1);
    // Signs in only through the object at id 1, the start-up service; once it is released, this
    // request fails.
    if (it == objects_.end() || it->second.interface_name != "IRavenquillExtension")
      return json{{"id", r.id}, {"error", "no start-up service"}};
    std::string password, why;
    const Platform::secret_result got = Platform::lookup_account_password(r.user, service_address(service_), password, &why);
    if (got != Platform::secret_result::ok) {
      host_log("no stored password for " + r.user + ": " + why);
      // A missing or unreadable password yields result false rather than an error reply.
      return json{{"id", r.id}, {"result", false}};
    }
    arg_string a(r.user), b(password);
    // The password goes straight to the component and never appears in the reply.
    const nsresult rv = static_cast<IRavenquillExtension*>(it->second.pointer)->SetUser(a.get(), b.get());
    return json{{"id", r.id}, {"rv", rv}, {"result", NS_SUCCEEDED(rv)}};
  }
  if (r.host_command == "forget_password") {
    std::string why;
    const Platform::secret_result done = Platform::delete_account_password(r.user, service_address(service_), &why);
    if (done != Platform::secret_result::ok) host_log("the stored password of " + r.user + " was not deleted: " + why);
    return json{{"id", r.id}, {"result", done == Platform::secret_result::ok}};
  }
  if (r.host_command == "check_account") {
    // The account rules every client applies, so the options page refuses what the tray program
    // and the command refuse, with the same message (the page shows its own translation of id).
    const Core_Common::account_rule_t* rule = Core_Common::check_account_utf8(r.args[0], r.args[1]);
    // A null rule means both the user name and the password pass; args holds exactly two strings,
    // as parse_request requires.
    if (!rule) return json{{"id", r.id}, {"result", {{"accepted", true}}}};
    return json{{"id", r.id},
                {"result",
                 {{"accepted", false},
                  {"field", rule->field == Core_Common::account_field::user_name ? "user_name" : "password"},
                  {"code", rule->code},
                  {"message_id", rule->id},
                  {"message", Core_Common::wide_to_utf8(Core_Common::account_rule_english(*rule))}}}};
  }
  // poll_until: Poll until a notification arrives or the time is up.
  auto it = objects_.find(r.object);
  // Only "poll_until" reaches this point, since every other host command returned above and quit
  // is handled in handle.
  if (it == objects_.end() || it->second.interface_name != "IRavenquillExtension")
    return json{{"id", r.id}, {"error", "poll_until needs an IRavenquillExtension object"}};
  auto* extension = static_cast<IRavenquillExtension*>(it->second.pointer);
  const uint64_t before = notifications_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.timeout_ms);
  // Poll runs at least once, even with timeout 0, and then every 2 ms, and its result is not used;
  // e.g. a timeout of 50 with no notification gives up to about 25 polls, then notified false.
  for (;;) {
    extension->Poll();
    if (notifications_ != before || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return json{{"id", r.id}, {"result", {{"notified", notifications_ != before}}}};
}

json session::call(const request& r) {
  auto it = objects_.find(r.object);
  if (it == objects_.end()) return json{{"id", r.id}, {"error", "no such object"}};
  // A named interface overrides the one the object was held under; the method is checked again
  // here, because parse_request checks it only when an interface was named.
  const std::string interface_name = r.interface_name.empty() ? it->second.interface_name : r.interface_name;
  const method_signature* sig = find_method(interface_name, r.method);
  if (!sig) return json{{"id", r.id}, {"error", "no method " + r.method + " in " + interface_name}};
  if (static_cast<int>(r.args.size()) != sig->string_args)
    return json{{"id", r.id}, {"error", r.method + " takes " + std::to_string(sig->string_args) + " arguments"}};

  // The object answers the interface through QueryInterface, as a script host would ask it.
  void* p = nullptr;
  // iid_of cannot be null here, since find_method accepted the name. p is a new reference that is
  // released at the end; if the object does not answer the interface, only rv is returned.
  nsresult rv = static_cast<nsISupports*>(it->second.pointer)->QueryInterface(*iid_of(interface_name), &p);
  if (NS_FAILED(rv)) return json{{"id", r.id}, {"rv", rv}};
  json reply{{"id", r.id}};
  const std::string& m = r.method;
  if (interface_name == "IRavenquillExtension") {
    auto* x = static_cast<IRavenquillExtension*>(p);
    if (m == "SetUser") {
      arg_string a(r.args[0]), b(r.args[1]);
      rv = x->SetUser(a.get(), b.get());
      // The password is kept only after the component has accepted the sign-in.
      if (NS_SUCCEEDED(rv)) remember_password(r.args[0], r.args[1]);
    } else if (m == "GetInfo" || m == "GetLocalNote") {
      void* object = nullptr;
      rv = m == "GetInfo" ? x->GetInfo(reinterpret_cast<IRavenquillInfo**>(&object))
                          : x->GetLocalNote(reinterpret_cast<IRavenquillLocalNote**>(&object));
      // The new object is held under the interface it was returned as, and its id is the result.
      if (NS_SUCCEEDED(rv) && object)
        reply["result"] = {{"object", hold(m == "GetInfo" ? "IRavenquillInfo" : "IRavenquillLocalNote", object)}};
    } else if (m == "MatchesSnapshot") {
      arg_string a(r.args[0]);
      bool matches = false;
      rv = x->MatchesSnapshot(a.get(), &matches);
      // result is set even when the call failed, and is then false.
      reply["result"] = matches;
    } else if (sig->string_args == 1) {
      arg_string a(r.args[0]);
      if (m == "SetDataFolder") rv = x->SetDataFolder(a.get());
      else if (m == "SetService") {
        rv = x->SetService(a.get());
        if (NS_SUCCEEDED(rv)) {
          const std::string& text = r.args[0];
          const size_t first = text.find_first_not_of(" \t");
          // Spaces and tabs are trimmed from both ends, so "  host:9000\t" gives "host:9000"; an
          // all-blank text gives an empty name, and service_address then falls back to its
          // default.
          service_ = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
        }
      }
      else if (m == "Overwrite") rv = x->Overwrite(a.get());
      else if (m == "Sync") rv = x->Sync(a.get());
      else if (m == "Reconcile") rv = x->Reconcile(a.get());
      else rv = x->MergeLocal(a.get());
    } else if (m == "Poll") {
      rv = x->Poll();
    } else if (m == "Update") {
      rv = x->Update();
    } else if (m == "SignOut") {
      rv = x->SignOut();
    } else if (m == "DeleteLocalData") {
      rv = x->DeleteLocalData();
    } else if (m == "AllowDeletions") {
      rv = x->AllowDeletions();
    } else if (m == "MarkWriting") {
      rv = x->MarkWriting();
    } else if (m == "MarkWritten") {
      rv = x->MarkWritten();
    } else if (m == "GetHeldDeletions" || m == "GetHeldTotal") {
      int32_t value = 0;
      rv = m == "GetHeldDeletions" ? x->GetHeldDeletions(&value) : x->GetHeldTotal(&value);
      reply["result"] = value;
    } else {
      // Cancel is the only zero-argument method of the table left at this point.
      rv = x->Cancel();
    }
  } else if (interface_name == "IRavenquillInfo") {
    auto* x = static_cast<IRavenquillInfo*>(p);
    if (m == "GetSignedIn") {
      bool value = false;
      rv = x->GetSignedIn(&value);
      reply["result"] = value;
    } else if (m == "GetVersion") {
      int32_t value = 0;
      rv = x->GetVersion(&value);
      reply["result"] = value;
    } else {
      out_string s;
      if (m == "GetUserName") rv = x->GetUserName(s.get());
      else if (m == "GetBookmarks") rv = x->GetBookmarks(s.get());
      else if (m == "GetDate") rv = x->GetDate(s.get());
      else rv = x->GetStatus(s.get());
      // The last branch of the chain is GetStatus, the only string getter left; result is read
      // even when rv reports failure.
      reply["result"] = s.utf8();
    }
  } else {
    auto* x = static_cast<IRavenquillLocalNote*>(p);
    if (m == "GetNotes") {
      out_string s;
      rv = x->GetNotes(s.get());
      reply["result"] = s.utf8();
    } else if (m == "SetNotes") {
      arg_string a(r.args[0]);
      rv = x->SetNotes(a.get());
    } else {
      // DeleteNotes is the only method of this interface left.
      rv = x->DeleteNotes();
    }
  }
  // Gives back the reference QueryInterface added; the one held in objects_ is untouched.
  static_cast<nsISupports*>(p)->Release();
  reply["rv"] = rv;
  return reply;
}

}  // namespace rq_host
