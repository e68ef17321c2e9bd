#pragma once
#include <string>

namespace RavenquillService {

// Whether a commit's tree text reads as a bookmark tree (a text that reads as the empty node does not).
bool tree_text_is_valid(const std::string& tree_text);

}  // namespace RavenquillService
