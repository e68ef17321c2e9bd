#pragma once
// Where the user's favourites folder is. The folder is not created here.
#include <string>

namespace Platform {

// $RAVENQUILL_FAVORITES when set and non-empty, else ~/Favorites. Empty when no home is known.
std::wstring favorites_folder_path();

}  // namespace Platform
