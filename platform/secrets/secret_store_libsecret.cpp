/*
 * Implements the keyring calls with libsecret's asynchronous functions, driven on a private GLib
 * main context so that each call can be given a deadline. Every public function takes one
 * process-wide mutex, then probes the session bus: it connects to the bus address and asks whether
 * the Secret Service name has an owner. Only then does it store, look up or clear the item
 * matching the user and service attributes. private_context::run starts an operation, iterates the
 * context until the completion arrives or the time is up, then cancels and waits a short grace
 * period. Timeouts and GLib errors become secret_result values, with a reason in why.
 */
#include "platform/secrets/secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

// A desktop keyring answers in milliseconds; an unlock prompt may need the user, so operations get
// longer than the look at the bus.
constexpr int kProbeMs = 3000;
// Twenty seconds leaves room for an unlock prompt answered by the user; the grace period after a
// cancel is two more seconds.
constexpr int kOperationMs = 20000;
constexpr int kCancelGraceMs = 2000;

// The schema is static, so the pointer stays valid for every call. Its attribute list ends with a
// null-named entry, and the trailing nulls fill the struct's remaining fields.
const SecretSchema* account_schema() {
  static const SecretSchema schema = {
      "org.ravenquill.AccountPassword",
      SECRET_SCHEMA_NONE,
      {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret shares one connection to the service per process; one call at a time from here.
std::mutex& call_mutex() {
  // A function-local static, so the mutex is built on first use.
  static std::mutex m;
  return m;
}

void set_why(std::string* why, const std::string& text) {
  if (why) *why = text;
}

// Frees the GError it receives, so a caller must neither use nor free that error afterwards. A
// null error gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The session bus's address, or empty. Never the autolaunch GIO would try without the variable: that
// would start a bus of its own.
std::string session_bus_address() {
  // The variable wins when it is set and non-empty. Otherwise XDG_RUNTIME_DIR is used only when it
  // is an absolute path and a socket exists at its "bus" entry. Example:
  // XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus". Anything else gives an
  // empty address.
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS"); v && *v) return v;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::string();
}

// A main context of this call only, the thread's default while it lives, so the asynchronous calls
// complete here and a deadline can cancel them.
class private_context {
public:
  // While the object lives, its context is the thread default, so operations started in that time
  // dispatch their callbacks here. The destructor pops it before releasing it, so the object must
  // end on the thread that made it. Copying is deleted because two owners would pop and release
  // the context twice.
  private_context() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~private_context() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  private_context(const private_context&) = delete;
  private_context& operator=(const private_context&) = delete;

  // Starts the call with (cancellable, callback, data) and iterates until it completes or the time
  // is up; then cancels and waits a little for the cancelled completion. The result, or null.
  template <class Start>
  GAsyncResult* run(int timeout_ms, Start start) {
    // The state lives on the heap and is freed only when a result arrived; otherwise a late
    // callback could still write through the pointer. The callback takes its own reference on res,
    // and the returned result belongs to the caller, who must unref it.
    struct state {
      GAsyncResult* result = nullptr;
    };
    // Left behind on purpose when the call never completes: its callback may still come later.
    auto* s = new state;
    GCancellable* cancellable = g_cancellable_new();
    start(cancellable, [](GObject*, GAsyncResult* res, gpointer data) {
      static_cast<state*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
    }, s);
    // When the first wait times out, the operation is cancelled and gets kCancelGraceMs more to
    // deliver its completion. That completion normally carries a cancellation error, which the
    // caller's finish call then reports. Null comes back only when nothing arrived within both
    // waits.
    if (!wait([&] { return s->result != nullptr; }, timeout_ms)) {
      g_cancellable_cancel(cancellable);
      wait([&] { return s->result != nullptr; }, kCancelGraceMs);
    }
    g_object_unref(cancellable);
    GAsyncResult* result = s->result;
    if (result) delete s;
    return result;
  }

private:
  template <class Done>
  bool wait(Done done, int timeout_ms) {
    // Each pass attaches a one-shot timer for the time still left, so the blocking iteration
    // cannot sleep past the deadline. The timer is destroyed after every iteration, fired or not,
    // so no sources pile up on the context. Example: with 3000 ms and an unrelated event at 1200
    // ms, the next pass waits at most 1800 ms. done is checked before each pass, so true comes
    // back as soon as it holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // A timer wakes the blocking iteration at the deadline.
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  GMainContext* context_;
};

// Two bounded steps of up to kProbeMs each: connecting, then asking the bus. The connection flags
// authenticate as a client and register with the bus, which is needed before bus methods can be
// called.
bool probe(std::string* why) {
  const std::string address = session_bus_address();
  if (address.empty()) {
    set_why(why, "no session bus");
    return false;
  }
  private_context context;
  GAsyncResult* connected = context.run(kProbeMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, c, cb, data);
  });
  if (!connected) {
    set_why(why, "the session bus did not answer");
    return false;
  }
  GError* error = nullptr;
  // The finish call produces the connection or the error. The async result is released right
  // after, on both paths.
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(connected, &error);
  g_object_unref(connected);
  if (!connection) {
    set_why(why, "no session bus: " + error_text(error));
    return false;
  }
  GAsyncResult* answered = context.run(kProbeMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    // NameHasOwner only reports whether the name currently has an owner, so this question never
    // starts an activatable service. GDBus checks the reply against "(b)", and the call gets
    // kProbeMs as its own D-Bus timeout as well.
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, kProbeMs, c, cb, data);
  });
  bool owned = false;
  if (!answered) {
    set_why(why, "the session bus did not answer");
  } else {
    GVariant* reply = g_dbus_connection_call_finish(connection, answered, &error);
    g_object_unref(answered);
    if (!reply) {
      set_why(why, "the session bus refused the question: " + error_text(error));
    } else {
      gboolean has_owner = FALSE;
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
      owned = has_owner;
      if (!owned) set_why(why, "no Secret Service on the session bus");
    }
  }
  // The probe's connection is closed and released on every path once it exists, so a probe leaves
  // no connection behind.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

// The table owns copies of its keys and values, freed with g_free, so the strings need not outlive
// it; the caller unrefs it. The attribute names must match the schema's.
GHashTable* attributes(const std::string& user, const std::string& service) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("user"), g_strdup(user.c_str()));
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  return table;
}

}  // namespace

// The mutex is also held across the probe, so a probe never runs alongside an operation of this
// module.
bool secret_service_available(std::string* why) {
  std::lock_guard<std::mutex> lock(call_mutex());
  return probe(why);
}

// When the probe fails, nothing is stored and the result is unavailable. The label is the item's
// display name in the keyring, and the item goes to the default collection.
secret_result store_account_password(const std::string& user, const std::string& service,
                                     const std::string& password, std::string* why) {
  std::lock_guard<std::mutex> lock(call_mutex());
  if (!probe(why)) return secret_result::unavailable;
  private_context context;
  GHashTable* attrs = attributes(user, service);
  const std::string label = "Ravenquill password of " + user + " on " + service;
  GAsyncResult* done = context.run(kOperationMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_storev(account_schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), c,
                           cb, data);
  });
  g_hash_table_unref(attrs);
  // A timeout counts as failed, not unavailable, because the service was seen on the bus.
  if (!done) {
    set_why(why, "the Secret Service did not answer in time");
    return secret_result::failed;
  }
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(done, &error);
  g_object_unref(done);
  if (!stored) {
    set_why(why, error_text(error));
    return secret_result::failed;
  }
  return secret_result::ok;
}

// libsecret reports a missing item as a null password with no error, so the error is checked first
// and a null result then means not_found. password is set only on ok, and the returned copy goes
// back through libsecret's own free function.
secret_result lookup_account_password(const std::string& user, const std::string& service, std::string& password,
                                      std::string* why) {
  std::lock_guard<std::mutex> lock(call_mutex());
  if (!probe(why)) return secret_result::unavailable;
  private_context context;
  GHashTable* attrs = attributes(user, service);
  GAsyncResult* done = context.run(kOperationMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_lookupv(account_schema(), attrs, c, cb, data);
  });
  g_hash_table_unref(attrs);
  if (!done) {
    set_why(why, "the Secret Service did not answer in time");
    return secret_result::failed;
  }
  GError* error = nullptr;
  gchar* found = secret_password_lookup_finish(done, &error);
  g_object_unref(done);
  if (error) {
    set_why(why, error_text(error));
    return secret_result::failed;
  }
  if (!found) {
    set_why(why, "no password stored for " + user + " on " + service);
    return secret_result::not_found;
  }
  password = found;
  secret_password_free(found);
  return secret_result::ok;
}

// Whether anything was actually deleted is not looked at; only an error counts, so clearing an
// absent item gives ok.
secret_result delete_account_password(const std::string& user, const std::string& service, std::string* why) {
  std::lock_guard<std::mutex> lock(call_mutex());
  if (!probe(why)) return secret_result::unavailable;
  private_context context;
  GHashTable* attrs = attributes(user, service);
  GAsyncResult* done = context.run(kOperationMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_clearv(account_schema(), attrs, c, cb, data);
  });
  g_hash_table_unref(attrs);
  if (!done) {
    set_why(why, "the Secret Service did not answer in time");
    return secret_result::failed;
  }
  GError* error = nullptr;
  secret_password_clear_finish(done, &error);
  g_object_unref(done);
  if (error) {
    set_why(why, error_text(error));
    return secret_result::failed;
  }
  return secret_result::ok;
}

}  // namespace Platform
