// A process whose last test leaves the mailbox service's work waiting on an
// answer ends cleanly. The child is this test program, started again with a
// disabled test as filter: it confirms an address, and the reload that the
// confirmation starts is still waiting for a held answer when its test, and
// then the program's main, end. Once the application object and everything
// else is gone, the child fails its exit (status 3) if a network access
// manager's thread still runs: a request left waiting keeps its manager,
// and that thread ran on beside the exit's clean-up, where it could end the
// process with a crash or a failing status although every test had passed.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QProcess>

#include "mailbox_test_support.h"

namespace zentrel::test {
namespace {

using Route = FakeMailboxService::Route;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool networkThreadRuns() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
    if (FILE* comm = std::fopen(path.c_str(), "r")) {
      char name[32] = {};
      if (std::fgets(name, sizeof name, comm) && std::strncmp(name, "QNetworkAccessM", 15) == 0) found = true;
      std::fclose(comm);
    }
  }
  ::closedir(tasks);
  return found;
}

// Run by exit() after main returned: only the statics are left to go. A
// thread that Qt has waited for still shows for a moment while it unwinds
// its last frames, so it is given a second to be gone.
void failOnNetworkThread() {
  for (int i = 0; i < 100 && networkThreadRuns(); ++i) ::usleep(10000);
  if (networkThreadRuns()) {
    say("NETWORK THREAD AT EXIT");
    ::_exit(3);
  }
}

TEST(MailboxExitChild, DISABLED_EndsWhileTheReloadAfterAConfirmationWaits) {
  std::atexit(failOnNetworkThread);
  // Never deleted: its service holds the answer to the end of the process,
  // as a service that is slow to answer does.
  auto* rig = new BlocRig;
  rig->service.addToken(QStringLiteral("T1"), false);
  rig->storeToken(QStringLiteral("T1"), false);
  auto bloc = rig->bloc();
  ASSERT_TRUE(waitUntil([&] { return bloc->tokenStatus() == TokenStatus::created; }));
  rig->service.holdAnswers(Route::mailbox);
  rig->service.setConfirmed(QStringLiteral("T1"), true);
  ASSERT_TRUE(wait(bloc->checkConfirmed()));
  ASSERT_TRUE(waitUntil([&] { return !rig->service.http().requestsFor("GET", QStringLiteral("/api/mailbox")).isEmpty(); }));
  // As the root view does when it goes: the request keeps its manager.
  bloc->dispose();
  say("WAITING");
}

TEST(MailboxExitTest, AProcessLeftWaitingOnTheServiceEndsWithoutANetworkThread) {
  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=MailboxExitChild.DISABLED_EndsWhileTheReloadAfterAConfirmationWaits")});
  ASSERT_TRUE(child.waitForStarted(20000));
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray out = child.readAll();
  EXPECT_TRUE(out.contains("WAITING\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.toStdString();
  EXPECT_FALSE(out.contains("NETWORK THREAD AT EXIT")) << out.toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
}

}  // namespace
}  // namespace zentrel::test
