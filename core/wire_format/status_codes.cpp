/*
 * Keeps the name-to-value table for service statuses behind a mutex, seeded from kNames in index
 * order, along with the boost error category and its messages. status_name reads kNames directly,
 * so registering or resetting never changes what it returns; status_from_name reads the changeable
 * table. error_from_status maps service statuses onto category values, and make_error_code wraps
 * them in the single category instance.
 */
#include "core/wire_format/status_codes.h"

#include <iterator>
#include <map>
#include <mutex>

namespace Core_RavenquillClient {
namespace {

// The service's names in value order: name i has value i.
const char* const kNames[] = {
    "OK",
    "MAINTENANCE",
    "BUSY",
    "CONNECT_FAILED",
    "PROTOCOL_ERROR",
    "EXCEPTION",
    "NO_RECORD",
    "SITE_AUTH_FAILED",
    "USERNAME_INVALID",
    "USERNAME_EXISTED",
    "EMAIL_INVALID",
    "EMAIL_EXISTED",
    "PASSWORD_INVALID",
    "INVALID_PASSWORD",
    "INVALID_SECURITY_ANSWER",
    "INVALID_VERIFICATION_STRING",
    "GENERATED_RECENTLY",
    "INVALID_PASSWORD_NEED_VALIDATECODE",
    "NEED_VALIDATECODE",
    "OUT_OF_DATE",
    "INVALID_SESSION",
    "POLICY",
    "SUPERVISE",
    "ACCESS_DENIED",
};

struct StatusTable {
  std::mutex lock;
  // Keyed by name, so registering an existing name replaces its value, and two names may share one
  // value.
  std::map<std::string, int32_t> values;

  StatusTable() { fill(); }

  void fill() {
    values.clear();
    int32_t value = 0;
    // Values follow array order: "OK" gets 0 and "ACCESS_DENIED" gets 23, matching ServiceStatus.
    for (const char* name : kNames) values[name] = value++;
  }
};

StatusTable& table() {
  // A function-local static is built on the first call of table(), and the language runs that
  // initialisation once even across threads.
  static StatusTable t;
  return t;
}

class RavenquillCategory : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "ravenquill"; }

  std::string message(int value) const override {
    switch (value) {
      case ErrorServerMaintenance: return "ravenquill server maintenance";
      case ErrorClientOutOfDate: return "ravenquill client out of date version";
      case ErrorInvalidProtocol: return "ravenquill invalid protocol";
      case ErrorServerException: return "ravenquill server exception";
      case ErrorNotFound: return "ravenquill not found";
      case ErrorInvalidPassword: return "ravenquill invalid password";
      case ErrorInvalidVersion: return "ravenquill invalid version";
      case ErrorInvalidBookmark: return "ravenquill invalid bookmark";
      case ErrorNotLoginned: return "ravenquill not signed in";
      // ErrorUnknown and any other value without a case end here.
      default: return "ravenquill unknown error";
    }
  }
};

}  // namespace

const char* status_name(int32_t value) {
  // Values 0 to 23 index kNames; the only other value with a name is INT32_MIN.
  if (value >= 0 && value < static_cast<int32_t>(std::size(kNames))) return kNames[value];
  return value == StatusInvalidVersion ? "INVALID_VERSION" : "";
}

void reset_status_table() {
  StatusTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.fill();
}

void register_status(int32_t value, const std::string& name) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.values[name] = value;
}

int32_t status_from_name(const std::string& name) {
  StatusTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const auto it = t.values.find(name);
  // An unknown name, such as a misspelt status, reads as StatusProtocolError instead of failing.
  return it == t.values.end() ? StatusProtocolError : it->second;
}

boost::system::error_code error_from_status(int32_t status) {
  switch (status) {
    case StatusMaintenance: return make_error_code(ErrorServerMaintenance);
    case StatusException: return make_error_code(ErrorServerException);
    case StatusNoRecord: return make_error_code(ErrorNotFound);
    case StatusInvalidPassword: return make_error_code(ErrorInvalidPassword);
    case StatusOutOfDate: return make_error_code(ErrorClientOutOfDate);
    case StatusInvalidVersion: return make_error_code(ErrorInvalidVersion);
    // Any status not listed, for example StatusBusy (2), gives ErrorInvalidProtocol.
    default: return make_error_code(ErrorInvalidProtocol);
  }
}

const boost::system::error_category& ravenquill_category() {
  // Returning the same static object each time keeps every code made here in one category, so such
  // codes compare equal by category.
  static const RavenquillCategory category;
  return category;
}

boost::system::error_code make_error_code(RavenquillError e) {
  return boost::system::error_code(static_cast<int>(e), ravenquill_category());
}

}  // namespace Core_RavenquillClient
