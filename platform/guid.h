#pragma once
// New globally unique identifiers: 16 random bytes with the version-4 and variant bits.
#include <array>
#include <cstdint>
#include <string>

namespace Platform {

using guid_bytes_t = std::array<uint8_t, 16>;

// False only when the system's random source fails.
bool new_guid(guid_bytes_t& out);

// The registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, 38 characters. The
// first three groups print the bytes as the little-endian numbers of the Windows GUID record.
std::string guid_to_text(const guid_bytes_t& g);

}  // namespace Platform
