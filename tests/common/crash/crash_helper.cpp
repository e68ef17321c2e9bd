// Crashes in the way its argument names, with the crash handler installed, for the crash tests.
// Each faulting function keeps its own name in the binary so the dump can be checked for it.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/crash.h"
#include "core/common/threads.h"
#include "core/socket/socket.h"

namespace {

// Hides the null pointer from the optimiser, which would otherwise replace the store by a trap.
int* volatile g_null = nullptr;
std::atomic<int> g_ready{0};

__attribute__((noinline)) void fault_null_write_on_worker() {
  *g_null = 42;
}

int volatile g_stop_depth = -1;

// Recurses until the thread's stack is gone; the handler then runs on its own stack.
__attribute__((noinline)) int overflow_stack_on_worker(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_stop_depth) return 0;
  return overflow_stack_on_worker(depth + 1) + frame[0];
}

void overflow_stack() { overflow_stack_on_worker(0); }

__attribute__((noinline)) void throw_crash_invariant_on_worker() {
  Core_Common::crash();
}

__attribute__((noinline)) void abort_on_main_thread() {
  std::abort();
}

// Breaks the heap so that the next allocation from the top of the main heap is refused inside
// malloc, which then aborts with the heap's lock held.
__attribute__((noinline)) void fault_with_heap_lock_held() {
  char* block = nullptr;
  for (int i = 0; i < 100000; ++i) {
    block = static_cast<char*>(std::malloc(24));
    asm volatile("" : "+r"(block));  // the compiler may not reason about the bytes behind it
    // The 32-byte chunk ends 16 bytes behind the block; the next chunk's size field follows.
    size_t* next_size = reinterpret_cast<size_t*>(block + 24);
    char* next_chunk = block + 16;
    if (next_chunk + (*next_size & ~size_t(7)) == static_cast<char*>(sbrk(0))) break;  // the top
  }
  *reinterpret_cast<size_t*>(block + 24) = ~size_t(0xf);
  void* volatile big = std::malloc(100 * 1024);
  std::printf("not reached %p\n", big);
}

__attribute__((noinline)) void fault_on_two_threads_at_once() {
  ++g_ready;
  while (g_ready.load() < 2) {
  }
  *g_null = 7;
}

void run_and_wait(Core_Common::thread_basic& t, void (*fn)()) {
  t.start(fn, "crash-helper", Core_Common::thread_helper::normal);
  t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (!Core_Common::install_crash_handler()) {
    std::fprintf(stderr, "crash handler not installed\n");
    return 3;
  }
  Core_Socket::socket_module_init();  // the report shows its start-up text
  Core_Common::set_crash_text(L"empty timer func:probe");
  Core_Common::thread_basic first, second;
  if (mode == "null-write") {
    run_and_wait(first, fault_null_write_on_worker);
  } else if (mode == "stack-overflow") {
    run_and_wait(first, overflow_stack);
  } else if (mode == "exception") {
    run_and_wait(first, throw_crash_invariant_on_worker);
  } else if (mode == "abort") {
    abort_on_main_thread();
  } else if (mode == "heap-lock") {
    fault_with_heap_lock_held();
  } else if (mode == "two-threads") {
    first.start(fault_on_two_threads_at_once, "crash-helper", Core_Common::thread_helper::normal);
    second.start(fault_on_two_threads_at_once, "crash-helper", Core_Common::thread_helper::normal);
    first.join();
    second.join();
  } else {
    return 2;
  }
  return 0;  // not reached when the crash happened
}
