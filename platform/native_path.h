#pragma once
// Wide paths and names as the rest of the program sees them, and the byte paths the file system uses.
// On this platform a file name is a sequence of bytes, normally UTF-8. Going to the file system we
// always build the path from our own UTF-8 bytes (never through the locale); coming back, bytes that
// are not UTF-8 become U+FFFD, so a stray name never turns a whole listing into empty text.
#include <filesystem>
#include <string>

namespace Platform {

std::filesystem::path to_native(const std::wstring& path);
std::wstring from_native(const std::filesystem::path& path);

// UTF-8 <-> wide, lenient: invalid input becomes U+FFFD instead of failing.
std::string wide_to_utf8_lenient(const std::wstring& s);
std::wstring utf8_to_wide_lenient(const std::string& s);

}  // namespace Platform
