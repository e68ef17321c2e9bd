#pragma once
// The first position of each guid in a list of siblings. Short lists are searched directly; longer
// ones through one flat open-addressed table, built in a single allocation. Internal to the
// bookmark model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace Core_Bookmarks {

// A fast hash for identifiers (GUID texts are random enough that a light mix spreads them).
inline uint64_t guid_hash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

class GuidPositions {
public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  GuidPositions() = default;

  // guid_at(i) gives the guid at position i as a view that outlives this object.
  template <class GuidAt>
  GuidPositions(size_t count, GuidAt guid_at) {
    guids_.reserve(count);
    for (size_t i = 0; i < count; ++i) guids_.push_back(guid_at(i));
    if (count <= kSmall) return;
    size_t capacity = 64;
    while (capacity < count * 2) capacity *= 2;
    mask_ = capacity - 1;
    table_.assign(capacity, 0);
    for (size_t i = 0; i < count; ++i) {
      for (size_t slot = hash(guids_[i]) & mask_;; slot = (slot + 1) & mask_) {
        if (table_[slot] == 0) {
          table_[slot] = static_cast<uint32_t>(i + 1);
          break;
        }
        if (guids_[table_[slot] - 1] == guids_[i]) break;  // the first holder stays
      }
    }
  }

  size_t find(std::string_view guid) const {
    if (table_.empty()) {
      for (size_t i = 0; i < guids_.size(); ++i)
        if (guids_[i] == guid) return i;
      return npos;
    }
    for (size_t slot = hash(guid) & mask_;; slot = (slot + 1) & mask_) {
      const uint32_t entry = table_[slot];
      if (entry == 0) return npos;
      if (guids_[entry - 1] == guid) return entry - 1;
    }
  }

  size_t size() const { return guids_.size(); }

private:
  static constexpr size_t kSmall = 16;
  static size_t hash(std::string_view s) { return static_cast<size_t>(guid_hash(s)); }

  std::vector<std::string_view> guids_;
  std::vector<uint32_t> table_;
  size_t mask_ = 0;
};

}  // namespace Core_Bookmarks
