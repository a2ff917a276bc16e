// Timing tool for the password list (not a test). A local database of
// 10,000 entries in 200 groups is opened through the registry again and
// again while the list page is shown; each run measures the time from the
// registry publishing the opened database to the end of the first paint of
// the list. Then keystrokes are typed into the search field and each one is
// timed up to the end of the repaint of the result.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/utils/path_utils.h"
#include "kdbx/kdbx.h"

namespace {

using namespace zentrel;

class BenchPaths : public PathUtils {
 public:
  explicit BenchPaths(QString root) : _root(std::move(root)) {
    for (auto d : {"/tmp", "/docs", "/data"}) QDir().mkpath(_root + QString::fromLatin1(d));
  }
  QCoro::Task<QString> getAppDataDirectory() override { co_return _root + "/data"; }
  QCoro::Task<QString> getAppDocDirectory(bool) override { co_return _root + "/docs"; }
  QCoro::Task<QString> getTemporaryDirectory(std::optional<QString>) override { co_return _root + "/tmp"; }
  QCoro::Task<QString> getLogDirectory() override { co_return _root + "/tmp"; }
  QCoro::Task<QString> saveToTempDirectory(QByteArray, QString) override { co_return QString(); }
  void removeTempFiles() override {}

 private:
  QString _root;
};

template <typename T>
T benchWait(QCoro::Task<T> task) {
  bool done = false;
  std::optional<T> value;
  auto run = [&]() -> QCoro::Task<void> {
    value = co_await std::move(task);
    done = true;
  };
  auto t = run();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return std::move(*value);
}
void waitForVoid(QCoro::Task<void> task) {
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
  };
  auto t = run();
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

kdbx::CredentialsPtr credentials() {
  return kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw")));
}

QByteArray makeDatabase(const kdbx::KdbxFormat& format) {
  auto file = format.create(credentials(), QStringLiteral("Bench"));
  {
    // Few AES-KDF rounds: the unlock itself is not measured.
    kdbx::VarDictionary aes;
    aes.set(kdbx::ValueType::typeBytes, QStringLiteral("$UUID"), kdbx::VarValue(kdbx::KdfIds::aesKdf().toBytes()));
    aes.set(kdbx::ValueType::typeBytes, QStringLiteral("S"), kdbx::VarValue(QByteArray(32, 'x')));
    aes.set(kdbx::ValueType::typeUInt64, QStringLiteral("R"), kdbx::VarValue(uint64_t(100)));
    file->header().writeKdfParameters(aes);
  }
  std::vector<std::shared_ptr<kdbx::KdbxGroup>> groups;
  for (int g = 0; g < 200; ++g) groups.push_back(file->createGroup(file->rootGroup(), QStringLiteral("Group %1").arg(g)));
  for (int i = 0; i < 10000; ++i) {
    auto e = file->createEntry(groups[static_cast<std::size_t>(i % 200)]);
    e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Entry %1 site").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("user%1@example.org").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("https://site%1.example.org/").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("pw%1").arg(i)));
  }
  return benchWait(format.save(file));
}

// Paints of a widget, counted by an event filter.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Runs the event loop until the counter saw one more paint (the paint has
// ended when processEvents returns).
void untilPainted(PaintCounter& counter, int before) {
  while (counter.paints == before) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void report(const char* what, std::vector<double> ms, double target) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))];
  std::printf("%-44s n=%3zu  median %7.2f ms  p95 %7.2f ms  (target < %.0f ms)\n", what, ms.size(), median, p95,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  new LocalizationsHost(&app, []() { return QList<AppLocale>{AppLocale(QStringLiteral("en"))}; });
  QTemporaryDir dir;
  auto paths = std::make_shared<BenchPaths>(dir.path());
  PathUtils::Override pathsOverride(paths);
  auto env = std::make_shared<Production>();
  const QString settings = dir.path() + "/settings";
  QDir().mkpath(settings);
  auto appData = std::make_shared<AppDataBloc>(env, [settings]() -> QCoro::Task<QString> { co_return settings; });
  auto cloud = std::make_shared<CloudStorageBloc>(env, *paths, std::vector<CloudStorageProviderPtr>{});
  auto bloc = std::make_shared<KdbxBloc>(nullptr, appData, cloud, env);

  const QString path = dir.path() + "/bench.kdbx";
  {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(makeDatabase(bloc->kdbxFormat()));
  }
  const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());

  // The publish is seen first by this listener (subscribed before the page).
  QElapsedTimer timer;
  bool published = false;
  auto subscription = bloc->openedFilesChanged().listen([&](const OpenedKdbxFiles& files) {
    if (files.isEmpty()) return;
    timer.start();
    published = true;
  });

  auto scope = std::make_shared<Scope>();
  scope->provide<KdbxBloc>(bloc);
  scope->provide<AppDataBloc>(appData);
  scope->provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(&app)));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* navigator = new Navigator(scope, &window);
  layout->addWidget(navigator);
  window.resize(1024, 768);
  auto* keys = new KeyboardHandler(&window, nullptr);
  navigator->push(Route::page(QStringLiteral("/bench"), [](const Scope& s, QWidget* parent) {
    return new PasswordList(s, nullptr, parent);
  }));
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  auto* page = qobject_cast<PasswordList*>(navigator->currentRoute()->widget());

  PaintCounter counter;
  std::vector<double> openMs;
  const int runs = 15;
  for (int run = 0; run < runs + 1; ++run) {
    published = false;
    auto opening = [&]() -> QCoro::Task<void> {
      auto gen = bloc->openFile(source, credentials());
      for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      }
    };
    bool opened = false;
    auto openAndMark = [&]() -> QCoro::Task<void> {
      co_await opening();
      opened = true;
    };
    auto task = openAndMark();
    while (!published) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The page builds its list inside the publish; wait for the paint.
    auto* content = page->content();
    content->listView()->viewport()->installEventFilter(&counter);
    const int before = counter.paints;
    untilPainted(counter, before);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (run > 0) openMs.push_back(ms);  // the first run warms caches up
    while (!opened) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (run < runs) waitForVoid(bloc->closeAllFiles(true));
  }
  report("publish -> first painted list (10,000)", openMs, 100);

  auto* content = page->content();
  keys->events()->add(KeyboardShortcut{KeyboardShortcutType::search});
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  QLineEdit* field = content->searchBar()->field();
  field->setFocus();
  content->listView()->viewport()->installEventFilter(&counter);
  std::vector<double> keyMs;
  const QString typed = QStringLiteral("entry 12 site");
  for (int round = 0; round < 6; ++round) {
    for (const QChar c : typed) {
      const int before = counter.paints;
      QElapsedTimer t;
      t.start();
      QTest::keyClick(field, c.toLatin1());
      untilPainted(counter, before);
      keyMs.push_back(t.nsecsElapsed() / 1e6);
    }
    for (int i = 0; i < typed.size(); ++i) {
      const int before = counter.paints;
      QElapsedTimer t;
      t.start();
      QTest::keyClick(field, Qt::Key_Backspace);
      untilPainted(counter, before);
      keyMs.push_back(t.nsecsElapsed() / 1e6);
    }
  }
  report("keystroke -> repainted search result", keyMs, 16);
  return 0;
}
