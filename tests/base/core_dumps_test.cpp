// The process turns its core dumps off: not dumpable, core limit 0. Checked
// in a child process, as the flags cannot be taken back.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/core_dumps.h"

namespace zentrel {
namespace {

TEST(CoreDumps, TheProcessIsNotDumpableAndItsCoreLimitIsZero) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Start from what a user's shell may allow: cores as large as they come.
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    const int dumpableBefore = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    const CoreDumpGuard guard = disableCoreDumps();
    ::getrlimit(RLIMIT_CORE, &limit);
    // A limit the process cannot raise again either.
    const struct rlimit raised {1 << 20, 1 << 20};
    const bool canRaise = ::setrlimit(RLIMIT_CORE, &raised) == 0 && ::geteuid() != 0;
    const long report[] = {dumpableBefore, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), long(limit.rlim_cur),
                           long(limit.rlim_max), guard.nonDumpable, guard.noCoreLimit, canRaise};
    const ssize_t written = ::write(pipeFds[1], report, sizeof report);
    ::_exit(written == ssize_t(sizeof report) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  long report[7] = {};
  ASSERT_EQ(::read(pipeFds[0], report, sizeof report), ssize_t(sizeof report));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(report[0], 1) << "dumpable before";
  EXPECT_EQ(report[1], 0) << "dumpable after";
  EXPECT_EQ(report[2], 0) << "soft core limit";
  EXPECT_EQ(report[3], 0) << "hard core limit";
  EXPECT_EQ(report[4], 1);
  EXPECT_EQ(report[5], 1);
  EXPECT_EQ(report[6], 0) << "an ordinary user raised the core limit again";
}

}  // namespace
}  // namespace zentrel
