// The process turns its core dumps off: not dumpable, core limit 0. The
// programs it starts get the user's core limit back. Checked in a child
// process, as the flags cannot be taken back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include "base/core_dumps.h"

namespace zentrel {
namespace {

// "soft hard" of the core limit in a /proc/<pid>/limits text.
std::string coreLimitIn(const std::string& limits) {
  const std::size_t at = limits.find("Max core file size");
  if (at == std::string::npos) return "?";
  char soft[32] = {}, hard[32] = {};
  if (std::sscanf(limits.c_str() + at, "Max core file size %31s %31s", soft, hard) != 2) return "?";
  return std::string(soft) + " " + hard;
}

// What a program started by fork() and exec sees as its core limit.
std::string coreLimitOfForkedProgram() {
  int out[2];
  if (::pipe(out) != 0) return "?";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/bin/cat", "cat", "/proc/self/limits", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return coreLimitIn(text);
}

// The same for a program started as the browser and attachment viewers are
// (QDesktopServices starts them through QProcess::startDetached).
std::string coreLimitOfDetachedProgram() {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("limits"));
  QProcess process;
  process.setProgram(QStringLiteral("/bin/sh"));
  process.setArguments({QStringLiteral("-c"), QStringLiteral("cat /proc/self/limits > \"$0.part\" && mv \"$0.part\" \"$0\""), file});
  if (!process.startDetached()) return "?";
  for (int i = 0; i < 2000 && !QFile::exists(file); ++i) QThread::msleep(5);
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return coreLimitIn(f.readAll().toStdString());
}

std::string limitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

TEST(CoreDumps, TheProcessIsNotDumpableItsCoreLimitIsZeroAndItsProgramsGetTheUsersLimitBack) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Start from what a user's shell may allow: cores as large as the hard
    // limit lets them be.
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    const std::string user = limitText(limit.rlim_cur) + " " + limitText(limit.rlim_max);
    const int dumpableBefore = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    const CoreDumpGuard guard = disableCoreDumps();
    ::getrlimit(RLIMIT_CORE, &limit);
    std::string report = std::to_string(dumpableBefore) + "\n" + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) +
                         "\n" + std::to_string(limit.rlim_cur) + "\n" + std::to_string(guard.nonDumpable) + "\n" +
                         std::to_string(guard.noCoreLimit) + "\n" + user + "\n" + coreLimitOfForkedProgram() + "\n" +
                         coreLimitOfDetachedProgram() + "\n";
    // This process still has none.
    ::getrlimit(RLIMIT_CORE, &limit);
    report += std::to_string(limit.rlim_cur) + "\n";
    const ssize_t written = ::write(pipeFds[1], report.data(), report.size());
    ::_exit(written == ssize_t(report.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
    lines.push_back(text.substr(from, to - from));
  }
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "1") << "dumpable before";
  EXPECT_EQ(lines[1], "0") << "dumpable after";
  EXPECT_EQ(lines[2], "0") << "soft core limit";
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[4], "1");
  // A program started by fork() and one started as the browser is: the
  // user's limit.
  EXPECT_EQ(lines[6], lines[5]) << "started by fork()";
  EXPECT_EQ(lines[7], lines[5]) << "started detached";
  EXPECT_EQ(lines[8], "0") << "soft core limit after the starts";
}

}  // namespace
}  // namespace zentrel
