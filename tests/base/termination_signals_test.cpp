// The work registered for a termination signal: it all runs before the
// process quits, a failing work does not hold up the quit, and a work whose
// subscription ended does not run. The child is this test program, started
// again with a disabled test as filter.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <qcoro/qcorotimer.h>

#include "base/termination_signals.h"
#include "task_wait.h"

namespace zentrel {
namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

TEST(TerminationSignalsChild, DISABLED_RunsItsWorkUntilASignal) {
  quitOnTerminationSignals();
  Subscription failing = onTerminationSignal([]() -> QCoro::Task<void> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    throw std::runtime_error("the disk is gone");
  });
  Subscription slow = onTerminationSignal([]() -> QCoro::Task<void> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    say("SLOW DONE");
  });
  Subscription ended = onTerminationSignal([]() -> QCoro::Task<void> {
    say("ENDED RAN");
    co_return;
  });
  ended.cancel();
  say("READY");
  const int rc = QCoreApplication::exec();
  std::printf("QUIT %d\n", rc);
  std::fflush(stdout);
}

TEST(TerminationSignalsTest, TheWorkRunsToItsEndBeforeTheProcessQuits) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=TerminationSignalsChild.DISABLED_RunsItsWorkUntilASignal")});
  ASSERT_TRUE(child.waitForStarted(20000));
  QByteArray out;
  ASSERT_TRUE(test::waitUntil([&]() {
    out += child.readAllStandardOutput();
    return out.contains("READY\n");
  }, 20000));
  QElapsedTimer clock;
  clock.start();
  ::kill(pid_t(child.processId()), SIGTERM);
  ASSERT_TRUE(child.waitForFinished(20000));
  out += child.readAllStandardOutput();
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
  const qsizetype slow = out.indexOf("SLOW DONE");
  EXPECT_GE(slow, 0) << out.toStdString();
  EXPECT_GT(out.indexOf("QUIT 0"), slow) << out.toStdString();
  EXPECT_FALSE(out.contains("ENDED RAN")) << out.toStdString();
}

}  // namespace
}  // namespace zentrel
