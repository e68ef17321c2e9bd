#pragma once
// The folder of the program's own files (settings, log, cache, registry file).
#include <string>

namespace Platform {

// The user's home: $HOME when set and absolute, else the password database. Empty when unknown.
std::wstring home_folder();

// $XDG_CONFIG_HOME/Ravenquill when that variable is an absolute path, else ~/.config/Ravenquill.
// Empty when no home is known. Does not create anything.
std::wstring config_folder();

// config_folder(), created with its missing parents; the folder itself gets mode 0700 when this
// call creates it. Empty when it cannot be created or is not a directory.
std::wstring ensure_config_folder();

}  // namespace Platform
