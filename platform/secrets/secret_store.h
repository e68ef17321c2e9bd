#pragma once
// The account password in the desktop's keyring (the Secret Service on the session bus, through
// libsecret). One item per (user name, service address) under a schema of our own. Every call is
// bounded in time: no session bus, no Secret Service on it, or one that does not answer in time
// reads as "unavailable"/"failed", never as a hang. Calls block the calling thread.
#include <string>

namespace Platform {

enum class secret_result {
  ok,           // done (lookup: the password was found)
  not_found,    // lookup: no item for that account
  unavailable,  // no session bus or no Secret Service running on it
  failed,       // the service answered with an error or not in time
};

// Whether a Secret Service runs on the session bus: DBUS_SESSION_BUS_ADDRESS (else
// $XDG_RUNTIME_DIR/bus) connects and the service's name has an owner. A service that would only be
// started on demand does not count: starting one without the user's login unlock prompts for a
// new keyring. why receives the reason when false.
bool secret_service_available(std::string* why = nullptr);

// service: the service address the account belongs to ("host:port"); part of the item's identity.
secret_result store_account_password(const std::string& user, const std::string& service,
                                     const std::string& password, std::string* why = nullptr);
secret_result lookup_account_password(const std::string& user, const std::string& service, std::string& password,
                                      std::string* why = nullptr);
// ok also when there was no such item.
secret_result delete_account_password(const std::string& user, const std::string& service,
                                      std::string* why = nullptr);

}  // namespace Platform
