#pragma once
// A typed key/value store of settings, kept in an XML file: document element, then "Settings",
// then one element per entry named by its key, with a "description" attribute and the value as text.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Core_Common {

class InterfaceOption {
public:
  using value_t = std::variant<std::wstring, int64_t, bool>;

  struct entry_t {
    std::wstring key;
    value_t value;
    value_t default_value;
    std::wstring description;
    bool persistent = true;
  };

  virtual ~InterfaceOption() = default;

  // An existing key gets the new value and description (type, default and persistent flag stay);
  // a new key is appended with the value as its default too.
  void add_string_option(const std::wstring& key, const std::wstring& value, const std::wstring& description,
                         bool persistent);
  void add_int64_option(const std::wstring& key, int64_t value, const std::wstring& description, bool persistent);
  void add_bool_option(const std::wstring& key, bool value, const std::wstring& description, bool persistent);

  // Only an existing entry of the same type changes.
  void set_string(const std::wstring& key, const std::wstring& value);
  void set_int64(const std::wstring& key, int64_t value);
  void set_bool(const std::wstring& key, bool value);

  // A missing key or another type gives "", 0 or false.
  std::wstring get_string(const std::wstring& key) const;
  std::string get_string_ansi(const std::wstring& key) const;
  int64_t get_int64(const std::wstring& key) const;
  bool get_bool(const std::wstring& key) const;

  // False (outputs unchanged) unless the key exists with that type.
  bool get_string_details(const std::wstring& key, std::wstring& value, std::wstring& description,
                          std::wstring& default_value) const;
  bool get_int64_details(const std::wstring& key, int64_t& value, std::wstring& description,
                         int64_t& default_value) const;
  bool get_bool_details(const std::wstring& key, bool& value, std::wstring& description,
                        bool& default_value) const;

  // True when the file was parsed and its document element has a "Settings" child; otherwise
  // nothing changes.
  bool load(const std::wstring& path);
  // Writes the whole document atomically (temporary file, flush, rename; mode 0600). With
  // only_changed, entries equal to their default are left out.
  bool save(const std::wstring& path, const std::wstring& document_name, bool only_changed) const;
  // The document save() writes, as text.
  std::string to_text(const std::wstring& document_name, bool only_changed) const;

  const std::vector<entry_t>& entries() const { return entries_; }

private:
  entry_t* find(const std::wstring& key);
  const entry_t* find(const std::wstring& key) const;
  void add_option(const std::wstring& key, value_t value, const std::wstring& description, bool persistent);

  std::vector<entry_t> entries_;
};

}  // namespace Core_Common
