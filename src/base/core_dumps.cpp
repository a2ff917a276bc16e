#include "base/core_dumps.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>

namespace zentrel {

namespace {

// The user's core limit, as the process started with it. Written once,
// before any thread or child starts; read in forked children.
struct rlimit gUserLimit {};
std::atomic<bool> gNoted{false};

}  // namespace

void restoreCoreLimitForChild() {
  if (!gNoted.load(std::memory_order_relaxed)) return;
  ::setrlimit(RLIMIT_CORE, &gUserLimit);
}

CoreDumpGuard disableCoreDumps() {
  CoreDumpGuard guard;
  guard.nonDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    if (!gNoted.load()) {
      gUserLimit = limit;
      gNoted.store(true);
      // Every child started by fork() (QProcess::startDetached, which opens
      // the browser and attachment viewers) gets the user's limit back.
      static const bool handled = ::pthread_atfork(nullptr, nullptr, restoreCoreLimitForChild) == 0;
      (void)handled;
    }
    limit.rlim_cur = 0;
    guard.noCoreLimit = ::setrlimit(RLIMIT_CORE, &limit) == 0;
  }
  return guard;
}

}  // namespace zentrel
