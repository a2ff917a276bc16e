#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <qcoro/qcorotimer.h>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/zentrel_app.h"
#include "base/async.h"
#include "frame_test_support.h"

using namespace zentrel;

namespace {

// Runs the real executable with a fresh HOME until its output holds the
// needle (or 30 s pass), then ends it.
struct AppRun {
  QTemporaryDir home;
  QString err;
  QString logFile() const {
    QFile f(home.path() + QStringLiteral("/run/zentrel/logs/app.log.txt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool start(const QStringList& args, const QString& needle) {
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ZENTREL_BIN_DIR "/zentrel"), args);
    if (!p.waitForStarted(10000)) return false;
    const bool found = frame_test::waitUntil(
        [&]() {
          p.waitForReadyRead(20);
          err += QString::fromUtf8(p.readAllStandardError());
          return err.contains(needle);
        },
        30000);
    frame_test::waitUntil([&]() { return logFile().contains(needle); }, 5000);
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
  EXPECT_EQ(run.err.count(QStringLiteral("label: startup firstRun)")), 1);
  const QString log = run.logFile();
  const QStringList mainLines = log.split(u'\n').filter(QStringLiteral(" main - "));
  ASSERT_FALSE(mainLines.isEmpty());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\S+ \\S+ INFO main - Initialized logger\\. \\(linux, .+\\) \\d+$"))
                  .match(mainLines.constFirst())
                  .hasMatch())
      << mainLines.constFirst().toStdString();
}

TEST(StartupTest, UnreadableSettingsAreKeptAsideAndTheAppRuns) {
  AppRun run;
  QDir(run.home.path()).mkpath(QStringLiteral(".zentrel/data"));
  QFile f(run.home.path() + QStringLiteral("/.zentrel/data/AppData.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"$":"AppData","theme":"AppDataTheme.blue"})");
  f.close();
  ASSERT_TRUE(run.start({}, QStringLiteral("screen(/dialog/alert/error)"))) << run.err.toStdString();
  const QStringList aside = QDir(run.home.path() + QStringLiteral("/.zentrel/data"))
                                .entryList({QStringLiteral("AppData.json.broken-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  QFile kept(run.home.path() + QStringLiteral("/.zentrel/data/") + aside.constFirst());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray(R"({"$":"AppData","theme":"AppDataTheme.blue"})"));
  EXPECT_TRUE(run.err.contains(QStringLiteral("screen(/onboarding)")));
}

TEST(StartupTest, FileArgumentOpensCredentialsRoute) {
  AppRun run;
  ASSERT_TRUE(run.start({QStringLiteral("/tmp/a+b.kdbx")}, QStringLiteral("screen(/credentials)")))
      << run.err.toStdString();
  EXPECT_TRUE(run.err.contains(QStringLiteral("initialRoute: /openFile?file=%2Ftmp%2Fa%2Bb.kdbx")));
  EXPECT_TRUE(run.err.contains(QStringLiteral(" /// file: /tmp/a+b.kdbx")));
}

TEST(StartupTest, OpenFileRouteParsing) {
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=%2Ftmp%2Fa%2Bb.kdbx")),
            std::optional<QString>(QStringLiteral("/tmp/a+b.kdbx")));
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=C%3A%5Cdb%5Ctest.kdbx")),
            std::optional<QString>(QStringLiteral("C:\\db\\test.kdbx")));
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile?file=a+b")), std::optional<QString>(QStringLiteral("a b")));
  EXPECT_EQ(app_start::openFileParameter(QStringLiteral("/openFile")), std::nullopt);
  EXPECT_EQ(app_start::initialRouteForArguments({QStringLiteral("zentrel"), QStringLiteral("/tmp/a+b.kdbx")}),
            QStringLiteral("/openFile?file=%2Ftmp%2Fa%2Bb.kdbx"));
  EXPECT_EQ(app_start::initialRouteForArguments({QStringLiteral("zentrel")}), QStringLiteral("/"));
}

TEST(StartupTest, EventHandlerErrorsAreReportedNotThrown) {
  std::exception_ptr seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen = e; });
  EXPECT_FALSE(guardEventDelivery([]() -> bool { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(guardEventDelivery([]() { return true; }));
  setUnhandledErrorHandler(nullptr);
}

namespace {
QCoro::Task<void> failingLater(QString text) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  throw std::runtime_error(text.toStdString());
}
}  // namespace

TEST(StartupTest, DetachedErrorsAfterFirstPageGiveOneDialogAndKeepRunning) {
  frame_test::LogCapture log;
  frame_test::NavigatorWindow w;
  app_start::rootNavigatorKey().attach(w.navigator);
  setUnhandledErrorHandler(app_start::guardedErrorHandler);
  fireAndForget(failingLater(QStringLiteral("first failure")));
  fireAndForget(failingLater(QStringLiteral("second failure")));
  ASSERT_TRUE(frame_test::waitUntil([&]() { return log.count(QStringLiteral("Unhandled error in app.")) == 2; }));
  frame_test::processEvents();
  EXPECT_EQ(log.count(QStringLiteral("SHOUT main - Unhandled error in app.")), 2);
  EXPECT_EQ(log.count(QStringLiteral("We already show an error dialog.")), 1);
  ASSERT_TRUE(w.topDialog());
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/error"));
  auto* content = w.topDialog()->findChild<QLabel*>(QStringLiteral("content"));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text(), QStringLiteral("Unexpected Error: first failure"));
  EXPECT_EQ(w.navigator->routes().size(), 2u);
  setUnhandledErrorHandler(nullptr);
}
