// Starts as the application does and reports how its heap behaves (whether it
// asked for huge pages, whether a 16 MiB block comes from it) and the
// environment it now passes on to programs it starts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/huge_page_heap.h"

namespace {

void report(const char* label, const char* value) { std::printf("%s=%s\n", label, value ? value : "(unset)"); }

// The flags and range of the heap's mapping in /proc/self/smaps.
struct HeapMapping {
  uintptr_t from = 0, to = 0;
  bool hugePages = false;
};

HeapMapping heapMapping() {
  HeapMapping heap;
  std::ifstream smaps("/proc/self/smaps");
  bool inHeap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find("[heap]") != std::string::npos) {
      inHeap = true;
      heap.from = std::strtoull(line.c_str(), nullptr, 16);
      heap.to = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
    } else if (inHeap && line.rfind("VmFlags:", 0) == 0) {
      heap.hugePages = line.find(" hg") != std::string::npos;
      inHeap = false;
    }
  }
  return heap;
}

}  // namespace

int main(int, char** argv) {
  zentrel::preferHugePageHeap(argv);
  void* volatile block = std::malloc(std::size_t(16) << 20);
  const HeapMapping heap = heapMapping();
  const auto at = reinterpret_cast<uintptr_t>(block);
  report("hugePages", heap.hugePages ? "yes" : "no");
  report("blockFromHeap", at >= heap.from && at < heap.to ? "yes" : "no");
  std::free(block);
  report("now", std::getenv("GLIBC_TUNABLES"));
  report("marker", std::getenv("ZENTREL_TUNABLES_BEFORE"));
  return 0;
}
