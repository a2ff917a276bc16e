// What a run leaves on disk when it ends badly: the decrypted copies of
// attachments go with SIGTERM, SIGINT and SIGHUP, the copies of a killed run
// go at the next start, and the temporary file of a killed save goes before
// the next save beside it. Nothing else is touched.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "../../support/task_wait.h"
#include "app/bloc/analytics.h"
#include "app/storage/file_source_local.h"
#include "app/utils/path_utils.h"
#include "base/termination_signals.h"

namespace zentrel {
namespace {

// The private temporary folder the application uses with XDG_RUNTIME_DIR = dir.
QString tempRootIn(const QString& runtimeDir) { return QDir(runtimeDir).filePath(QStringLiteral("zentrel")); }

// Runs inside a child process started by the tests below: the application's
// own directory service keeps an attachment copy (as opening an attachment
// does), the signal handlers are installed as at start, and the event loop
// runs until a signal ends it.
TEST(CleanupChild, DISABLED_KeepsAnAttachmentCopyUntilItEnds) {
  quitOnTerminationSignals();
  const QString copy = test::wait(PathUtils::instance().saveToTempDirectory("decrypted scan", "scan.pdf"));
  std::printf("COPY %s\n", qPrintable(copy));
  std::fflush(stdout);
  QCoreApplication::exec();
  std::printf("QUIT\n");
  std::fflush(stdout);
}

struct Child {
  QTemporaryDir runtime;
  QProcess process;
  QString copy;

  bool start() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=CleanupChild.DISABLED_KeepsAnAttachmentCopyUntilItEnds")});
    if (!process.waitForStarted(20000)) return false;
    QByteArray out;
    const bool ready = test::waitUntil([&]() {
      out += process.readAllStandardOutput();
      return out.contains("COPY ") && out.indexOf('\n', out.indexOf("COPY ")) > 0;
    });
    if (!ready) return false;
    const qsizetype at = out.indexOf("COPY ") + 5;
    copy = QString::fromLocal8Bit(out.mid(at, out.indexOf('\n', at) - at));
    return QFileInfo::exists(copy);
  }
  bool endWith(int signalNumber) {
    ::kill(pid_t(process.processId()), signalNumber);
    return process.waitForFinished(20000);
  }
};

TEST(CleanupTest, ATerminationSignalEndsTheRunNormallyAndTakesTheCopiesAlong) {
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    Child child;
    ASSERT_TRUE(child.start());
    // The copy lies in the run's own folder inside the private temporary folder.
    const QString runRoot = QFileInfo(QFileInfo(child.copy).absolutePath()).absolutePath();
    EXPECT_EQ(QFileInfo(runRoot).absolutePath(), tempRootIn(child.runtime.path()));
    EXPECT_TRUE(QFileInfo(runRoot).fileName().startsWith(QStringLiteral("copies-")));
    ASSERT_TRUE(child.endWith(signalNumber));
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 0);
    EXPECT_TRUE(child.process.readAllStandardOutput().contains("QUIT"));
    EXPECT_FALSE(QFileInfo::exists(child.copy));
    EXPECT_FALSE(QFileInfo::exists(runRoot));
    EXPECT_TRUE(QFileInfo(tempRootIn(child.runtime.path())).isDir()) << "the shared folder (logs, cache) stays";
  }
}

// A private temporary folder whose paths are the test's own.
class TempPaths : public PathUtilsDefault {
 public:
  explicit TempPaths(QString root) : _root(std::move(root)) {}

 protected:
  QString retrieveAppDataDirectory() override { return _root; }
  QString retrieveApplicationDocumentsDirectory() override { return _root; }
  QString retrieveTemporaryDirectory() override { return _root; }

 private:
  QString _root;
};

TEST(CleanupTest, TheCopiesOfAKilledRunGoAtTheNextStart) {
  Child killed;
  ASSERT_TRUE(killed.start());
  ASSERT_TRUE(killed.endWith(SIGKILL));
  ASSERT_TRUE(QFileInfo::exists(killed.copy)) << "nothing runs after SIGKILL";
  const QString temp = tempRootIn(killed.runtime.path());
  const QString killedRoot = QFileInfo(QFileInfo(killed.copy).absolutePath()).absolutePath();

  // Beside it: this run's own folder, a folder of the same process id but an
  // earlier start, and names that are not ours.
  const QString own = QDir(temp).filePath(PathUtils::processTempRootName(QCoreApplication::applicationPid()));
  const QString reused = QDir(temp).filePath(QStringLiteral("copies-%1-1").arg(QCoreApplication::applicationPid()));
  const QString foreign = QDir(temp).filePath(QStringLiteral("copies-of-something"));
  const QString logs = QDir(temp).filePath(QStringLiteral("logs"));
  for (const QString& d : {own, reused, foreign, logs}) ASSERT_TRUE(QDir().mkpath(d));

  TempPaths paths(temp);
  EXPECT_EQ(test::wait(paths.removeStaleTempRoots()), 2);
  EXPECT_FALSE(QFileInfo::exists(killedRoot));
  EXPECT_FALSE(QFileInfo::exists(reused));
  for (const QString& d : {own, foreign, logs}) EXPECT_TRUE(QFileInfo(d).isDir()) << d.toStdString();
}

void age(const QString& path, int seconds) {
  struct utimbuf times {};
  times.actime = times.modtime = ::time(nullptr) - seconds;
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

void touch(const QString& path, const QByteArray& bytes = "left over") {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Beside a database lie the user's own files, of any name, and what a killed
// save left. A save removes only its own kind of leftover: the hidden
// ".<name>.zentrel-save-XXXXXX.tmp" of this user, a regular file, older than a
// minute. Names in the "<name>.XXXXXX" form of earlier versions stay: they
// cannot be told from a user's file.
TEST(CleanupTest, ASaveRemovesOnlyItsOwnStaleTemporaryFiles) {
  QTemporaryDir dir;
  const QString db = dir.filePath(QStringLiteral("passwords.kdbx"));
  touch(db, "old database");
  struct Neighbour {
    const char* name;
    int ageSeconds;
    bool removed;
  };
  const Neighbour neighbours[] = {
      {".passwords.kdbx.zentrel-save-AbC123.tmp", 120, true},  // a killed save's copy
      {".passwords.kdbx.zentrel-save-zz9ZZ9.tmp", 3600, true},
      {".passwords.kdbx.zentrel-save-XyZ789.tmp", 5, false},  // may be a save running right now
      {"passwords.kdbx.backup", 3600, false},                  // the user's own files
      {"passwords.kdbx.before", 3600, false},
      {"passwords.kdbx.2024v1", 3600, false},
      {"passwords.kdbx.ABCDEF", 3600, false},
      {"passwords.kdbx.Xy12Z9", 3600, false},  // left by an earlier version: looks like a user's
      {"passwords.kdbx.zentrel-save-AbC123.tmp", 3600, false},  // not hidden
      {".passwords.kdbx.zentrel-save-AbC123.tmp.keep", 3600, false},
      {".passwords.kdbx.zentrel-save-Ab-123.tmp", 3600, false},
      {".passwords.kdbx.zentrel-save-AbC1234.tmp", 3600, false},
      {".passwords.kdbx.zentrel-save-AbC12.tmp", 3600, false},
      {".passwords.kdbx.zentrel-other-AbC123.tmp", 3600, false},
      {".other.kdbx.zentrel-save-AbC123.tmp", 3600, false},
      {".passwords.kdbxA.zentrel-save-AbC123.tmp", 3600, false},
  };
  for (const Neighbour& n : neighbours) {
    touch(dir.filePath(QString::fromLatin1(n.name)));
    age(dir.filePath(QString::fromLatin1(n.name)), n.ageSeconds);
  }
  // A folder and a link of the right name are not files of a save.
  const QString folder = dir.filePath(QStringLiteral(".passwords.kdbx.zentrel-save-Dir123.tmp"));
  const QString link = dir.filePath(QStringLiteral(".passwords.kdbx.zentrel-save-Lnk123.tmp"));
  ASSERT_TRUE(QDir().mkdir(folder));
  age(folder, 120);
  ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("passwords.kdbx.backup")), link));
  // Another user's file of the right name (only root can make one).
  const QString foreign = dir.filePath(QStringLiteral(".passwords.kdbx.zentrel-save-Usr123.tmp"));
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    touch(foreign);
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    age(foreign, 3600);
  }

  auto source = std::make_shared<FileSourceLocal>(db, QStringLiteral("u-1"));
  for (int save = 1; save <= 3; ++save) {
    SCOPED_TRACE(save);
    const QByteArray bytes = "database version " + QByteArray::number(save);
    test::wait(source->contentWrite(bytes));
    QFile saved(db);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    for (const Neighbour& n : neighbours) {
      EXPECT_EQ(!QFileInfo::exists(dir.filePath(QString::fromLatin1(n.name))), n.removed) << n.name;
    }
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    if (asRoot) {
      EXPECT_TRUE(QFileInfo::exists(foreign));
    }
    // Nothing else came or went: the save's own temporary file became the database.
    const QStringList all = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(all.size(), 1 + 14 + 2 + (asRoot ? 1 : 0)) << all.join(QLatin1Char(' ')).toStdString();
  }
  QFile backup(dir.filePath(QStringLiteral("passwords.kdbx.backup")));
  ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
  EXPECT_EQ(backup.readAll(), QByteArray("left over"));
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(CleanupTest, TheAnalyticsClientIdIsTheUsersAlone) {
  QTemporaryDir dir;
  {
    AnalyticsClient client(QStringLiteral("Zentrel"), QStringLiteral("1.0"), dir.path(), QStringLiteral("ua"), AnalyticsClientOptions{});
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral(".Zentrel"))), 0600u);
    EXPECT_FALSE(client.clientId().isEmpty());
  }
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral(".Zentrel"))), 0600u);
  // A file an earlier version left readable is made private when read.
  ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath(QStringLiteral(".Zentrel"))).constData(), 0644), 0);
  AnalyticsClient again(QStringLiteral("Zentrel"), QStringLiteral("1.0"), dir.path(), QStringLiteral("ua"), AnalyticsClientOptions{});
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral(".Zentrel"))), 0600u);
}

}  // namespace
}  // namespace zentrel
