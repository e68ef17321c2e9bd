#pragma once
// A small registry of our own for the few values only Windows keeps in its registry (the Links
// folder name, the Tools-menu item, the default-browser command). Keys are backslash paths such as
// "HKEY_CURRENT_USER\Software\Microsoft\Internet Explorer\Toolbar"; they hold string values and
// sub-keys. Key and value names compare without regard to ASCII letter case, as Windows does.
//
// Storage: one INI file, one section per key (named by its full path), one line per value
// (escaped name "=" escaped value; the default value is named "@"). The file belongs to the program:
// mode 0600, replaced atomically on every change. Every call reads the file anew, so several
// instances see each other's changes.
#include <string>
#include <vector>

namespace Platform {

// $XDG_CONFIG_HOME/Ravenquill/registry.ini (see config_folder).
std::wstring default_registry_file();

class registry_t {
public:
  // file empty: default_registry_file().
  explicit registry_t(std::wstring file = std::wstring());
  const std::wstring& file() const { return file_; }

  bool key_exists(const std::wstring& key) const;
  bool create_key(const std::wstring& key);  // true when it exists afterwards
  // Removes the key with all its sub-keys and values; false when it did not exist or on failure.
  bool delete_key(const std::wstring& key);

  bool read_string(const std::wstring& key, const std::wstring& name, std::wstring& value) const;
  bool value_exists(const std::wstring& key, const std::wstring& name) const;
  // Creates the key (and its parents) when missing.
  bool write_string(const std::wstring& key, const std::wstring& name, const std::wstring& value);
  // False when the value did not exist or on failure.
  bool delete_value(const std::wstring& key, const std::wstring& name);

  std::vector<std::wstring> sub_keys(const std::wstring& key) const;  // direct sub-keys, by name
  std::vector<std::wstring> value_names(const std::wstring& key) const;

private:
  std::wstring file_;
};

}  // namespace Platform
