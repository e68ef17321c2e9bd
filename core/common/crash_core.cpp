// The crash dump as an ELF core file, written from the signal handler itself: no second process
// and no library call that could need a lock the faulting thread holds. gdb opens it with the
// program: gdb <program> CRASH.DMP. It holds the faulting thread's registers and the memory that
// gdb cannot read from the program's files (anonymous memory, stacks, heap, written data, ELF
// headers); code and large read-only file contents stay in the files on disk.
#include "core/common/crash_internal.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Core_Common {
namespace crash_detail {

namespace {

constexpr uint64_t page = 4096;
// A read-only file mapping up to this size is copied (relocation-protected data such as the
// dynamic section lives in one); larger ones are read from the file by the debugger.
constexpr uint64_t small_readonly_mapping = 1024 * 1024;

char g_maps_text[4 * 1024 * 1024];
Elf64_Phdr g_headers[max_mappings + 1];
unsigned char g_notes[16 * 1024];

uint64_t parse_hex(const char*& p) {
  uint64_t v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else
      return v;
  }
}

void skip_field(const char*& p) {
  while (*p && *p != ' ' && *p != '\n') ++p;
  while (*p == ' ') ++p;
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies memory to the file at its current offset. The kernel reads the memory, so a page that
// vanished since the maps were read fails the write instead of faulting here; it is left as a
// hole of zeros.
bool copy_memory(int fd, uint64_t address, uint64_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, reinterpret_cast<const void*>(address), length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EFAULT) {
      uint64_t skip = page - (address % page);
      if (skip > length) skip = length;
      if (::lseek(fd, static_cast<off_t>(skip), SEEK_CUR) < 0) return false;
      address += skip;
      length -= skip;
      continue;
    }
    if (n <= 0) return false;
    address += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

class note_writer {
public:
  bool add(uint32_t type, const void* desc, size_t size) {
    const size_t needed = sizeof(Elf64_Nhdr) + 8 + ((size + 3) & ~size_t(3));
    if (used_ + needed > sizeof(g_notes)) return false;
    Elf64_Nhdr header{};
    header.n_namesz = 5;  // "CORE" and its terminator
    header.n_descsz = static_cast<Elf64_Word>(size);
    header.n_type = type;
    std::memcpy(g_notes + used_, &header, sizeof(header));
    used_ += sizeof(header);
    std::memcpy(g_notes + used_, "CORE\0\0\0", 8);
    used_ += 8;
    std::memcpy(g_notes + used_, desc, size);
    used_ += size;
    while (used_ % 4) g_notes[used_++] = 0;
    return true;
  }
  size_t size() const { return used_; }

private:
  size_t used_ = 0;
};

void copy_text(char* out, size_t capacity, const char* in) {
  size_t i = 0;
  for (; in && in[i] && i + 1 < capacity; ++i) out[i] = in[i];
  out[i] = 0;
}

// How much of a mapping the core file carries.
uint64_t bytes_to_copy(const mapping_t& m) {
  const uint64_t size = m.end - m.start;
  if (std::strncmp(m.path, "/dev/", 5) == 0 && std::strncmp(m.path, "/dev/shm/", 9) != 0) return 0;
  bool anonymous = m.path[0] == 0 || m.path[0] == '[';
  if (anonymous || m.write) return size;
  if (!m.exec && size <= small_readonly_mapping) return size;
  if (m.offset == 0) return size < page ? size : page;  // the ELF headers, for build-id matching
  return 0;
}

}  // namespace

bool read_maps(maps_t& maps) {
  maps.count = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  for (;;) {
    if (used + 1 >= sizeof(g_maps_text)) break;
    ssize_t n = ::read(fd, g_maps_text + used, sizeof(g_maps_text) - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  g_maps_text[used] = 0;
  const char* p = g_maps_text;
  while (*p && maps.count < max_mappings) {
    char* line_end = const_cast<char*>(p);
    while (*line_end && *line_end != '\n') ++line_end;
    if (!*line_end) break;  // a line cut off by the buffer's end
    *line_end = 0;
    mapping_t& m = maps.items[maps.count];
    m.start = parse_hex(p);
    if (*p == '-') ++p;
    m.end = parse_hex(p);
    while (*p == ' ') ++p;
    m.read = p[0] == 'r';
    m.write = p[1] == 'w';
    m.exec = p[2] == 'x';
    m.shared = p[3] == 's';
    skip_field(p);
    m.offset = parse_hex(p);
    while (*p == ' ') ++p;
    skip_field(p);  // device
    skip_field(p);  // inode
    m.path = p;
    if (m.end > m.start) ++maps.count;
    p = line_end + 1;
  }
  return maps.count > 0;
}

const mapping_t* find_mapping(const maps_t& maps, uint64_t address) {
  for (size_t i = 0; i < maps.count; ++i)
    if (address >= maps.items[i].start && address < maps.items[i].end) return &maps.items[i];
  return nullptr;
}

bool write_core(int fd, const maps_t& maps, const core_thread_t& thread, const core_process_t& process) {
#if defined(__x86_64__)
  // Notes: the thread's status and registers, the process, the auxiliary vector (the debugger
  // finds where the program was loaded from it) and the floating-point registers.
  note_writer notes;
  const greg_t* g = thread.context->uc_mcontext.gregs;
  user_regs_struct regs{};
  regs.r15 = static_cast<unsigned long long>(g[REG_R15]);
  regs.r14 = static_cast<unsigned long long>(g[REG_R14]);
  regs.r13 = static_cast<unsigned long long>(g[REG_R13]);
  regs.r12 = static_cast<unsigned long long>(g[REG_R12]);
  regs.rbp = static_cast<unsigned long long>(g[REG_RBP]);
  regs.rbx = static_cast<unsigned long long>(g[REG_RBX]);
  regs.r11 = static_cast<unsigned long long>(g[REG_R11]);
  regs.r10 = static_cast<unsigned long long>(g[REG_R10]);
  regs.r9 = static_cast<unsigned long long>(g[REG_R9]);
  regs.r8 = static_cast<unsigned long long>(g[REG_R8]);
  regs.rax = static_cast<unsigned long long>(g[REG_RAX]);
  regs.rcx = static_cast<unsigned long long>(g[REG_RCX]);
  regs.rdx = static_cast<unsigned long long>(g[REG_RDX]);
  regs.rsi = static_cast<unsigned long long>(g[REG_RSI]);
  regs.rdi = static_cast<unsigned long long>(g[REG_RDI]);
  regs.orig_rax = ~0ull;  // not in a system call
  regs.rip = static_cast<unsigned long long>(g[REG_RIP]);
  regs.cs = thread.cs;
  regs.eflags = static_cast<unsigned long long>(g[REG_EFL]);
  regs.rsp = static_cast<unsigned long long>(g[REG_RSP]);
  regs.ss = thread.ss;
  regs.fs_base = thread.fs_base;
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  regs.gs = (segments >> 16) & 0xffff;
  regs.fs = (segments >> 32) & 0xffff;

  elf_prstatus status{};
  static_assert(sizeof(status.pr_reg) == sizeof(regs), "register set layout");
  status.pr_info.si_signo = thread.signal;
  status.pr_cursig = static_cast<short>(thread.signal);
  status.pr_pid = thread.tid;
  status.pr_ppid = ::getppid();
  status.pr_pgrp = ::getpgrp();
  status.pr_sid = ::getsid(0);
  std::memcpy(&status.pr_reg, &regs, sizeof(regs));
  status.pr_fpvalid = thread.context->uc_mcontext.fpregs ? 1 : 0;
  if (!notes.add(NT_PRSTATUS, &status, sizeof(status))) return false;

  elf_prpsinfo info{};
  info.pr_sname = 'R';
  info.pr_uid = ::getuid();
  info.pr_gid = ::getgid();
  info.pr_pid = ::getpid();
  info.pr_ppid = ::getppid();
  info.pr_pgrp = ::getpgrp();
  info.pr_sid = ::getsid(0);
  copy_text(info.pr_fname, sizeof(info.pr_fname), process.file_name);
  copy_text(info.pr_psargs, sizeof(info.pr_psargs), process.arguments);
  if (!notes.add(NT_PRPSINFO, &info, sizeof(info))) return false;
  if (process.auxv_size && !notes.add(NT_AUXV, process.auxv, process.auxv_size)) return false;
  if (thread.context->uc_mcontext.fpregs) {
    static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE area");
    if (!notes.add(NT_FPREGSET, thread.context->uc_mcontext.fpregs, sizeof(user_fpregs_struct))) return false;
  }

  // Program headers: the notes, then one load segment per readable mapping.
  size_t count = 0;
  Elf64_Phdr& note_header = g_headers[count++];
  note_header = Elf64_Phdr{};
  note_header.p_type = PT_NOTE;
  note_header.p_filesz = notes.size();
  note_header.p_align = 4;
  size_t loads_at = count;
  for (size_t i = 0; i < maps.count && count < max_mappings + 1; ++i) {
    const mapping_t& m = maps.items[i];
    if (!m.read) continue;
    if (std::strcmp(m.path, "[vvar]") == 0 || std::strcmp(m.path, "[vsyscall]") == 0) continue;
    Elf64_Phdr& h = g_headers[count++];
    h = Elf64_Phdr{};
    h.p_type = PT_LOAD;
    h.p_vaddr = m.start;
    h.p_memsz = m.end - m.start;
    h.p_filesz = bytes_to_copy(m);
    h.p_flags = PF_R | (m.write ? PF_W : 0) | (m.exec ? PF_X : 0);
    h.p_align = page;
  }
  const uint64_t headers_end = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Phdr);
  note_header.p_offset = headers_end;
  uint64_t offset = (headers_end + notes.size() + page - 1) / page * page;
  for (size_t i = loads_at; i < count; ++i) {
    g_headers[i].p_offset = offset;
    offset += (g_headers[i].p_filesz + page - 1) / page * page;
  }

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(count);  // fewer than 0xffff: max_mappings is below

  if (!write_all(fd, &header, sizeof(header))) return false;
  if (!write_all(fd, g_headers, count * sizeof(Elf64_Phdr))) return false;
  if (!write_all(fd, g_notes, notes.size())) return false;
  for (size_t i = loads_at; i < count; ++i) {
    const Elf64_Phdr& h = g_headers[i];
    if (h.p_filesz == 0) continue;
    if (::lseek(fd, static_cast<off_t>(h.p_offset), SEEK_SET) < 0) return false;
    if (!copy_memory(fd, h.p_vaddr, h.p_filesz)) return false;
  }
  // Holes at the end read as zeros.
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return false;
  return true;
#else
  (void)fd;
  (void)maps;
  (void)thread;
  (void)process;
  return false;  // only the x86-64 register layout is written
#endif
}

}  // namespace crash_detail
}  // namespace Core_Common
