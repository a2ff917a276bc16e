// A crash of the running application writes no core file with what it holds
// in memory, and no other process of the same user may read that memory.
//
// The real zentrel command runs with a marker in its arguments and its
// environment, as a password would sit in its memory, and is then killed by
// SIGSEGV with the core limit raised to unlimited and its working folder as
// the place of core files. A shell killed the same way beside it shows that
// the machine writes cores there at all.
//
// Whether the process is dumpable is seen from outside: a process without
// capabilities may open /proc/<pid>/environ of a dumpable process of its own
// user, and not of one that is not dumpable. Run as root, the children drop
// every capability, so that the same rule applies to them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "frame_test_support.h"
#include "test_paths.h"

namespace {

using zentrel::frame_test::waitUntil;

// Drops every capability of the calling process (a no-op for an ordinary
// user): the bounding set, so that an exec as root gains none, and the
// effective, permitted and inheritable sets.
void dropCapabilities() {
  if (::geteuid() == 0) {
    for (int cap = 0; cap < 64; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ::syscall(SYS_capset, &header, data);
}

// What a child runs before its program: no capabilities, cores as large as
// they come.
void prepareChild() {
  const struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
    struct rlimit current {};
    ::getrlimit(RLIMIT_CORE, &current);
    current.rlim_cur = current.rlim_max;
    ::setrlimit(RLIMIT_CORE, &current);
  }
  dropCapabilities();
}

// Whether a process without capabilities may open the environment of `pid`.
bool environmentReadableFromOutside(qint64 pid) {
  const QByteArray path = QStringLiteral("/proc/%1/environ").arg(pid).toLatin1();
  const pid_t probe = ::fork();
  if (probe == 0) {
    dropCapabilities();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "Max core file size  <soft>  <hard>  bytes" of /proc/<pid>/limits.
QString coreLimitOf(qint64 pid) {
  QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
  if (!limits.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : limits.readAll().split('\n')) {
    if (line.startsWith("Max core file size")) return QString::fromLatin1(line.mid(26).simplified());
  }
  return {};
}

QStringList coreFiles(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral("core*")}, QDir::Files);
}

void startChild(QProcess& p, const QString& dir, const QString& program, const QStringList& args) {
  p.setWorkingDirectory(dir);
  p.setChildProcessModifier(prepareChild);
  p.start(program, args);
}

}  // namespace

TEST(CoreDumpTest, ACrashWritesNoCoreWithWhatTheApplicationHeldAndItsMemoryIsClosed) {
  QTemporaryDir home, coreDir, controlDir;
  ASSERT_TRUE(home.isValid() && coreDir.isValid() && controlDir.isValid());
  // The folders are the children's: as root they run without the right to
  // write where they do not own.
  QDir(home.path()).mkpath(QStringLiteral("run"));
  QFile::setPermissions(home.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString marker = QStringLiteral("zentrel-core-marker-%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                                     QLatin1Char('0'));

  // The machine writes a core for a crash in the working folder, or (a core
  // handler of the system) nowhere we can see: then only the flags tell.
  QProcess shell;
  startChild(shell, controlDir.path(), QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")});
  ASSERT_TRUE(shell.waitForFinished(10000));
  EXPECT_EQ(shell.exitStatus(), QProcess::CrashExit);
  const bool coresAreWritten = !coreFiles(controlDir.path()).isEmpty();
  if (!coresAreWritten) {
    std::printf("note: this machine writes no core file into the working folder (core_pattern %s)\n",
                qPrintable(QString::fromLatin1([] {
                  QFile f(QStringLiteral("/proc/sys/kernel/core_pattern"));
                  return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
                }())));
  }

  // A dumpable process beside it: its environment is open to the probe.
  QProcess sleeper;
  startChild(sleeper, controlDir.path(), QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
  ASSERT_TRUE(sleeper.waitForStarted(10000));
  EXPECT_TRUE(environmentReadableFromOutside(sleeper.processId())) << "the probe itself does not work here";
  const QStringList given = coreLimitOf(sleeper.processId()).split(QLatin1Char(' '));
  ASSERT_EQ(given.size(), 3);
  sleeper.kill();
  sleeper.waitForFinished(5000);

  QProcess app;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
  env.remove(QStringLiteral("XDG_DATA_HOME"));
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("ZENTREL_TEST_SECRET"), marker);
  app.setProcessEnvironment(env);
  const QString database = QStringLiteral("/tmp/") + marker + QStringLiteral(".kdbx");
  startChild(app, coreDir.path(), zentrel::test::binDir() + QStringLiteral("/zentrel"), {database});
  ASSERT_TRUE(app.waitForStarted(10000));
  QString err;
  const bool shown = waitUntil(
      [&]() {
        app.waitForReadyRead(20);
        err += QString::fromUtf8(app.readAllStandardError());
        return err.contains(QStringLiteral("screen(/credentials)"));
      },
      30000);
  ASSERT_TRUE(shown) << err.toStdString();
  const qint64 pid = app.processId();
  // Its own soft limit is 0; the hard one stays what it was given (as the
  // sleeper was), so that the programs it starts get the limit back.
  EXPECT_EQ(coreLimitOf(pid), QStringLiteral("0 %1 bytes").arg(given[1]));
  EXPECT_FALSE(environmentReadableFromOutside(pid)) << "the application is dumpable";

  ASSERT_EQ(::kill(pid_t(pid), SIGSEGV), 0);
  ASSERT_TRUE(app.waitForFinished(15000));
  EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
  // Give the kernel's core writer the time it takes, if it were writing.
  waitUntil([&]() { return !coreFiles(coreDir.path()).isEmpty(); }, 500);

  const QByteArray utf8 = marker.toUtf8();
  const QByteArray utf16(reinterpret_cast<const char*>(marker.utf16()), marker.size() * 2);
  for (const QString& name : coreFiles(coreDir.path())) {
    QFile core(QDir(coreDir.path()).filePath(name));
    ASSERT_TRUE(core.open(QIODevice::ReadOnly));
    const QByteArray bytes = core.readAll();
    EXPECT_FALSE(bytes.contains(utf8) || bytes.contains(utf16)) << name.toStdString() << " holds the marker";
  }
  if (coresAreWritten) {
    EXPECT_TRUE(coreFiles(coreDir.path()).isEmpty()) << coreFiles(coreDir.path()).join(' ').toStdString();
  }
}
