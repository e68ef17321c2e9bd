/*
 * Hands out page-aligned memory in two ways. A request below one region is carved from 64 KB
 * regions. Each region is reserved with no access, its pages are committed one run at a time with
 * mprotect, and a bit mask records which pages are in use; the region is unmapped once its last
 * page is freed. A larger request gets its own anonymous mapping. When such a range is freed it
 * goes into a small oldest-first cache, and the next request of exactly the same rounded size
 * takes it back. All bookkeeping sits in one lazily created state behind one mutex, and most mmap,
 * munmap and memset calls run outside that lock.
 */
#include "core/common/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace Core_Common {

namespace {

constexpr size_t page_size = 4096;
constexpr size_t region_size = page_region_bytes;  // the allocation granularity: regions are reserved whole
constexpr size_t pages_per_region = region_size / page_size;
constexpr size_t max_allocation = size_t(1) << 30;
constexpr size_t huge_page_size = 2 * 1024 * 1024;

struct region_t {
  char* base = nullptr;
  // Only the low pages_per_region bits are used: 65536 / 4096 = 16 pages per region.
  uint32_t used = 0;  // bit i set: page i is committed
};

struct cached_range_t {
  char* base;
  size_t bytes;
};

struct page_allocator_state {
  std::mutex mutex;
  std::vector<region_t> regions;
  std::vector<cached_range_t> cache;  // freed large ranges, oldest first
  page_allocator_stats_t stats;
};

// Outlives every static pool: only page_allocator_release frees it, once nothing is allocated.
std::atomic<page_allocator_state*> g_state{nullptr};

std::mutex& state_creation_mutex() {
  static std::mutex m;
  return m;
}

// Double-checked creation: the acquire load is the usual path, and the mutex only decides which
// thread creates the state.
page_allocator_state& state() {
  page_allocator_state* s = g_state.load(std::memory_order_acquire);
  if (s) return *s;
  std::lock_guard<std::mutex> lock(state_creation_mutex());
  s = g_state.load(std::memory_order_relaxed);
  if (!s) {
    s = new page_allocator_state;
    g_state.store(s, std::memory_order_release);
  }
  return *s;
}

void check_system_sizes() {
  // Evaluated once; every rounding and page mask below assumes 4096-byte pages, so any other
  // system page size crashes.
  static const bool ok = sysconf(_SC_PAGESIZE) == static_cast<long>(page_size);
  if (!ok) crash();
}

uint32_t page_mask(size_t first, size_t count) {
  // For example, page_mask(2, 3) = 0b111 << 2 = 0x1C. The count >= 32 branch avoids shifting 1u by
  // 32, which is undefined.
  return ((count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1)) << first);
}

bool commit(char* p, size_t bytes) { return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0; }

void decommit(char* p, size_t bytes) {
  // Dropping the pages returns the memory and makes the next commit read zeros again.
  madvise(p, bytes, MADV_DONTNEED);
  // After PROT_NONE, any later access to these pages faults until they are committed again.
  mprotect(p, bytes, PROT_NONE);
}

// First fit: it tries every start offset in every region and takes the first run of free pages. If
// commit fails there it returns null without trying another spot. Only when no region has room
// does it reserve a new region and commit just the requested pages.
void* alloc_in_region(page_allocator_state& s, size_t pages) {
  for (region_t& r : s.regions) {
    for (size_t first = 0; first + pages <= pages_per_region; ++first) {
      uint32_t mask = page_mask(first, pages);
      if ((r.used & mask) == 0) {
        char* p = r.base + first * page_size;
        if (!commit(p, pages * page_size)) return nullptr;
        r.used |= mask;
        return p;
      }
    }
  }
  void* base = mmap(nullptr, region_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  region_t r;
  r.base = static_cast<char*>(base);
  if (!commit(r.base, pages * page_size)) {
    munmap(base, region_size);
    return nullptr;
  }
  r.used = page_mask(0, pages);
  s.regions.push_back(r);
  s.stats.regions = s.regions.size();
  return r.base;
}

// zeroed matters only for a reused cached range. Fresh mappings and newly committed region pages
// already read as zero.
void* allocate(size_t size, bool zeroed) {
  check_system_sizes();
  if (size == 0) return nullptr;
  if (size > max_allocation) crash();
  // Rounds up to whole pages: 5000 becomes 8192, which is 2 pages.
  size_t bytes = (size + page_size - 1) / page_size * page_size;
  page_allocator_state& s = state();
  // Exactly 65536 bytes or more takes the large path; 61440 bytes (15 pages) is the most a region
  // serves.
  if (bytes < region_size) {
    std::lock_guard<std::mutex> lock(s.mutex);
    void* p = alloc_in_region(s, bytes / page_size);
    if (!p) throw std::bad_alloc();
    s.stats.region_bytes += bytes;
    return p;
  }
  char* reused = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The newest range of exactly this size: it is the likeliest to be still in the CPU caches.
    for (size_t i = s.cache.size(); i-- > 0;) {
      if (s.cache[i].bytes != bytes) continue;
      reused = s.cache[i].base;
      s.cache.erase(s.cache.begin() + static_cast<std::ptrdiff_t>(i));
      s.stats.cached_bytes -= bytes;
      break;
    }
    if (reused) {
      s.stats.large_bytes += bytes;
      ++s.stats.large_count;
    }
  }
  if (reused) {
    if (zeroed) std::memset(reused, 0, bytes);
    return reused;
  }
  // A cache miss maps a fresh range outside the lock, so other threads can keep allocating.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A buffer of several MB is filled whole: faulting it in by 2 MB pages instead of 4 KB ones
  // measured three times faster for 10 MB. Only a hint; the system may ignore it.
  if (bytes >= huge_page_size) madvise(p, bytes, MADV_HUGEPAGE);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stats.large_bytes += bytes;
  ++s.stats.large_count;
  return p;
}

}  // namespace

void* alloc_pages(size_t size) { return allocate(size, true); }

void* alloc_pages_unzeroed(size_t size) { return allocate(size, false); }

void* realloc_pages(void* address, size_t old_size, size_t new_size) {
  // A null or zero-sized old allocation behaves like a fresh allocation that is not zeroed.
  if (!address || old_size == 0) return allocate(new_size, false);
  if (new_size > max_allocation) crash();
  size_t old_bytes = (old_size + page_size - 1) / page_size * page_size;
  size_t new_bytes = (new_size + page_size - 1) / page_size * page_size;
  // The same page count keeps the address: 5000 to 8000 bytes is 8192 bytes both times.
  if (new_bytes == old_bytes) return address;
  // Only a range that is large before and after can use mremap. Region pages belong to a shared
  // reservation, so they are moved by copying.
  if (old_bytes >= region_size && new_bytes >= region_size) {
    void* p = mremap(address, old_bytes, new_bytes, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
      if (new_bytes >= huge_page_size) madvise(p, new_bytes, MADV_HUGEPAGE);
      page_allocator_state& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stats.large_bytes = s.stats.large_bytes - old_bytes + new_bytes;
      return p;
    }
  }
  // This fallback also runs when mremap fails. With new_size 0, allocate returns null, the copy is
  // skipped and the old memory is still freed.
  void* p = allocate(new_size, false);
  if (new_size) std::memcpy(p, address, std::min(old_size, new_size));
  free_pages(address, old_size);
  return p;
}

void map_large_buffers_apart() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void release_page_cache() {
  page_allocator_state& s = state();
  std::vector<cached_range_t> released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Swapped out under the lock and unmapped after it, so other threads are not held up by
    // munmap.
    released.swap(s.cache);
    s.stats.cached_bytes = 0;
  }
  for (const cached_range_t& r : released) munmap(r.base, r.bytes);
}

void free_pages(void* address, size_t size) {
  if (!address || size == 0) return;
  size_t bytes = (size + page_size - 1) / page_size * page_size;
  page_allocator_state& s = state();
  if (bytes >= region_size) {
    std::vector<cached_range_t> released;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stats.large_bytes -= bytes;
      --s.stats.large_count;
      // A range bigger than the whole cache limit is never cached; it goes straight back to the
      // system.
      if (bytes <= page_cache_limit) {
        // Make room by giving the oldest ranges back to the system.
        size_t drop = 0;
        // Drops oldest ranges until the new one fits in bytes and leaves fewer than 8 ranges. For
        // example, with 3 MB cached in ranges of 1 MB and a 2 MB range being freed, one oldest
        // range is dropped.
        while (drop < s.cache.size() &&
               (s.stats.cached_bytes + bytes > page_cache_limit || s.cache.size() - drop >= page_cache_ranges)) {
          s.stats.cached_bytes -= s.cache[drop].bytes;
          ++drop;
        }
        released.assign(s.cache.begin(), s.cache.begin() + static_cast<std::ptrdiff_t>(drop));
        s.cache.erase(s.cache.begin(), s.cache.begin() + static_cast<std::ptrdiff_t>(drop));
        s.cache.push_back({static_cast<char*>(address), bytes});
        s.stats.cached_bytes += bytes;
      } else {
        released.push_back({static_cast<char*>(address), bytes});
      }
    }
    for (const cached_range_t& r : released) munmap(r.base, r.bytes);
    return;
  }
  char* p = static_cast<char*>(address);
  std::lock_guard<std::mutex> lock(s.mutex);
  // Linear search for the region that holds the address.
  for (size_t i = 0; i < s.regions.size(); ++i) {
    region_t& r = s.regions[i];
    if (p < r.base || p >= r.base + region_size) continue;
    size_t first = static_cast<size_t>(p - r.base) / page_size;
    size_t pages = bytes / page_size;
    uint32_t mask = page_mask(first, pages);
    // Freeing pages that are not in use, or at an address off a page boundary, is a caller bug.
    if ((p - r.base) % page_size != 0 || first + pages > pages_per_region || (r.used & mask) != mask) crash();
    decommit(p, bytes);
    r.used &= ~mask;
    s.stats.region_bytes -= bytes;
    // An empty region is unmapped at once; the erase shifts the indices, but the loop returns
    // right after it.
    if (r.used == 0) {
      munmap(r.base, region_size);
      s.regions.erase(s.regions.begin() + static_cast<std::ptrdiff_t>(i));
      s.stats.regions = s.regions.size();
    }
    return;
  }
  // A small size whose address lies in no region is not one of this allocator's allocations.
  crash();
}

bool page_allocator_release() {
  // The same mutex state() takes when it creates the state.
  std::lock_guard<std::mutex> creation(state_creation_mutex());
  page_allocator_state* s = g_state.load(std::memory_order_relaxed);
  if (!s) return true;
  std::vector<cached_range_t> cached;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    cached.swap(s->cache);
    s->stats.cached_bytes = 0;
    // large_count counts only live large allocations, because free_pages decrements it before
    // caching a range. Cached ranges therefore never keep the state alive.
    if (!s->regions.empty() || s->stats.large_count != 0) {
      s = nullptr;  // pages are still in use: keep the state
    }
  }
  // The cache is emptied even when the state must be kept.
  for (const cached_range_t& r : cached) munmap(r.base, r.bytes);
  if (!s) return false;
  g_state.store(nullptr, std::memory_order_release);
  delete s;
  return true;
}

page_allocator_stats_t page_allocator_stats() {
  page_allocator_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.stats;
}

bool try_page_allocator_stats(page_allocator_stats_t& out) {
  page_allocator_state& s = state();
  // Never blocks: it fails if any thread holds the counters' lock.
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out = s.stats;
  return true;
}

}  // namespace Core_Common
