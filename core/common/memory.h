#pragma once
// Page allocator for byte buffers and a fixed-size object pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/common/crash.h"

namespace Core_Common {

// Committed, zero-filled, read-write memory of at least size bytes (null for 0).
// Below 64 KB carved page by page from reserved 64 KB regions; larger sizes get their own range.
// A freed large range is kept for reuse (a few of them, a few MB in all) and zeroed again when it
// is handed out: mapping, faulting in and unmapping a fresh range costs far more than zeroing one.
void* alloc_pages(size_t size);
void free_pages(void* address, size_t size);
// The same without the zeroing of a reused range, for callers that write before they read.
void* alloc_pages_unzeroed(size_t size);
// Moves an allocation to new_size bytes, keeping its first min(old_size, new_size) bytes; the
// rest is unspecified. A large range grows by remapping its pages, without copying them.
void* realloc_pages(void* address, size_t old_size, size_t new_size);

// Freed large ranges kept for reuse: at most this many bytes, in at most this many ranges.
constexpr size_t page_cache_limit = 4 * 1024 * 1024;
constexpr size_t page_cache_ranges = 8;

// Gives every kept range back to the system (for a host short of memory, and for tests that need
// the cache empty).
void release_page_cache();

// The C library's heap, for hosts that hold whole bookmark trees. The library raises the size from
// which it maps a buffer on its own to the largest buffer freed so far (up to 32 MB), so after one
// sync of a large tree the next sync's texts and tables come from the heap, where they stay
// resident and fragmented after they are freed. Fixes that size at 256 KB; called once at start.
void map_large_buffers_apart();
// Hands the heap's free pages back to the system: after a sync the trees and texts it made are
// gone, and a program that then waits for the next one should not keep their pages.
void return_free_memory();

struct page_allocator_stats_t {
  size_t region_bytes = 0;       // bytes committed inside regions
  size_t large_bytes = 0;        // bytes of large allocations
  size_t large_count = 0;        // number of large allocations
  size_t regions = 0;            // reserved regions
  size_t cached_bytes = 0;       // freed large ranges kept for reuse
};
page_allocator_stats_t page_allocator_stats();
// For the crash report, which must not wait: false (and nothing read) when the counters' lock is
// taken, perhaps by the thread that faulted.
bool try_page_allocator_stats(page_allocator_stats_t& out);
// Bytes of one reserved region.
constexpr size_t page_region_bytes = 64 * 1024;

// Gives the cached ranges back to the system and, when no page is allocated any more, frees the
// allocator's own bookkeeping (a later allocation starts afresh). For a library that is unloaded:
// call it when no other thread of the library runs. Returns whether nothing was left in use.
bool page_allocator_release();

// std allocator over the page allocator, for the request and reply byte buffers.
//
// One made with filled_by_caller leaves new elements unwritten and takes reused memory unzeroed,
// for a buffer that is sized and then overwritten whole at once: a payload copy then passes over
// its bytes once instead of three times. A copy of such a buffer gets an ordinary allocator.
template <class T>
struct page_allocator {
  using value_type = T;
  page_allocator() noexcept = default;
  explicit page_allocator(bool filled_by_caller) noexcept : filled_by_caller(filled_by_caller) {}
  template <class U>
  page_allocator(const page_allocator<U>& other) noexcept : filled_by_caller(other.filled_by_caller) {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(filled_by_caller ? alloc_pages_unzeroed(n * sizeof(T)) : alloc_pages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_pages(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) {
    if (filled_by_caller)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U();
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  page_allocator select_on_container_copy_construction() const noexcept { return page_allocator(); }
  template <class U>
  bool operator==(const page_allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const page_allocator<U>&) const noexcept { return false; }

  bool filled_by_caller = false;
};

using byte_buffer = std::vector<char, page_allocator<char>>;

// Free-list pool of fixed-size objects; blocks come from the page allocator. When the last live
// object is returned every block is released, except one block when keep_spare_block is set: a
// pool whose objects come and go one at a time (a connection per request) then does not map and
// unmap a block for every object.
template <class T, size_t ObjectsPerBlock = 32, size_t MinBlock = 4096>
class pool_allocate_fast {
public:
  static constexpr size_t object_size = sizeof(T) < 4 ? 4 : (sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T));

  pool_allocate_fast() {
    size_t block = object_size * ObjectsPerBlock;
    if (block < MinBlock) block = MinBlock;
    if (object_size % 128 != 0) block = (block + 4095) / 4096 * 4096;
    block_size_ = block;
    per_block_ = block / object_size;
  }
  ~pool_allocate_fast() {
    for (void* b : blocks_) free_pages(b, block_size_);
  }
  pool_allocate_fast(const pool_allocate_fast&) = delete;
  pool_allocate_fast& operator=(const pool_allocate_fast&) = delete;

  void* allocate(size_t size) {
    if (size != sizeof(T)) crash();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++live_;
    if (!free_) {
      // Objects are constructed over whatever the block holds.
      char* block = static_cast<char*>(alloc_pages_unzeroed(block_size_));
      blocks_.push_back(block);
      chain(block);
    }
    void* obj = free_;
    free_ = *static_cast<void**>(obj);
    return obj;
  }

  void deallocate(void* obj, size_t size) {
    if (size != sizeof(T)) crash();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (live_ == 0) crash();
    --live_;
    if (live_ > 0) {
      *static_cast<void**>(obj) = free_;
      free_ = obj;
      return;
    }
    if (keep_spare_ && !blocks_.empty()) {
      // Keep the first block, its objects chained afresh; give the others back.
      for (size_t i = 1; i < blocks_.size(); ++i) free_pages(blocks_[i], block_size_);
      blocks_.resize(1);
      free_ = nullptr;
      chain(static_cast<char*>(blocks_[0]));
      return;
    }
    for (void* b : blocks_) free_pages(b, block_size_);
    blocks_.clear();
    free_ = nullptr;
  }

  void keep_spare_block(bool keep) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    keep_spare_ = keep;
  }

  size_t live() const { std::lock_guard<std::recursive_mutex> lock(mutex_); return live_; }
  size_t blocks() const { std::lock_guard<std::recursive_mutex> lock(mutex_); return blocks_.size(); }
  size_t block_size() const { return block_size_; }
  size_t objects_per_block() const { return per_block_; }

private:
  // Puts every object of the block onto the free list, the first one at its head.
  void chain(char* block) {
    for (size_t i = per_block_; i-- > 0;) {
      void* obj = block + i * object_size;
      *static_cast<void**>(obj) = free_;
      free_ = obj;
    }
  }

  mutable std::recursive_mutex mutex_;
  std::vector<void*> blocks_;
  void* free_ = nullptr;
  size_t block_size_ = 0;
  size_t per_block_ = 0;
  size_t live_ = 0;
  bool keep_spare_ = false;
};

// The pool behind one class's operator new and delete, for objects that come and go one per
// request (its spare block is kept). Created on first use and not destroyed with the other
// statics, so an object released during static destruction still finds it; release() frees it
// once no object is left, so an unloaded library (the browser component) leaves nothing behind.
template <class T>
class shared_object_pool {
public:
  static pool_allocate_fast<T>& get() {
    auto* p = instance().load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> lock(mutex());
    p = instance().load(std::memory_order_relaxed);
    if (!p) {
      p = new pool_allocate_fast<T>;
      p->keep_spare_block(true);
      instance().store(p, std::memory_order_release);
    }
    return *p;
  }
  static void release() {
    std::lock_guard<std::mutex> lock(mutex());
    auto* p = instance().load(std::memory_order_relaxed);
    if (!p || p->live() != 0) return;
    instance().store(nullptr, std::memory_order_release);
    delete p;
  }

private:
  static std::atomic<pool_allocate_fast<T>*>& instance() {
    static std::atomic<pool_allocate_fast<T>*> p{nullptr};
    return p;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

}  // namespace Core_Common
