// SIGTERM, SIGINT and SIGHUP end the application within seconds and lose
// nothing that was applied: a save under way completes, every changed
// database is saved, no question waits for a person, the run's folder of
// decrypted copies goes. Values typed into a form but not applied are lost,
// as with "Discard Changes". A save that hangs is cut off at the deadline and
// a second signal ends the process at once; either way the file stays whole.
//
// Each case runs in a child process (this test program, started again with a
// disabled test as filter) on folders of its own; keepassxc-cli makes the
// databases and reads what is on disk afterwards.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "../../support/fake_secure_store.h"
#include "../../support/keepassxc_cli.h"
#include "../../support/qt_printers.h"
#include "../../support/task_wait.h"
#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "../scaffold/scaffold_test_support.h"
#include "app/bloc/deps.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/storage/file_source_local.h"
#include "app/ui/widgets/primary_button.h"
#include "app/utils/path_utils.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "base/termination_signals.h"
#include "kdbx/kdbx.h"

namespace zentrel {
namespace {

// What the parent hands to a child.
constexpr const char* kScenarioVariable = "ZENTREL_TERMINATION_SCENARIO";
constexpr const char* kSignalVariable = "ZENTREL_TERMINATION_SIGNAL";
constexpr const char* kDataVariable = "ZENTREL_TERMINATION_DATA";
constexpr const char* kWorkVariable = "ZENTREL_TERMINATION_WORK";

constexpr const char* kPassword = "pw";
constexpr const char* kAppliedTitle = "Bank (applied)";
constexpr const char* kTyped = "-typed";

QString envText(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

void say(const QString& line) {
  std::printf("%s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

void changeTitle(const std::shared_ptr<kdbx::KdbxEntry>& e, const QString& t) {
  e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(t));
}

std::shared_ptr<kdbx::KdbxEntry> entryTitled(const KdbxOpenedFile& file, const QString& title) {
  for (const auto& e : file.kdbxFile()->rootGroup()->getAllEntries()) {
    const auto v = e->getString(kdbx::KdbxKeyCommon::title());
    if (v && v->getText() == title) return e;
  }
  return nullptr;
}

// --- the children ---------------------------------------------------------------

// The application's services on the child's folders, with a credential store
// in memory and the analytics hits kept in the process.
struct ChildCore {
  std::shared_ptr<test::FakeSecureStore> store = std::make_shared<test::FakeSecureStore>();
  SecureStore::Override storeOverride{store};
  std::shared_ptr<frame_test::RecordingSender> sender = std::make_shared<frame_test::RecordingSender>();
  std::shared_ptr<EnvAppBase> env = std::make_shared<frame_test::OfflineEnv>();

  ChildCore() { frame_test::installLocalizations(); }

  std::function<std::shared_ptr<Deps>(std::shared_ptr<EnvAppBase>)> depsMaker() {
    const QString data = envText(kDataVariable);
    auto recorded = sender;
    return [data, recorded](std::shared_ptr<EnvAppBase> e) {
      DepsOptions options;
      options.analytics = frame_test::recordingAnalytics(recorded, data);
      options.appDataDirectory = [data]() -> QCoro::Task<QString> { co_return data; };
      return std::make_shared<Deps>(std::move(e), std::move(options));
    };
  }
};

KdbxOpenedFile openDatabase(KdbxBloc& bloc, FileSourcePtr source) {
  auto results = registrytest::Fixture::openAllWith(bloc, std::move(source),
                                                    registrytest::password(QString::fromLatin1(kPassword)));
  return results.back().kdbxOpenedFile;
}

// A decrypted copy in the run's own folder, as opening an attachment makes.
void keepAttachmentCopy() {
  say(QStringLiteral("COPY ") + test::wait(PathUtils::instance().saveToTempDirectory("decrypted scan", "scan.pdf")));
}

// Reports every dialog that shows up from now on.
void reportNewDialogs(QObject* owner) {
  auto seen = std::make_shared<std::set<QDialog*>>();
  for (QWidget* w : QApplication::allWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) seen->insert(d);
  }
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, owner, [seen]() {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (!d || !d->isVisible() || !seen->insert(d).second) continue;
      auto* title = d->findChild<QLabel*>(QStringLiteral("title"));
      say(QStringLiteral("DIALOG ") + (title ? title->text() : d->windowTitle()));
    }
  });
  timer->start(10);
}

// The real window over the database of the work folder: its entry "Mail"
// open in the detail pane with text typed into its user name, another entry
// changed (applied, not saved). Then, by scenario: "idle" waits for the
// parent's signal; "saving" presses the page's save and raises the signal
// at once; "asking" closes the window, which asks about the typed text, and
// waits for the signal with that question open; "nested" waits for it inside
// a modal dialog's own event loop.
TEST(TerminationChild, DISABLED_Window) {
  const QString scenario = envText(kScenarioVariable);
  const int signalNumber = envText(kSignalVariable).toInt();
  quitOnTerminationSignals();
  ChildCore core;
  app_start::StartResult started =
      test::wait(app_start::startApp(core.env, QStringLiteral("/"), core.depsMaker()));
  ASSERT_TRUE(started.app);
  ZentrelApp* app = started.app.get();
  KdbxBloc& bloc = *started.deps->kdbxBloc();
  const auto source =
      std::make_shared<FileSourceLocal>(envText(kWorkVariable) + QStringLiteral("/Work.kdbx"), AppDataBloc::createUuid());
  const KdbxOpenedFile file = openDatabase(bloc, source);
  Navigator* nav = app->navigator();
  nav->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
  frame_test::processEvents();
  MainAppScaffold* scaffold = nullptr;
  for (const auto& r : nav->routes()) {
    if (auto* s = qobject_cast<MainAppScaffold*>(r->widget())) scaffold = s;
  }
  ASSERT_NE(scaffold, nullptr);
  MainAppTabletScaffold* tablet = scaffold->tabletScaffold();
  ASSERT_NE(tablet, nullptr);
  ASSERT_NE(scaffoldtest::typeIntoEntryPage(*tablet, entryTitled(file, QStringLiteral("Mail")), QStringLiteral("UserName"),
                                            QString::fromLatin1(kTyped)),
            nullptr);
  auto* page = qobject_cast<EntryDetailsScreen*>(tablet->detailNavigator()->currentRoute()->widget());
  changeTitle(entryTitled(file, QStringLiteral("Bank")), QString::fromLatin1(kAppliedTitle));
  frame_test::processEvents();
  ASSERT_TRUE(file.kdbxFile()->isDirty());
  keepAttachmentCopy();

  if (scenario == QLatin1String("asking")) {
    app->close();
    ASSERT_TRUE(test::waitUntil([&]() {
      Route* top = tablet->detailNavigator()->currentRoute();
      return top && top->isDialog() && top->widget()->isVisible();
    }));
  }
  const auto ready = [app]() {
    reportNewDialogs(app);
    say(QStringLiteral("READY"));
  };
  if (scenario == QLatin1String("saving")) {
    QTimer::singleShot(0, page, [page, signalNumber, ready]() {
      ready();
      QTest::mouseClick(page->saveButton(), Qt::LeftButton);
      ::raise(signalNumber);
    });
  } else if (scenario == QLatin1String("nested")) {
    QTimer::singleShot(0, app, [app, ready]() {
      QDialog modal(app);
      modal.setWindowTitle(QStringLiteral("Modal"));
      QTimer::singleShot(0, &modal, ready);
      modal.exec();
    });
  } else {
    ready();
  }
  const int rc = QApplication::exec();
  started.app.reset();
  say(QStringLiteral("QUIT %1").arg(rc));
}

// A local file whose writes first wait (a slow disk, a stalled network).
class SlowSource : public FileSourceLocal {
 public:
  SlowSource(QString file, std::chrono::milliseconds delay)
      : FileSourceLocal(std::move(file), AppDataBloc::createUuid()), _delay(delay) {}
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray bytes,
                                                 std::optional<FileMetadata> previousMetadata) override {
    say(QStringLiteral("WRITING"));
    co_await QCoro::sleepFor(_delay);
    auto writing = FileSourceLocal::write(std::move(bytes), std::move(previousMetadata));
    co_return co_await std::move(writing);
  }

 private:
  std::chrono::milliseconds _delay;
};

// The services without a window, two databases of the work folder open and
// changed. "idle" waits for the parent's signal; "saving" starts a save of
// the first one and raises the signal while it runs; "stalled" writes the
// first one through a source that waits a minute first, and waits for the
// parent's signals.
TEST(TerminationChild, DISABLED_Headless) {
  const QString scenario = envText(kScenarioVariable);
  const int signalNumber = envText(kSignalVariable).toInt();
  quitOnTerminationSignals();
  ChildCore core;
  std::shared_ptr<Deps> deps = core.depsMaker()(core.env);
  test::wait(deps->appDataBloc()->store().load());
  KdbxBloc& bloc = *deps->kdbxBloc();
  const QString work = envText(kWorkVariable);
  FileSourcePtr first = scenario == QLatin1String("stalled")
                            ? std::make_shared<SlowSource>(work + QStringLiteral("/Work.kdbx"), std::chrono::minutes(1))
                            : std::make_shared<FileSourceLocal>(work + QStringLiteral("/Work.kdbx"), AppDataBloc::createUuid());
  const KdbxOpenedFile work1 = openDatabase(bloc, first);
  const KdbxOpenedFile home = openDatabase(
      bloc, std::make_shared<FileSourceLocal>(work + QStringLiteral("/Home.kdbx"), AppDataBloc::createUuid()));
  changeTitle(entryTitled(work1, QStringLiteral("Bank")), QString::fromLatin1(kAppliedTitle));
  changeTitle(entryTitled(home, QStringLiteral("Bank")), QString::fromLatin1(kAppliedTitle));
  keepAttachmentCopy();
  if (scenario == QLatin1String("saving")) {
    fireAndForget(bloc.saveFile(work1.kdbxFile()));
    say(QStringLiteral("READY"));
    ::raise(signalNumber);
  } else {
    say(QStringLiteral("READY"));
  }
  const int rc = QCoreApplication::exec();
  say(QStringLiteral("QUIT %1").arg(rc));
}

// --- the parent -------------------------------------------------------------------

struct TerminatedChild {
  QTemporaryDir root;
  test::KeepassxcCli cli;
  QProcess process;
  QByteArray out;
  QByteArray err;
  QElapsedTimer sinceReady;

  QString dir(const char* name) const { return root.filePath(QString::fromLatin1(name)); }
  QString work() const { return dir("work"); }
  QString database(const char* name) const { return work() + QLatin1Char('/') + QLatin1String(name) + ".kdbx"; }

  // A database of keepassxc-cli as every case starts with it, with "Mail"
  // and "Bank" (made once per name and run of the tests: each its own).
  static QString pristineDatabase(const QString& name) {
    static test::KeepassxcCli maker;
    const QString p = maker.path(name + QStringLiteral(".kdbx"));
    if (!QFileInfo::exists(p)) {
      const QByteArray pw = QByteArray(kPassword) + '\n';
      maker.run({"db-create", "-q", "-t", "100", "-p", p}, pw + pw);
      maker.run({"add", "-q", "-u", "mail-user", p, "Mail"}, pw);
      maker.run({"add", "-q", "-u", "bank-user", p, "Bank"}, pw);
    }
    return p;
  }

  void start(const char* test, const QString& scenario, int signalNumber) {
    ASSERT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
    for (const char* d : {"home", "config", "data", "cache", "run", "tmp", "work"}) ASSERT_TRUE(QDir().mkpath(dir(d)));
    QFile::setPermissions(dir("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const char* name : {"Work", "Home"}) {
      ASSERT_TRUE(QFile::copy(pristineDatabase(QString::fromLatin1(name)), database(name)));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir("home"));
    env.insert("XDG_CONFIG_HOME", dir("config"));
    env.insert("XDG_DATA_HOME", dir("data"));
    env.insert("XDG_CACHE_HOME", dir("cache"));
    env.insert("XDG_RUNTIME_DIR", dir("run"));
    env.insert("TMPDIR", dir("tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString());
    env.insert(kScenarioVariable, scenario);
    env.insert(kSignalVariable, QString::number(signalNumber));
    env.insert(kDataVariable, dir("data"));
    env.insert(kWorkVariable, work());
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_also_run_disabled_tests", QStringLiteral("--gtest_filter=TerminationChild.") + test});
    ASSERT_TRUE(process.waitForStarted(20000));
    ASSERT_TRUE(waitForLine("READY", 60000)) << out.toStdString() << process.readAllStandardError().toStdString();
    sinceReady.start();
  }

  bool saw(const QByteArray& line) const { return out.startsWith(line) || out.contains('\n' + line); }
  // Reads the child's output until the line comes (false: it did not, the
  // child ended or the time is up).
  bool waitForLine(const QByteArray& line, int ms) {
    test::waitUntil(
        [&]() {
          out += process.readAllStandardOutput();
          return saw(line) || process.state() == QProcess::NotRunning;
        },
        ms);
    out += process.readAllStandardOutput();
    return saw(line);
  }
  QString value(const char* key) const {
    const QByteArray k = QByteArray(key) + ' ';
    const qsizetype at = out.indexOf(k);
    if (at < 0) return QString();
    return QString::fromLocal8Bit(out.mid(at + k.size(), out.indexOf('\n', at) - at - k.size()));
  }
  void signal(int signalNumber) { ::kill(pid_t(process.processId()), signalNumber); }
  // Waits (up to 30 s) and gives the seconds since READY.
  double finish() {
    process.waitForFinished(30000);
    const double seconds = sinceReady.elapsed() / 1000.0;
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    return seconds;
  }
  std::string log() const { return (out + "\n--- stderr (end):\n" + err.right(6000)).toStdString(); }

  QStringList titles(const char* name) {
    const QByteArray listing = cli.run({"ls", "-q", database(name)}, QByteArray(kPassword) + '\n');
    return QString::fromUtf8(listing).split(u'\n', Qt::SkipEmptyParts);
  }
  QString userName(const char* name, const QString& entry) {
    const QByteArray shown = cli.run({"show", "-q", database(name), entry}, QByteArray(kPassword) + '\n');
    for (const QString& line : QString::fromUtf8(shown).split(u'\n')) {
      if (line.startsWith(QLatin1String("UserName: "))) return line.mid(10).trimmed();
    }
    return QString();
  }
  // Starts the child, signals it (unless it raises the signal itself, while
  // saving) and expects it to end the ordinary way within 10 s.
  void runToItsEnd(const char* test, const char* scenario, int signalNumber) {
    ASSERT_NO_FATAL_FAILURE(start(test, QString::fromLatin1(scenario), signalNumber));
    if (QLatin1String(scenario) != QLatin1String("saving")) signal(signalNumber);
    const double seconds = finish();
    EXPECT_LT(seconds, 10.0) << log();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log();
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(out.contains("QUIT 0")) << log();
  }
  // Nothing but the databases beside them; no run folder of copies.
  void expectNoLeftovers() {
    EXPECT_EQ(QDir(work()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
              (QStringList{"Home.kdbx", "Work.kdbx"}));
    const QString copy = value("COPY");
    EXPECT_FALSE(copy.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(copy)) << copy.toStdString();
    const QString temp = dir("run") + QStringLiteral("/zentrel");
    EXPECT_TRUE(QDir(temp).entryList({"copies-*"}, QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  }
};

struct TerminationCase {
  const char* name;
  const char* scenario;
  int signalNumber;
  bool typedSaved = false;  // in the window: the page's own save was under way
  friend void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.name; }
};
std::string caseName(const ::testing::TestParamInfo<TerminationCase>& info) { return info.param.name; }

class TerminationWindowTest : public ::testing::TestWithParam<TerminationCase> {};

TEST_P(TerminationWindowTest, EndsWithinSecondsAndKeepsWhatWasApplied) {
  const TerminationCase c = GetParam();
  TerminatedChild child;
  ASSERT_NO_FATAL_FAILURE(child.runToItsEnd("DISABLED_Window", c.scenario, c.signalNumber));
  EXPECT_FALSE(child.out.contains("DIALOG")) << "a question showed up while quitting\n" << child.log();

  const QStringList titles = child.titles("Work");
  EXPECT_TRUE(titles.contains(QLatin1String(kAppliedTitle))) << titles.join(", ").toStdString();
  EXPECT_EQ(child.userName("Work", "Mail"),
            c.typedSaved ? QStringLiteral("mail-user") + kTyped : QStringLiteral("mail-user"));
  // The other database was not touched.
  EXPECT_EQ(child.titles("Home"), (QStringList{"Mail", "Bank"}));
  child.expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminationWindowTest,
    ::testing::Values(TerminationCase{"SigtermOverTypedText", "idle", SIGTERM}, TerminationCase{"SigintDuringThePagesSave", "saving", SIGINT, true},
                      TerminationCase{"SighupWhileTheQuestionIsOpen", "asking", SIGHUP},
                      TerminationCase{"SigtermInsideAModalDialog", "nested", SIGTERM}),
    caseName);

class TerminationHeadlessTest : public ::testing::TestWithParam<TerminationCase> {};

TEST_P(TerminationHeadlessTest, EndsWithinSecondsAndSavesEveryChangedDatabase) {
  const TerminationCase c = GetParam();
  TerminatedChild child;
  ASSERT_NO_FATAL_FAILURE(child.runToItsEnd("DISABLED_Headless", c.scenario, c.signalNumber));
  for (const char* name : {"Work", "Home"}) {
    SCOPED_TRACE(name);
    const QStringList titles = child.titles(name);
    EXPECT_EQ(titles, (QStringList{"Mail", kAppliedTitle})) << child.log();
  }
  child.expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationHeadlessTest,
                         ::testing::Values(TerminationCase{"SigtermDuringASave", "saving", SIGTERM},
                                           TerminationCase{"SigintDuringASave", "saving", SIGINT},
                                           TerminationCase{"SighupWhileIdle", "idle", SIGHUP}),
                         caseName);

// The old bytes, whole: keepassxc-cli reads the database as it was.
void expectUnchanged(TerminatedChild& child, const char* name) {
  EXPECT_EQ(child.titles(name), (QStringList{"Mail", "Bank"}));
  EXPECT_TRUE(child.cli.lastRunOk());
}

TEST(TerminationTest, AStalledSaveIsCutOffAtTheDeadlineAndTheFileStaysWhole) {
  TerminatedChild child;
  ASSERT_NO_FATAL_FAILURE(child.start("DISABLED_Headless", QStringLiteral("stalled"), SIGTERM));
  child.signal(SIGTERM);
  ASSERT_TRUE(child.waitForLine("WRITING", 5000)) << child.log();
  const double seconds = child.finish();
  EXPECT_GE(seconds, kTerminationGraceSeconds - 1.0) << "the work had its time";
  EXPECT_LT(seconds, 10.0) << child.log();
  EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit) << "ended by the signal's own action";
  EXPECT_FALSE(child.out.contains("QUIT"));
  expectUnchanged(child, "Work");
  child.expectNoLeftovers();
}

TEST(TerminationTest, ASecondSignalEndsTheProcessAtOnce) {
  for (const int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    TerminatedChild child;
    ASSERT_NO_FATAL_FAILURE(child.start("DISABLED_Headless", QStringLiteral("stalled"), SIGTERM));
    child.signal(SIGTERM);
    ASSERT_TRUE(child.waitForLine("WRITING", 5000)) << child.log();
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    child.signal(second);
    child.finish();
    EXPECT_LT(sinceSecond.elapsed(), 2000) << child.log();
    EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(child.out.contains("QUIT"));
    expectUnchanged(child, "Work");
    child.expectNoLeftovers();
  }
}

}  // namespace
}  // namespace zentrel
