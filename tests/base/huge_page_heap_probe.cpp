// Starts as the application does and reports how its heap behaves (whether it
// asked for huge pages, whether a 16 MiB block comes from it), the settings
// it was started with, the environment it now passes on to programs it
// starts, and how it was started (its arguments, command line, command name
// and executable).
//
// Its first argument names the way it starts:
//   --take-up ARGS  as the application started by the zentrel command
//                   (takeUpHugePageHeap); the launcher tests install it as
//                   the application beside a copy of that command
//   --launch ARGS   as the zentrel command: adds the settings and executes
//                   itself with --take-up ARGS
//   anything else   restarts itself with the settings (preferHugePageHeap)

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Words separated by '|', each in brackets: an empty word shows.
std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& w : list) out += (out.empty() ? "[" : "|[") + w + "]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* given = std::getenv("GLIBC_TUNABLES");
  const std::string received = given ? given : "(unset)";
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--launch") {
    zentrel::addHugePageHeapSettings();
    std::vector<char*> args{argv[0], const_cast<char*>("--take-up")};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    return 127;
  }
  if (mode == "--take-up")
    zentrel::takeUpHugePageHeap();
  else
    zentrel::preferHugePageHeap(argv);
  void* volatile block = std::malloc(std::size_t(16) << 20);
  const HeapMapping heap = heapMapping();
  const auto at = reinterpret_cast<uintptr_t>(block);
  report("hugePages", heap.hugePages ? "yes" : "no");
  report("blockFromHeap", at >= heap.from && at < heap.to ? "yes" : "no");
  std::free(block);
  report("received", received.c_str());
  report("now", std::getenv("GLIBC_TUNABLES"));
  report("marker", std::getenv("ZENTREL_TUNABLES_BEFORE"));
  report("pid", std::to_string(getpid()).c_str());
  std::string comm = fileText("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  report("comm", comm.c_str());
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) exe[0] = '\0';
  report("exe", exe);
  report("argv", words(std::vector<std::string>(argv, argv + argc)).c_str());
  std::vector<std::string> commandLine;
  const std::string cmdline = fileText("/proc/self/cmdline");
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    commandLine.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  report("cmdline", words(commandLine).c_str());
  return 0;
}
