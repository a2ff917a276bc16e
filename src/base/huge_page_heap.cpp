#include "base/huge_page_heap.h"

#if defined(__linux__) && defined(__GLIBC__)

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#define ZENTREL_HUGE_PAGE_HEAP 1

#endif

namespace zentrel {

#ifdef ZENTREL_HUGE_PAGE_HEAP

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugeHeap = "glibc.malloc.hugetlb=1";
// Set for the restarted process: "=" and the value GLIBC_TUNABLES had before,
// or empty when it was not set.
constexpr const char* kBefore = "ZENTREL_TUNABLES_BEFORE";

void restoreTunables(const std::string& original) {
  if (original.empty())
    unsetenv(kTunables);
  else
    setenv(kTunables, original.c_str() + 1, 1);
}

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

// Set in the restarted process when the heap runs with our top pad.
bool gActive = false;

// "always [madvise] never": huge pages only for memory that asks for them.
bool kernelGrantsOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return modes.find("[madvise]") != std::string::npos;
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

void preferHugePageHeap(char** argv) {
#ifdef ZENTREL_HUGE_PAGE_HEAP
  if (!argv || !argv[0]) return;
  if (const char* before = std::getenv(kBefore)) {
    // Restarted with the settings: the C library has read them. Programs this
    // one starts get the environment as it was.
    const std::string original = before;
    unsetenv(kBefore);
    restoreTunables(original);
    gActive = original.find("glibc.malloc.top_pad") == std::string::npos;
    alignHeapToHugePages();
    return;
  }
  const char* current = std::getenv(kTunables);
  // The user's own hugetlb setting is left as it stands; so is a process that
  // does not run with its own rights.
  if (current && std::strstr(current, "glibc.malloc.hugetlb")) {
    if (std::strstr(current, kHugeHeap)) alignHeapToHugePages();
    return;
  }
  if (getuid() != geteuid() || getgid() != getegid()) return;
  if (!kernelGrantsOnRequest()) return;
  const std::string original = current ? std::string("=") + current : std::string();
  std::string value = current && *current ? std::string(current) + ":" + kHugeHeap : kHugeHeap;
  for (const HeapSetting& setting : kHeapGrowth) {
    if (current && std::strstr(current, setting.name)) continue;  // the user's own stands
    value += std::string(":") + setting.name + "=" + setting.value;
  }
  if (setenv(kBefore, original.c_str(), 1) != 0) return;
  if (setenv(kTunables, value.c_str(), 1) == 0) execv("/proc/self/exe", argv);
  // Could not restart: go on as we are.
  unsetenv(kBefore);
  restoreTunables(original);
#else
  (void)argv;
#endif
}

}  // namespace zentrel
