#pragma once
// A link's receive or send queue: one side appends, the other takes every unread byte as one
// contiguous block and later says how many of them it consumed. The two sides may be different
// threads; every operation takes the queue's own lock.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/memory.h"

namespace Core_Wire {

// The unread bytes sit in one block, [head_, tail_). While the reader holds the bytes it took,
// the socket side appends behind them when the block has room (the bytes handed out never move)
// and otherwise into a back block, which the next take moves onto the end of the first.
//
// Blocks come unzeroed from the page allocator in powers of two from 64 KB: a link lives for one
// request, and the allocator hands the same sizes back from its cache without mapping or faulting
// in fresh pages.
class byte_queue {
public:
  byte_queue() = default;
  byte_queue(const byte_queue&) = delete;
  byte_queue& operator=(const byte_queue&) = delete;
  ~byte_queue() { Core_Common::free_pages(block_, capacity_); }

  void append(const char* data, size_t length) {
    if (length == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (back_.empty()) {
      if (length > capacity_ - tail_ && !handed_out_) make_room(length);
      if (length <= capacity_ - tail_) {
        std::memcpy(block_ + tail_, data, length);
        tail_ += length;
        return;
      }
    }
    back_.insert(back_.end(), data, data + length);
  }

  // Every unread byte, in one piece, and how many of them are new since the last hand-out. Stays
  // valid until consume; the caller gives up any earlier hand-out by calling take again.
  void take(const char*& data, size_t& length, size_t& fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!back_.empty()) {
      make_room(back_.size());
      std::memcpy(block_ + tail_, back_.data(), back_.size());
      tail_ += back_.size();
      back_.clear();
      if (back_.capacity() > spare_limit) std::vector<char>().swap(back_);
    }
    handed_out_ = true;
    data = block_ + head_;
    length = tail_ - head_;
    fresh = length - std::min(seen_, length);
    seen_ = length;
  }

  void consume(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    n = std::min(n, tail_ - head_);
    head_ += n;
    seen_ -= std::min(seen_, n);
    if (head_ == tail_) {
      head_ = tail_ = 0;
      if (capacity_ > spare_limit) {
        Core_Common::free_pages(block_, capacity_);
        block_ = nullptr;
        capacity_ = 0;
      }
    }
    handed_out_ = false;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tail_ - head_ + back_.size();
  }

private:
  static constexpr size_t min_block = 64 * 1024;
  static constexpr size_t spare_limit = 1024 * 1024;  // an empty queue keeps a block up to this size

  // Room for `more` bytes behind the unread ones, by sliding them to the start of the block or by
  // moving them into a larger one. Only while nothing is handed out.
  void make_room(size_t more) {
    size_t live = tail_ - head_;
    if (more <= capacity_ - tail_) return;
    if (more <= capacity_ - live && live <= capacity_ / 2) {
      // At least half the block comes free, so sliding stays cheap however the queue is used.
      std::memmove(block_, block_ + head_, live);
    } else {
      size_t capacity = std::max(min_block, capacity_ * 2);
      while (capacity - live < more) capacity *= 2;
      if (head_ == 0 && capacity_ >= spare_limit) {
        // A large block grows by remapping its pages rather than copying them.
        block_ = static_cast<char*>(Core_Common::realloc_pages(block_, capacity_, capacity));
      } else {
        // Smaller blocks come from the allocator's cache; copying them costs less than a remap.
        char* block = static_cast<char*>(Core_Common::alloc_pages_unzeroed(capacity));
        if (live) std::memcpy(block, block_ + head_, live);
        Core_Common::free_pages(block_, capacity_);
        block_ = block;
      }
      capacity_ = capacity;
    }
    head_ = 0;
    tail_ = live;
  }

  std::mutex mutex_;
  char* block_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;  // first unread byte
  size_t tail_ = 0;  // end of the unread bytes
  std::vector<char> back_;
  size_t seen_ = 0;  // bytes already offered and not yet consumed
  bool handed_out_ = false;
};

}  // namespace Core_Wire
