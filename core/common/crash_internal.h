#pragma once
// Pieces of the crash report handler shared by its text report and its core-file writer. Every
// function here is async-signal-safe: fixed buffers, system calls, no allocation, no locks.
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace Core_Common {
namespace crash_detail {

// One line of /proc/self/maps.
struct mapping_t {
  uint64_t start, end, offset;
  bool read, write, exec, shared;
  const char* path;  // "" for anonymous memory; points into the maps text
};

constexpr size_t max_mappings = 8192;

struct maps_t {
  mapping_t items[max_mappings];
  size_t count;
};

// Reads /proc/self/maps into a static buffer and parses it.
bool read_maps(maps_t& maps);
// The mapping holding address, or null.
const mapping_t* find_mapping(const maps_t& maps, uint64_t address);

// The faulting thread as the core file records it.
struct core_thread_t {
  const ucontext_t* context;
  int signal;
  pid_t tid;
  uint64_t fs_base;
  uint16_t cs, ss;
};

// What install_crash_handler prepared for the core file.
struct core_process_t {
  const unsigned char* auxv;  // the process's auxiliary vector, as /proc/self/auxv gives it
  size_t auxv_size;
  const char* file_name;  // program file name
  const char* arguments;  // the command line, spaces between the arguments
};

// Writes an ELF core file of the process's memory and the faulting thread to fd. False when a
// write failed (the file may then be incomplete).
bool write_core(int fd, const maps_t& maps, const core_thread_t& thread, const core_process_t& process);

}  // namespace crash_detail
}  // namespace Core_Common
