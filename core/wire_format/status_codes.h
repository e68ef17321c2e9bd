#pragma once
// The service's status names, the process-wide table that turns them into numbers, and the error
// category the sync client reports its outcomes in.
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace Core_RavenquillClient {

// Status values as the service names them (the table is filled with these at start).
enum ServiceStatus : int32_t {
  StatusOk = 0,
  StatusMaintenance = 1,
  StatusBusy = 2,
  StatusConnectFailed = 3,
  StatusProtocolError = 4,
  StatusException = 5,
  StatusNoRecord = 6,
  StatusSiteAuthFailed = 7,
  StatusUsernameInvalid = 8,
  StatusUsernameExisted = 9,
  StatusEmailInvalid = 10,
  StatusEmailExisted = 11,
  StatusPasswordInvalid = 12,
  StatusInvalidPassword = 13,
  StatusInvalidSecurityAnswer = 14,
  StatusInvalidVerificationString = 15,
  StatusGeneratedRecently = 16,
  StatusInvalidPasswordNeedValidatecode = 17,
  StatusNeedValidatecode = 18,
  StatusOutOfDate = 19,
  StatusInvalidSession = 20,
  StatusPolicy = 21,
  StatusSupervise = 22,
  StatusAccessDenied = 23,
  // Registered by the sync client when it is constructed ("INVALID_VERSION").
  StatusInvalidVersion = INT32_MIN,
};

// Values of ravenquill_category.
enum RavenquillError : int {
  ErrorServerMaintenance = 1,
  ErrorClientOutOfDate = 2,
  ErrorInvalidProtocol = 3,
  ErrorServerException = 4,
  ErrorNotFound = 5,
  ErrorInvalidPassword = 6,
  ErrorInvalidVersion = 7,
  ErrorInvalidBookmark = 8,
  ErrorNotLoginned = 9,
  ErrorUnknown = 10,  // the request failed in transport
};

// Adds or replaces an entry of the process-wide table (thread-safe).
void register_status(int32_t value, const std::string& name);
// Puts the table back to the entries it starts with (the service's names, without INVALID_VERSION).
void reset_status_table();
// The service's name of a value (INVALID_VERSION included); "" for a value that has none. Fixed:
// the table's later entries do not change it.
const char* status_name(int32_t value);
// Exact match; a name not in the table gives StatusProtocolError.
int32_t status_from_name(const std::string& name);
// 1 -> 1, 5 -> 4, 6 -> 5, 13 -> 6, 19 -> 2, INVALID_VERSION -> 7, anything else -> 3.
boost::system::error_code error_from_status(int32_t status);

// The category's name is "ravenquill".
const boost::system::error_category& ravenquill_category();
boost::system::error_code make_error_code(RavenquillError e);

}  // namespace Core_RavenquillClient

namespace boost {
namespace system {
template <>
struct is_error_code_enum<Core_RavenquillClient::RavenquillError> {
  static const bool value = true;
};
}  // namespace system
}  // namespace boost
