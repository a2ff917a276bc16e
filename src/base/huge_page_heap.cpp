#include "base/huge_page_heap.h"

#if defined(__linux__) && defined(__GLIBC__)

#include <fcntl.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define ZENTREL_HUGE_PAGE_HEAP 1

#endif

namespace zentrel {

#ifdef ZENTREL_HUGE_PAGE_HEAP

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugeHeapName = "glibc.malloc.hugetlb";
constexpr const char* kHugeHeap = "glibc.malloc.hugetlb=1";
// Set for the started program: the process id of the program that sets it
// (the start executes the next program in the same process), then "=" and
// the value GLIBC_TUNABLES had before, or nothing when it was not set. A note
// of another process (left in the environment by an earlier start, a shell,
// a parent) is not this start's and says nothing about the user's value.
constexpr const char* kBefore = "ZENTREL_TUNABLES_BEFORE";

// Only the main heap grows in huge-page steps: blocks the C library maps on
// their own (from 128 KiB by default) are smaller than a huge page and fault
// in 4 KiB at a time, and so does a heap that grows by a little at a time.
// Blocks up to 32 MiB (the library's largest threshold) therefore come from
// the heap, which grows by at least 4 MiB at a time. Threads share that heap:
// a heap of a thread's own would start with a fresh huge page (2 MiB to clear
// and keep) for the few bytes a short-lived worker allocates.
struct HeapSetting {
  const char* name;
  const char* value;
};
constexpr HeapSetting kHeapGrowth[] = {
    {"glibc.malloc.mmap_threshold", "33554432"},
    {"glibc.malloc.top_pad", "4194304"},  // kHugePageHeapTopPad
    {"glibc.malloc.arena_max", "1"},
};

// Set when the heap runs with our top pad.
bool gActive = false;

// The value of the setting `name` in a GLIBC_TUNABLES text
// ("name=value:name=value"), or nullptr when it is not there.
const char* tunableValue(const char* tunables, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const char* p = tunables; p && *p;) {
    if (std::strncmp(p, name, length) == 0 && p[length] == '=') return p + length + 1;
    p = std::strchr(p, ':');
    if (p) ++p;
  }
  return nullptr;
}

bool hasTunable(const char* tunables, const char* name) { return tunableValue(tunables, name) != nullptr; }

// Whether the setting `name` is there with exactly `value`.
bool tunableIs(const char* tunables, const char* name, const char* value) {
  const char* v = tunableValue(tunables, name);
  const std::size_t length = std::strlen(value);
  return v && std::strncmp(v, value, length) == 0 && (v[length] == ':' || v[length] == '\0');
}

// "always [madvise] never": huge pages only for memory that asks for them.
bool kernelGrantsOnRequest() {
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char modes[128];
  const ssize_t n = read(fd, modes, sizeof modes - 1);
  close(fd);
  if (n <= 0) return false;
  modes[n] = '\0';
  return std::strstr(modes, "[madvise]") != nullptr;
}

// The note of this start, after its process id: "" or "=value". nullptr
// when there is none or it is another process's.
const char* ownNote() {
  const char* note = std::getenv(kBefore);
  if (!note) return nullptr;
  unsigned long long pid = 0;
  const char* p = note;
  for (; *p >= '0' && *p <= '9' && p - note < 20; ++p) pid = pid * 10 + unsigned(*p - '0');
  if (p == note || (*p != '\0' && *p != '=')) return nullptr;
  return pid == static_cast<unsigned long long>(getpid()) ? p : nullptr;
}

// Notes GLIBC_TUNABLES as it is now (`current`, nullptr when unset) for this
// start, unless this start noted it already: "<pid>" or "<pid>=value".
bool noteBefore(const char* current) {
  if (ownNote()) return true;
  constexpr std::size_t kPidDigits = 20;
  char* before = static_cast<char*>(std::malloc(kPidDigits + (current ? std::strlen(current) + 2 : 1)));
  if (!before) return false;
  char digits[kPidDigits];
  std::size_t n = 0;
  for (unsigned long long pid = static_cast<unsigned long long>(getpid()); n == 0 || pid > 0; pid /= 10)
    digits[n++] = char('0' + pid % 10);
  for (std::size_t i = 0; i < n; ++i) before[i] = digits[n - 1 - i];
  before[n] = '\0';
  if (current) {
    std::strcat(before, "=");
    std::strcat(before, current);
  }
  const bool noted = setenv(kBefore, before, 1) == 0;
  std::free(before);
  return noted;
}

// Puts GLIBC_TUNABLES back as this start's note says and drops the note, so
// that the programs the application starts get the user's value, whichever
// of our settings (the huge-page heap's, or the arena bound alone) were
// added. Returns whether the environment held the huge-page heap's
// settings, noted by addHugePageHeapSettings() for this start; a note of
// another process is dropped and nothing else changes. `userTopPad` tells
// whether the value before held a top pad.
bool restoreTunables(bool* userTopPad) {
  const char* before = ownNote();
  if (!before) {
    unsetenv(kBefore);
    return false;
  }
  const char* current = std::getenv(kTunables);
  const bool hugePageHeap = current && tunableIs(current, kHugeHeapName, "1");
  // The note's text stays valid while GLIBC_TUNABLES changes: it is another
  // variable's.
  if (before[0] == '=') {
    *userTopPad = hasTunable(before + 1, "glibc.malloc.top_pad");
    setenv(kTunables, before + 1, 1);
  } else {
    *userTopPad = false;
    unsetenv(kTunables);
  }
  unsetenv(kBefore);
  return hugePageHeap;
}

// Huge pages back only whole, aligned 2 MiB blocks that the heap covers
// from their first touch. Two parts of a fresh heap fall short of that:
// - its end: the first growth of the heap does not end on a boundary (later
//   growths and trims do), so whatever is touched up to the end before the
//   heap grows again turns the block into 4 KiB pages for good. One growth
//   past the free top, given back at once, leaves the end on a boundary.
// - its beginning, wherever the kernel put it: the part up to the first
//   boundary can only have 4 KiB pages, and whatever lands there next (often
//   the first large buffer of a database) faults in page by page. That part
//   of the free top is taken by one block held for the life of the process;
//   nothing writes into it but its header, so it costs address space only.
void alignHeapToHugePages() {
  auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  if (end == uintptr_t(-1)) return;
  if (end % kHugePageSize != 0) {
    void* volatile growth = std::malloc(mallinfo2().keepcost + kHugePageSize);
    std::free(growth);
    end = reinterpret_cast<uintptr_t>(sbrk(0));
  }
  const size_t topSize = mallinfo2().keepcost;
  if (topSize == 0 || topSize > end) return;
  const uintptr_t top = end - topSize;
  const uintptr_t boundary = (top + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const size_t gap = boundary - top;
  // Worth it only for a sizeable head, and only while the top holds more.
  if (gap < (size_t(64) << 10) || boundary >= end) return;
  // A block of `gap - 8` bytes takes exactly `gap` bytes of the heap with
  // its header; it is kept only when it really came from the top.
  void* block = std::malloc(gap - sizeof(size_t));
  if (!block) return;
  if (reinterpret_cast<uintptr_t>(block) != top + 2 * sizeof(size_t)) std::free(block);
  // Otherwise deliberately kept.
}

}  // namespace

#endif

bool hugePageHeapActive() {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  return gActive;
#else
  return false;
#endif
}

bool addArenaBound() {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  const char* current = std::getenv(kTunables);
  if (std::getenv("MALLOC_ARENA_MAX") || (current && hasTunable(current, "glibc.malloc.arena_max"))) return false;
  // The application puts the user's value back for the programs it starts.
  if (!noteBefore(current)) return false;
  char setting[64];
  std::snprintf(setting, sizeof setting, "glibc.malloc.arena_max=%d", kHeapArenas);
  const std::size_t size = (current ? std::strlen(current) : 0) + std::strlen(setting) + 2;
  char* value = static_cast<char*>(std::malloc(size));
  if (!value) return false;
  value[0] = '\0';
  if (current && *current) {
    std::strcat(value, current);
    std::strcat(value, ":");
  }
  std::strcat(value, setting);
  const bool added = setenv(kTunables, value, 1) == 0;
  std::free(value);
  return added;
#else
  return false;
#endif
}

bool addHugePageHeapSettings() {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  const char* current = std::getenv(kTunables);
  // The user's own hugetlb setting is left as it stands (also ours, added
  // already for a program that has not taken it up); so is a process that
  // does not run with its own rights.
  if (current && hasTunable(current, kHugeHeapName)) return false;
  if (getuid() != geteuid() || getgid() != getegid()) return false;
  if (!kernelGrantsOnRequest()) return false;
  std::size_t size = (current ? std::strlen(current) : 0) + std::strlen(kHugeHeap) + 2;
  for (const HeapSetting& setting : kHeapGrowth) size += std::strlen(setting.name) + std::strlen(setting.value) + 2;
  char* value = static_cast<char*>(std::malloc(size));
  bool added = false;
  if (value) {
    // The user's settings first, as they were; ours after them.
    value[0] = '\0';
    if (current && *current) {
      std::strcat(value, current);
      std::strcat(value, ":");
    }
    std::strcat(value, kHugeHeap);
    for (const HeapSetting& setting : kHeapGrowth) {
      if (current && hasTunable(current, setting.name)) continue;  // the user's own stands
      std::strcat(value, ":");
      std::strcat(value, setting.name);
      std::strcat(value, "=");
      std::strcat(value, setting.value);
    }
    if (noteBefore(current)) {
      added = setenv(kTunables, value, 1) == 0;
      if (!added) unsetenv(kBefore);
    }
  }
  std::free(value);
  return added;
#else
  return false;
#endif
}

void takeUpHugePageHeap() {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  bool userTopPad = false;
  if (restoreTunables(&userTopPad)) {
    // Started with the settings: the C library has read them.
    gActive = !userTopPad;
    alignHeapToHugePages();
    return;
  }
  const char* current = std::getenv(kTunables);
  if (current && tunableIs(current, kHugeHeapName, "1")) alignHeapToHugePages();
#endif
}

void preferHugePageHeap(char** argv) {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  // Started through the dynamic loader (ld-linux-x86-64.so.2 PROGRAM),
  // /proc/self/exe is the loader, not this program: no restart then.
  const bool restartable = argv && argv[0] && getauxval(AT_BASE) != 0;
  if (restartable && !ownNote() && addHugePageHeapSettings()) {
    execv("/proc/self/exe", argv);
    // Could not restart: go on as we are, with the environment as it was.
    bool userTopPad = false;
    restoreTunables(&userTopPad);
    return;
  }
  takeUpHugePageHeap();
#else
  (void)argv;
#endif
}

}  // namespace zentrel
