#pragma once
// The three sync requests and the readers of their replies.
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace Core_RavenquillClient {

class RavenquillClient;


// "IE", "FIREFOX" or "" for an edition.
std::string client_type_text(int kind);

std::vector<char> build_update_request(const RavenquillClient& client);
std::vector<char> build_commit_request(const RavenquillClient& client, int baseline);
std::vector<char> build_overwrite_request(const RavenquillClient& client);

// Each reader starts error at 3 (invalid protocol) and ends with the outcome.
// read_update_reply: true on success.
bool read_update_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client);
// read_sync_reply: false when it has sent a follow-up Commit (the Sync is not finished yet).
bool read_sync_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client);
// read_overwrite_reply: true on success (the cache file is then saved).
bool read_overwrite_reply(std::vector<char> payload, boost::system::error_code& error, RavenquillClient& client);

}  // namespace Core_RavenquillClient
