/*
 * Starts the installed zentrel command as a separate process and judges it from outside, by its
 * stderr, its log file, the files below its HOME, /proc and a screenshot. AppRun carries most
 * tests: settings are written first if needed, then start runs the program until a given text
 * appears and kills it, and after that err and logFile hold what the test checks. The Xvfb test
 * handles its processes itself because it needs a real window and a longer life. The last two
 * tests call the route parsing and the event guard directly in the test process.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include "app/zentrel_app.h"
#include "base/async.h"
#include "frame_test_support.h"
#include "test_paths.h"

using namespace zentrel;

namespace {

// A fresh HOME with a private runtime directory "run" for the executable.
void prepareHome(const QTemporaryDir& home) {
  QDir(home.path()).mkpath(QStringLiteral("run"));
  // Access for the owner alone, as is required of an XDG runtime directory.
  QFile::setPermissions(home.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The test's environment with the executable's files below that HOME.
QProcessEnvironment appEnvironment(const QTemporaryDir& home) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
  // Set in the caller's session, these would lead the application to the user's real files;
  // without them the defaults below HOME apply.
  env.remove(QStringLiteral("XDG_DATA_HOME"));
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  return env;
}

// Runs the real executable with a fresh HOME until its output holds the
// needle (or 30 s pass), then ends it. The zentrel command as users start it,
// unless `program` says otherwise (the arguments then name the command);
// `whileRunning` looks at the running process once the needle is there.
struct AppRun {
  // Created with the AppRun and deleted with it, so settings can be written before start and files
  // read after it.
  QTemporaryDir home;
  QString err;
  QString program = zentrel::test::binDir() + QStringLiteral("/zentrel");
  // Optional. It runs before the kill, while /proc still has the process.
  std::function<void(qint64 pid)> whileRunning;
  QString logFile() const {
    QFile f(home.path() + QStringLiteral("/run/zentrel/logs/app.log.txt"));
    // A file that does not exist yet reads as empty, which lets start poll it from the beginning.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Writes the settings file the run starts with.
  bool writeSettings(const QByteArray& json) const {
    QDir(home.path()).mkpath(QStringLiteral(".zentrel/data"));
    QFile f(home.path() + QStringLiteral("/.zentrel/data/AppData.json"));
    // A short write counts as a failure. The file is closed when f goes out of scope, so the
    // content is on disk before the process starts.
    return f.open(QIODevice::WriteOnly) && f.write(json) == json.size();
  }
  // The result says whether the needle came up on stderr within 30 seconds; a program that cannot
  // be started gives false at once. Output is added to err, so an AppRun is meant for a single
  // start.
  bool start(const QStringList& args, const QString& needle) {
    prepareHome(home);
    QProcess p;
    auto env = appEnvironment(home);
    // Needs no display. It is set here and not in appEnvironment because the Xvfb test uses the
    // real xcb platform.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return false;
    const bool found = frame_test::waitUntil(
        [&]() {
          // Waits up to 20 ms for output, which paces the polling and lets QProcess fetch data
          // without an event loop.
          p.waitForReadyRead(20);
          err += QString::fromUtf8(p.readAllStandardError());
          return err.contains(needle);
        },
        30000);
    // The log file can lag behind the console, so it gets up to 5 seconds to catch up. A timeout
    // does not change the result; tests that read the log see what is there.
    frame_test::waitUntil([&]() { return logFile().contains(needle); }, 5000);
    if (found && whileRunning) whileRunning(p.processId());
    // The application would run on by itself, so it is ended hard. The read after it collects what
    // was written between the last poll and the end.
    p.kill();
    p.waitForFinished(5000);
    err += QString::fromUtf8(p.readAllStandardError());
    return found;
  }
};

}  // namespace

TEST(StartupTest, FreshStartOpensOnboardingAndReportsFirstRunTiming) {
  AppRun run;
  ASSERT_TRUE(run.start({}, QStringLiteral("screen(/onboarding)"))) << run.err.toStdString();
  EXPECT_EQ(run.err.count(QStringLiteral("timing(startup, ")), 1);
  // A home without settings is a first run; a start with existing settings reports "startup run"
  // instead.
  EXPECT_EQ(run.err.count(QStringLiteral("label: startup firstRun)")), 1);
  // The first line of the console and of the log file.
  const QRegularExpression first(QStringLiteral("^\\S+ \\S+ INFO main - Initialized logger\\. \\(linux, .+\\) \\d+$"));
  const QString consoleFirst = run.err.section(u'\n', 0, 0);
  EXPECT_TRUE(first.match(consoleFirst).hasMatch()) << consoleFirst.toStdString();
  const QString fileFirst = run.logFile().section(u'\n', 0, 0);
  EXPECT_TRUE(first.match(fileFirst).hasMatch()) << fileFirst.toStdString();
  EXPECT_TRUE(run.logFile().contains(QStringLiteral("INFO logging_utils - Running in worker main")));
}

TEST(StartupTest, OneRecentFileStartsWithFileSelection) {
  AppRun run;
  // One entry in previousFiles is enough to start on file selection instead of onboarding.
  ASSERT_TRUE(run.writeSettings(
      R"({"$":"AppData","previousFiles":[{"uuid":"u1","sourceType":"OpenedFilesSourceType.Local",)"
      R"("sourcePath":"/tmp/x.kdbx","name":"X"}],"passwordGeneratorCharacterSets":[],"firstLaunchedAt":5,"lastBuildId":1748})"));
  ASSERT_TRUE(run.start({}, QStringLiteral("screen(/selectFile)"))) << run.err.toStdString();
  EXPECT_EQ(run.err.count(QStringLiteral("label: startup run)")), 1);
  EXPECT_FALSE(run.err.contains(QStringLiteral("screen(/onboarding)")));
}

TEST(StartupTest, UnreadableSettingsAreKeptAsideAndTheAppRuns) {
  AppRun run;
  // The theme value is one the application cannot read, which makes the whole settings file
  // unusable.
  ASSERT_TRUE(run.writeSettings(R"({"$":"AppData","theme":"AppDataTheme.blue"})"));
  ASSERT_TRUE(run.start({}, QStringLiteral("screen(/dialog/alert/error)"))) << run.err.toStdString();
  // The rejected file is moved to a name with a suffix that varies, so it is found by pattern. Its
  // bytes must be unchanged so that the user can still recover it.
  const QStringList aside = QDir(run.home.path() + QStringLiteral("/.zentrel/data"))
                                .entryList({QStringLiteral("AppData.json.broken-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  QFile kept(run.home.path() + QStringLiteral("/.zentrel/data/") + aside.constFirst());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray(R"({"$":"AppData","theme":"AppDataTheme.blue"})"));
  // The error dialog lies over a normal first page, chosen as if there were no settings.
  EXPECT_TRUE(run.err.contains(QStringLiteral("screen(/onboarding)")));
}

TEST(StartupTest, FileArgumentOpensCredentialsRoute) {
  AppRun run;
  ASSERT_TRUE(run.start({QStringLiteral("/tmp/a+b.kdbx")}, QStringLiteral("screen(/credentials)")))
      << run.err.toStdString();
  // The plus sign has to travel as %2B, since a bare plus in the query would be decoded as a
  // space.
  EXPECT_TRUE(run.err.contains(QStringLiteral("initialRoute: /openFile?file=%2Ftmp%2Fa%2Bb.kdbx")));
  EXPECT_TRUE(run.err.contains(QStringLiteral(" /// file: /tmp/a+b.kdbx")));
}

// The zentrel command executes the application in its own place: the process
// is found by its command name, runs the application binary and has the heap
// set up for huge pages where the kernel grants them on request.
TEST(StartupTest, TheStartedCommandIsTheApplicationFoundByItsName) {
  AppRun run;
  qint64 started = 0;
  QStringList found;
  QString exe, heapFlags;
  run.whileRunning = [&](qint64 pid) {
    started = pid;
    QProcess ps;
    // Selects by command name and prints bare process ids without a header. Other running copies
    // may be listed as well, so the test looks for its own id among them.
    ps.start(QStringLiteral("ps"), {QStringLiteral("-C"), QStringLiteral("zentrel"), QStringLiteral("-o"), QStringLiteral("pid=")});
    if (ps.waitForFinished(10000)) {
      for (const QString& line : QString::fromUtf8(ps.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        found << line.trimmed();
    }
    // The link in /proc names the binary that is really running, whatever command was started.
    exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly)) return;
    // In smaps a mapping begins with a header line, here the one ending in [heap], and its VmFlags
    // line comes later. The flag is set at the header and cleared at VmFlags, so the flags of the
    // following mappings are not taken for the heap's.
    bool inHeap = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
      if (line.contains("[heap]")) inHeap = true;
      if (inHeap && line.startsWith("VmFlags:")) {
        heapFlags = QString::fromLatin1(line);
        inHeap = false;
      }
    }
  };
  ASSERT_TRUE(run.start({}, QStringLiteral("screen(/onboarding)"))) << run.err.toStdString();
  EXPECT_TRUE(found.contains(QString::number(started)))
      << started << " not among " << found.join(u' ').toStdString() << " (ps is in the package procps)";
  // Resolved to a path without ".." or links, because the kernel reports the link target in that
  // form.
  EXPECT_EQ(exe, QFileInfo(zentrel::test::binDir() + QStringLiteral("/../lib/zentrel/zentrel")).canonicalFilePath());
  QFile modes(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
  // The brackets mark the active mode. In the other modes the heap's flags are not checked, nor
  // where the file cannot be read.
  if (modes.open(QIODevice::ReadOnly) && modes.readAll().contains("[madvise]")) {
    EXPECT_TRUE(heapFlags.contains(QStringLiteral(" hg"))) << heapFlags.toStdString();
  }
}

// Started through the dynamic loader, as bundles with their own libraries
// start it, the application runs as it does when started directly.
TEST(StartupTest, StartsThroughTheDynamicLoader) {
  struct Case {
    QStringList args;
    const char* needle;
    const char* route;
  };
  const Case cases[] = {
      {{}, "screen(/onboarding)", "initialRoute: /"},
      {{QStringLiteral("/tmp/a+b.kdbx")}, "screen(/credentials)", "initialRoute: /openFile?file=%2Ftmp%2Fa%2Bb.kdbx"},
  };
  for (const Case& c : cases) {
    AppRun run;
    // The loader is the program here, and the command's path becomes its first argument, followed
    // by the application's own.
    run.program = QStringLiteral("/lib64/ld-linux-x86-64.so.2");
    ASSERT_TRUE(run.start(QStringList{zentrel::test::binDir() + QStringLiteral("/zentrel")} + c.args,
                          QString::fromLatin1(c.needle)))
        << c.needle << "\n" << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.route))) << run.err.toStdString();
  }
}

// The executable in a real X server (Xvfb on a free display): it opens its
// window, paints the first page and keeps running.
TEST(StartupTest, RealWindowUnderXvfbShowsOnboardingAndKeepsRunning) {
  QTemporaryDir home;
  prepareHome(home);
  QProcess xvfb;
  // With -displayfd 1 the server picks a free display itself and writes its number to stdout, so
  // parallel runs do not collide.
  xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                      QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                      QStringLiteral("tcp")});
  ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb (package xvfb) is needed";
  QByteArray displayNumber;
  ASSERT_TRUE(frame_test::waitUntil(
      [&]() {
        xvfb.waitForReadyRead(20);
        displayNumber += xvfb.readAllStandardOutput();
        // The number may arrive in pieces; the newline shows that it is complete.
        return displayNumber.contains('\n');
      },
      30000));
  const QString display = QStringLiteral(":") + QString::fromLatin1(displayNumber.trimmed());

  QProcess app;
  auto env = appEnvironment(home);
  // The session's X authority and Wayland socket belong to another display and must not draw the
  // application away from the private server.
  env.remove(QStringLiteral("XAUTHORITY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.insert(QStringLiteral("DISPLAY"), display);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  app.setProcessEnvironment(env);
  app.start(zentrel::test::binDir() + QStringLiteral("/zentrel"), {});
  ASSERT_TRUE(app.waitForStarted(10000));
  QString err;
  // Shared by the later waits, so output keeps being collected and QProcess notices if the
  // application ends.
  const auto readErr = [&]() {
    app.waitForReadyRead(20);
    err += QString::fromUtf8(app.readAllStandardError());
  };
  EXPECT_TRUE(frame_test::waitUntil([&]() { readErr(); return err.contains(QStringLiteral("screen(/onboarding)")); }, 30000))
      << err.toStdString();

  // A screenshot of the screen: the window is painted in the top left corner
  // (no window manager), the rest is the server's black root window.
  QImage shot;
  // The screen name can be logged before the window is painted, so screenshots are repeated. The
  // root window is black with lightness 0; a value above 128 at (20, 20) means that a light page
  // has been drawn there.
  const bool painted = frame_test::waitUntil(
      [&]() {
        QProcess import;
        import.start(QStringLiteral("import"), {QStringLiteral("-display"), display, QStringLiteral("-window"),
                                                QStringLiteral("root"), QStringLiteral("png:-")});
        if (!import.waitForFinished(10000)) return false;
        shot = QImage::fromData(import.readAllStandardOutput(), "PNG");
        return !shot.isNull() && shot.pixelColor(20, 20).lightness() > 128;
      },
      30000);
  EXPECT_TRUE(painted) << "no painted window; import (package imagemagick) output: " << shot.isNull();
  if (!shot.isNull()) {
    EXPECT_EQ(shot.size(), QSize(1280, 1024));
    // Near the bottom right corner of the 1280x1024 screen, outside the window, the root must
    // still show.
    EXPECT_EQ(shot.pixelColor(1270, 1010), QColor(Qt::black));
  }

  // Still running once the settings bookkeeping (after the first page) is done.
  const QString settings = home.path() + QStringLiteral("/.zentrel/data/AppData.json");
  // The settings file appears late in the start, which makes its existence the signal that the
  // start is through.
  EXPECT_TRUE(frame_test::waitUntil([&]() { readErr(); return QFile::exists(settings); }, 30000));
  readErr();
  EXPECT_EQ(app.state(), QProcess::Running) << err.toStdString();
  EXPECT_FALSE(err.contains(QStringLiteral("could not connect to display")));
  app.kill();
  app.waitForFinished(5000);
  xvfb.kill();
  xvfb.waitForFinished(5000);
}

TEST(StartupTest, OpenFileRouteParsing) {
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=%2Ftmp%2Fa%2Bb.kdbx")),
            std::optional<QString>(QStringLiteral("/tmp/a+b.kdbx")));
  // %3A is the colon and %5C the backslash, so Windows paths survive as well.
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=C%3A%5Cdb%5Ctest.kdbx")),
            std::optional<QString>(QStringLiteral("C:\\db\\test.kdbx")));
  // Query rules apply: a bare plus is a space. With %2B it stays a plus.
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=a+b")), std::optional<QString>(QStringLiteral("a b")));
  // A missing parameter gives nullopt and not an empty path, so the caller can tell the two apart.
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile")), std::nullopt);
  // The first argument is the program's name and is skipped; the path after it is encoded into the
  // route.
  EXPECT_EQ(app_start::initialRouteForArguments({QStringLiteral("zentrel"), QStringLiteral("/tmp/a+b.kdbx")}),
            QStringLiteral("/openFile?file=%2Ftmp%2Fa%2Bb.kdbx"));
  EXPECT_EQ(app_start::initialRouteForArguments({QStringLiteral("zentrel")}), QStringLiteral("/"));
}

TEST(StartupTest, EventHandlerErrorsAreReportedNotThrown) {
  std::exception_ptr seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen = e; });
  // The exception goes to the handler and the event counts as not handled; without an exception
  // the callable's own result is returned.
  EXPECT_FALSE(guardEventDelivery([]() -> bool { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(guardEventDelivery([]() { return true; }));
  // The handler refers to the local variable seen, so it must be gone before the test returns.
  setUnhandledErrorHandler(nullptr);
}
