// Worker threads, the page allocator and the object pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/common/memory.h"
#include "core/common/threads.h"

using namespace Core_Common;
using namespace std::chrono_literals;

TEST(Threads, BasicRunsTheFunctionAndClearsRunning) {
  thread_basic t;
  std::promise<void> release;
  // The shared future holds the worker at the gate, so running() is checked while the function is
  // still running.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> ran{false};
  t.start([&] { gate.wait(); ran = true; }, "worker", thread_helper::below_normal);
  EXPECT_TRUE(t.running());
  release.set_value();
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.running());
  t.join();  // nothing started: nothing to do
}

TEST(Threads, AdvancedRunsTasksInOrderOnItsThread) {
  thread_advanced t;
  t.start("tasks", thread_helper::normal);
  std::vector<int> order;
  std::set<std::thread::id> ids;
  std::promise<void> done;
  // i is captured by value so each task records its own index; order and ids are only touched on
  // the worker thread until done is set.
  for (int i = 0; i < 20; ++i) t.post([&, i] { order.push_back(i); ids.insert(std::this_thread::get_id()); });
  t.post([&] { done.set_value(); });
  // Waits for the final task, which runs after all 20 posted before it.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  t.stop();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  ASSERT_EQ(ids.size(), 1u);
  // Every task ran on one thread, and that thread is not the test's.
  EXPECT_NE(*ids.begin(), std::this_thread::get_id());
}

TEST(Threads, AdvancedRunsItsIdleTaskWhenNothingArrives) {
  thread_advanced t;
  std::atomic<int> idle{0};
  // The idle task is set before start.
  t.set_idle_task([&] { ++idle; }, 5);
  t.start("idle", thread_helper::idle);
  // Polls for up to about two seconds until the idle task has run three times.
  for (int i = 0; i < 2000 && idle < 3; ++i) std::this_thread::sleep_for(1ms);
  t.stop();
  EXPECT_GE(idle.load(), 3);
}

TEST(Threads, StopWaitsForTheCurrentTaskAndDropsTheQueue) {
  thread_advanced t;
  t.start("stop", thread_helper::normal);
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first_done{false}, queued_ran{false};
  t.post([&] {
    entered.set_value();
    gate.wait();
    first_done = true;
  });
  t.post([&] { queued_ran = true; });
  // Waiting until the first task has begun guarantees the second is still queued when stop is
  // called.
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // let stop() raise its flag first
    release.set_value();
  });
  t.stop();
  releaser.join();
  EXPECT_TRUE(first_done) << "stop returns only after the running task ends";
  // Tasks still queued when stop is called are dropped, not run.
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(t.running());
}

TEST(PageAllocator, SmallBuffersShareRegionsAndComeBackZeroed) {
  const page_allocator_stats_t before = page_allocator_stats();
  // A zero-byte request gets null.
  EXPECT_EQ(alloc_pages(0), nullptr);
  std::vector<std::pair<char*, size_t>> blocks;
  // Each size is rounded up to whole 4096-byte pages: 1, 4096 and 100 take one page, 4097 takes
  // two and 12000 takes three, eight pages in all.
  for (size_t size : {1u, 4096u, 4097u, 12000u, 100u}) {
    char* p = static_cast<char*>(alloc_pages(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "size " << size;
    // Filled with 0xAB so that a later zero check shows the allocator cleared reused pages.
    std::memset(p, 0xAB, size);
    blocks.emplace_back(p, size);
  }
  page_allocator_stats_t during = page_allocator_stats();
  // (1+1+2+3+1) pages = 32768 bytes, drawn from a single new region.
  EXPECT_EQ(during.region_bytes - before.region_bytes, (1 + 1 + 2 + 3 + 1) * 4096u);
  EXPECT_EQ(during.regions - before.regions, 1u) << "eight pages fit in one 64 KB region";
  // Free one in the middle and ask again: the same pages come back, zeroed.
  char* middle = blocks[3].first;
  // Frees the three pages of the 12000-byte block; the same request then gets the same address
  // back.
  free_pages(middle, 12000);
  char* again = static_cast<char*>(alloc_pages(12000));
  EXPECT_EQ(again, middle);
  for (size_t i = 0; i < 12000; ++i) ASSERT_EQ(again[i], 0);
  blocks[3].first = again;
  for (auto& b : blocks) free_pages(b.first, b.second);
  const page_allocator_stats_t after = page_allocator_stats();
  EXPECT_EQ(after.region_bytes, before.region_bytes);
  // With every block freed, the counters return to where the test began.
  EXPECT_EQ(after.regions, before.regions) << "an empty region is released";
}

TEST(PageAllocator, LargeAllocationsAreCountedApart) {
  const page_allocator_stats_t before = page_allocator_stats();
  // 65537 bytes rounds up to 65536 + 4096 = 69632 bytes, counted as one large allocation rather
  // than region pages.
  char* p = static_cast<char*>(alloc_pages(65536 + 1));
  ASSERT_NE(p, nullptr);
  // Writing the byte just past 64 KiB shows that the extra page is usable.
  p[65536] = 1;
  EXPECT_EQ(page_allocator_stats().large_count, before.large_count + 1);
  EXPECT_EQ(page_allocator_stats().large_bytes, before.large_bytes + 65536 + 4096);
  free_pages(p, 65536 + 1);
  EXPECT_EQ(page_allocator_stats().large_count, before.large_count);
  EXPECT_EQ(page_allocator_stats().large_bytes, before.large_bytes);
}

TEST(PageAllocator, FreedLargeRangesAreReusedAndComeBackZeroed) {
  release_page_cache();  // earlier tests may have filled it; freeing would then evict
  EXPECT_EQ(page_allocator_stats().cached_bytes, 0u);
  // 300 KiB is 307200 bytes, exactly 75 pages, so the counters move by exactly size.
  const size_t size = 300 * 1024;
  char* p = static_cast<char*>(alloc_pages(size));
  std::memset(p, 0xAB, size);
  const page_allocator_stats_t held = page_allocator_stats();
  free_pages(p, size);
  const page_allocator_stats_t freed = page_allocator_stats();
  EXPECT_EQ(freed.large_count, held.large_count - 1);
  EXPECT_EQ(freed.large_bytes, held.large_bytes - size);
  // Freeing moves the range from the large counters into the cache of freed ranges.
  EXPECT_EQ(freed.cached_bytes, held.cached_bytes + size);
  char* q = static_cast<char*>(alloc_pages(size));
  EXPECT_EQ(q, p) << "the freed range is handed out again";
  // The cached range was filled with 0xAB, yet it comes back zeroed.
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(q[i], 0) << "byte " << i;
  EXPECT_EQ(page_allocator_stats().cached_bytes, freed.cached_bytes - size);
  EXPECT_EQ(page_allocator_stats().large_count, held.large_count);
  free_pages(q, size);
}

TEST(PageAllocator, TheCacheOfFreedRangesIsBounded) {
  release_page_cache();
  // More ranges than the cache keeps, then one larger than the whole cache.
  std::vector<std::pair<void*, size_t>> ranges;
  // Sizes 64 KiB, 128 KiB, and so on, page_cache_ranges + 4 of them, followed by one range larger
  // than page_cache_limit.
  for (size_t i = 0; i < page_cache_ranges + 4; ++i) ranges.emplace_back(alloc_pages(65536 * (i + 1)), 65536 * (i + 1));
  ranges.emplace_back(alloc_pages(page_cache_limit + 4096), page_cache_limit + 4096);
  for (auto& r : ranges) {
    free_pages(r.first, r.second);
    const page_allocator_stats_t s = page_allocator_stats();
    // After every free, the cache stays within page_cache_limit.
    EXPECT_LE(s.cached_bytes, page_cache_limit);
  }
  // A range too large to keep went back to the system; the cache still holds the latest ones.
  EXPECT_GT(page_allocator_stats().cached_bytes, 0u);
  // The size of the last range in the series, at index page_cache_ranges + 3.
  void* again = alloc_pages(65536 * (page_cache_ranges + 4));
  EXPECT_EQ(again, ranges[page_cache_ranges + 3].first) << "the newest range of the size is reused";
  free_pages(again, 65536 * (page_cache_ranges + 4));
}

TEST(PageAllocator, ReallocKeepsTheBytes) {
  // Large to larger (remapped), large to small, small to large.
  struct resize_case {
    size_t from, to;
  };
  for (const resize_case& c :
       {resize_case{1 << 20, 9 << 20}, resize_case{300 * 1024, 8000}, resize_case{8000, 300 * 1024}}) {
    const page_allocator_stats_t before = page_allocator_stats();
    char* p = static_cast<char*>(alloc_pages(c.from));
    // A pattern of i * 7 truncated to char, so any shift or loss of bytes shows.
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<char>(i * 7);
    char* q = static_cast<char*>(realloc_pages(p, c.from, c.to));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < std::min(c.from, c.to); ++i)
      ASSERT_EQ(q[i], static_cast<char>(i * 7)) << c.from << " -> " << c.to;
    q[c.to - 1] = 1;  // the whole new size is usable
    free_pages(q, c.to);
    // After the free, neither the large nor the region counters keep anything from the case.
    EXPECT_EQ(page_allocator_stats().large_bytes, before.large_bytes) << c.from << " -> " << c.to;
    EXPECT_EQ(page_allocator_stats().region_bytes, before.region_bytes) << c.from << " -> " << c.to;
  }
}

TEST(PageAllocator, CallerErrorsCrash) {
  // One byte over 1 GiB is refused with std::runtime_error.
  EXPECT_THROW(alloc_pages((size_t(1) << 30) + 1), std::runtime_error);
  int not_ours = 0;
  // An address the allocator never handed out is refused.
  EXPECT_THROW(free_pages(&not_ours, 16), std::runtime_error);
  char* p = static_cast<char*>(alloc_pages(4096));
  free_pages(p, 4096);
  char* q = static_cast<char*>(alloc_pages(4096));  // keeps the region alive
  // q + 4096 lies in a live region but was never allocated.
  EXPECT_THROW(free_pages(q + 4096, 4096), std::runtime_error) << "pages not in use";
  free_pages(q, 4096);
}

TEST(PageAllocator, ServesStdVectors) {
  byte_buffer buffer;
  // 200000 bytes pushed one at a time, so the buffer grows through several reallocations.
  for (int i = 0; i < 200000; ++i) buffer.push_back(static_cast<char>(i));
  EXPECT_EQ(buffer[199999], static_cast<char>(199999));
  // An ordinary buffer zero-fills what it grows by, even over bytes it held before.
  buffer.resize(100);
  // Bytes 100 to 149999 held values before the shrink, yet after the regrow they read zero.
  buffer.resize(150000);
  for (size_t i = 100; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
  // One filled by its caller is sized without being written; a copy of it is ordinary again.
  byte_buffer filled(300000, page_allocator<char>(true));
  std::memset(filled.data(), 0x5C, filled.size());
  byte_buffer copy(filled);
  EXPECT_EQ(copy, filled);
  // The copy's allocator drops the filled_by_caller flag.
  EXPECT_FALSE(copy.get_allocator().filled_by_caller);
  copy.resize(10);
  copy.resize(20);
  // Shrinking to 10 and growing to 20 zero-fills byte 15, as for any ordinary buffer.
  EXPECT_EQ(copy[15], 0);
}

namespace {
// A plain object of exactly N bytes, used to give the pool different object sizes.
template <size_t N>
struct blob {
  char bytes[N];
};
}  // namespace

template <size_t N>
void expect_geometry(size_t block, size_t per_block) {
  // A fresh pool for each size, so only its geometry is checked.
  pool_allocate_fast<blob<N>> pool;
  EXPECT_EQ(pool.block_size(), block) << "object size " << N;
  EXPECT_EQ(pool.objects_per_block(), per_block) << "object size " << N;
}

// The cases pin the rule: aim for 32 objects per block with a floor of 4096 bytes, rounded up to
// whole pages unless the object size is a multiple of 128.
TEST(ObjectPool, BlockGeometry) {
  expect_geometry<24>(4096, 4096 / 24);     // 24 x 32 is below the 4096 minimum
  expect_geometry<200>(8192, 8192 / 200);   // 6400 rounded up to whole pages
  expect_geometry<256>(8192, 32);           // a multiple of 128: 256 x 32 as it is
  expect_geometry<384>(12288, 32);
  expect_geometry<4096>(131072, 32);
}

TEST(ObjectPool, ReusesObjectsAndReleasesBlocksWithTheLast) {
  pool_allocate_fast<blob<200>> pool;
  std::vector<void*> objects;
  std::set<void*> distinct;
  // For 200-byte objects a block holds 8192 / 200 = 40, so 41 allocations force a second block.
  for (size_t i = 0; i < pool.objects_per_block() + 1; ++i) {
    void* p = pool.allocate(sizeof(blob<200>));
    std::memset(p, 0x5A, sizeof(blob<200>));
    objects.push_back(p);
    distinct.insert(p);
  }
  EXPECT_EQ(distinct.size(), objects.size());
  EXPECT_EQ(pool.blocks(), 2u);
  EXPECT_EQ(pool.live(), objects.size());
  void* last = objects.back();
  objects.pop_back();
  pool.deallocate(last, sizeof(blob<200>));
  // The most recently freed object is the next one handed out.
  EXPECT_EQ(pool.allocate(sizeof(blob<200>)), last) << "a freed object is handed out next";
  objects.push_back(last);
  for (void* p : objects) pool.deallocate(p, sizeof(blob<200>));
  EXPECT_EQ(pool.live(), 0u);
  // Freeing the last live object gives both blocks back.
  EXPECT_EQ(pool.blocks(), 0u);
  // Asking for 8 bytes is refused with std::runtime_error.
  EXPECT_THROW(pool.allocate(8), std::runtime_error);
  EXPECT_THROW(pool.deallocate(last, sizeof(blob<200>)), std::runtime_error) << "nothing is live";
}

TEST(ObjectPool, KeepsOneSpareBlockWhenAsked) {
  pool_allocate_fast<blob<200>> pool;
  // Asks the pool to keep one block once every object is freed.
  pool.keep_spare_block(true);
  std::vector<void*> objects;
  // 2 * 40 + 1 = 81 objects fill two blocks and start a third.
  for (size_t i = 0; i < pool.objects_per_block() * 2 + 1; ++i) objects.push_back(pool.allocate(sizeof(blob<200>)));
  EXPECT_EQ(pool.blocks(), 3u);
  for (void* p : objects) pool.deallocate(p, sizeof(blob<200>));
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(pool.blocks(), 1u) << "one block stays for the next object";
  // The spare block serves a whole block's worth of objects again, all distinct.
  std::set<void*> distinct;
  // A full block's worth of allocations comes out of the spare block with no new block.
  for (size_t i = 0; i < pool.objects_per_block(); ++i) distinct.insert(pool.allocate(sizeof(blob<200>)));
  EXPECT_EQ(distinct.size(), pool.objects_per_block());
  EXPECT_EQ(pool.blocks(), 1u);
  for (void* p : distinct) pool.deallocate(p, sizeof(blob<200>));
}

// An unloaded library gives everything back: the cache at once, the bookkeeping once nothing is
// allocated (the next allocation starts afresh). Pages other tests of this process still hold
// keep the bookkeeping alive.
TEST(PageAllocator, ReleaseGivesBackTheCacheAndKeepsStateWhilePagesAreInUse) {
  const auto before = Core_Common::page_allocator_stats();
  // Other tests in this process may still hold regions or large allocations, and release can only
  // succeed when none are held.
  const bool others_hold_pages = before.regions != 0 || before.large_count != 0;
  void* large = Core_Common::alloc_pages(256 * 1024);
  Core_Common::free_pages(large, 256 * 1024);  // cached for reuse
  EXPECT_GE(Core_Common::page_allocator_stats().cached_bytes, 256u * 1024);
  void* small = Core_Common::alloc_pages(4096);
  // While the small page is live, release returns false but still empties the cache.
  EXPECT_FALSE(Core_Common::page_allocator_release());  // a page is still in use
  EXPECT_EQ(Core_Common::page_allocator_stats().cached_bytes, 0u);
  static_cast<char*>(small)[4095] = 1;  // still usable
  Core_Common::free_pages(small, 4096);
  // Returns true only when no test in the process still holds pages.
  EXPECT_EQ(Core_Common::page_allocator_release(), !others_hold_pages);
  const auto after = Core_Common::page_allocator_stats();
  EXPECT_EQ(after.regions, before.regions);
  EXPECT_EQ(after.large_count, before.large_count);
  EXPECT_EQ(after.cached_bytes, 0u);
  // Two pages from fresh bookkeeping come back zeroed and add exactly 8192 region bytes.
  void* again = Core_Common::alloc_pages(8192);
  EXPECT_EQ(static_cast<char*>(again)[8191], 0);
  EXPECT_EQ(Core_Common::page_allocator_stats().region_bytes, before.region_bytes + 8192);
  Core_Common::free_pages(again, 8192);
}
