#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace zentrel {

CoreDumpGuard disableCoreDumps() {
  CoreDumpGuard guard;
  guard.nonDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const struct rlimit none {0, 0};
  guard.noCoreLimit = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return guard;
}

}  // namespace zentrel
