#include "base/huge_page_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zentrel {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugeHeap = "glibc.malloc.hugetlb=1";

// "always [madvise] never": huge pages only for memory that asks for them.
bool kernelGrantsOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return modes.find("[madvise]") != std::string::npos;
}

}  // namespace

void preferHugePageHeap(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
  if (!argv || !argv[0]) return;
  const char* current = std::getenv(kTunables);
  // Any hugetlb setting, ours or the user's, is left as it stands; so is a
  // process that does not run with its own rights.
  if (current && std::strstr(current, "glibc.malloc.hugetlb")) return;
  if (getuid() != geteuid() || getgid() != getegid()) return;
  if (!kernelGrantsOnRequest()) return;
  std::string value = current && *current ? std::string(current) + ":" + kHugeHeap : kHugeHeap;
  if (setenv(kTunables, value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Could not restart: go on as we are, without asking again in children.
#else
  (void)argv;
#endif
}

}  // namespace zentrel
