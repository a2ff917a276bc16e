// Timing tool for the password list at scale (not a test). For databases of
// 1,000, 10,000 and 50,000 entries (made here and saved through the format
// library) it drives the application's own path: the registry opens the
// local file while the main scaffold is shown in an offscreen window of
// 1024x768 (two panes), and it times
//   (a) open -> first painted list holding every entry (also less the
//       format library's own open time of the same bytes, signed: the
//       registry's open can beat the bare read),
//   (b) an entry's title typed in the entry details pane and saved -> the
//       list repainted with the new title; then the database saved through
//       the registry (behind the page's own save, which may still be
//       writing) -> the save's end with the list painted without its Save
//       button,
//       and, the list's own part of it, a title changed in the database ->
//       repainted,
//   (c) each keystroke of a search -> the result repainted,
//   (d) one entry deleted from the entry details pane -> repainted,
//   (e) the longest stretch the event loop was blocked during (a)-(d), from
//       a 1 ms timer that records the gaps between its ticks (also apart:
//       in the open, in the saves, in the other steps).
// Prints median and p95 of each at each size and the cost per entry from
// 1,000 to 50,000 entries.
// Then, at the sizes from 10,000 on, the cold first open of a fresh process
// in a real X server (an Xvfb the bench starts): the application's own
// executable with the database on its command line, from the Return key on
// its unlock screen to the password list painted (a probe preloaded into it
// drives and times it: password_list_cold_open_probe.cpp), and keepassxc's
// window opening the same file where keepassxc is installed. The output says
// how each figure is taken.
// Every wait has a bound: a step whose state never comes ends the bench with
// exit status 1 and the step's name, as does a cold open that fails.
//
//   password_list_bench [--cold-only] [--once] [sizes...]   (default: 1000 10000 50000)
//   --cold-only: only the cold opens
//   --once: every step once after its warm-up run, and one cold open of each
//           side at every size: shows that the bench runs (its figures are
//           no measure)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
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
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/utils/path_utils.h"
#include "base/huge_page_heap.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"
#include "bench_paths.h"
#include "bench_screens.h"

namespace {

using namespace zentrel;

using bench_paths::BenchPaths;

// --once: each step once, the figures no measure.
bool gOnce = false;

void spin() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

// How long any one wait of the bench may last before it gives up: a step
// whose state never comes ends the bench with a word instead of holding it.
constexpr qint64 kWaitLimitMs = 120000;

[[noreturn]] void giveUp(const char* what) {
  std::fprintf(stderr, "password_list_bench: %s: not within %lld s, giving up\n", what,
               static_cast<long long>(kWaitLimitMs / 1000));
  std::fflush(stdout);
  std::exit(1);
}

// Turns the event loop until `done` holds.
template <typename Done>
void spinUntil(const char* what, Done done) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > kWaitLimitMs) giveUp(what);
    spin();
  }
}

template <typename T>
T benchWait(QCoro::Task<T> task) {
  bool done = false;
  std::optional<T> value;
  auto run = [&]() -> QCoro::Task<void> {
    value = co_await std::move(task);
    done = true;
  };
  auto t = run();
  spinUntil("a task of the bench", [&]() { return done; });
  return std::move(*value);
}
void waitForVoid(QCoro::Task<void> task) {
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
  };
  auto t = run();
  spinUntil("a task of the bench", [&]() { return done; });
}

// The name of every bench database (keepassxc's window title shows it).
constexpr const char* kDatabaseName = "Bench";

kdbx::CredentialsPtr credentials() {
  return kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw")));
}

// All entries in one group below the root (the case where a group has the
// most children), each with title, user name, URL and password.
QByteArray makeDatabase(const kdbx::KdbxFormat& format, int count) {
  auto file = format.create(credentials(), QString::fromLatin1(kDatabaseName));
  {
    // Few AES-KDF rounds: the key derivation is not what is measured.
    kdbx::VarDictionary aes;
    aes.set(kdbx::ValueType::typeBytes, QStringLiteral("$UUID"), kdbx::VarValue(kdbx::KdfIds::aesKdf().toBytes()));
    aes.set(kdbx::ValueType::typeBytes, QStringLiteral("S"), kdbx::VarValue(QByteArray(32, 'x')));
    aes.set(kdbx::ValueType::typeUInt64, QStringLiteral("R"), kdbx::VarValue(uint64_t(100)));
    file->header().writeKdfParameters(aes);
  }
  auto group = file->createGroup(file->rootGroup(), QStringLiteral("Passwords"));
  for (int i = 0; i < count; ++i) {
    auto e = file->createEntry(group);
    e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Entry %1 site").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("user%1@example.org").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("https://site%1.example.org/").arg(i)));
    e->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("pw%1").arg(i)));
  }
  return benchWait(format.save(file));
}

// Every paint of the application's widgets, seen as it arrives (before the
// widget paints) by an event filter on the whole application: what a paint
// shows is asked in the same turn of the event loop as the change it shows.
class PaintWatch : public QObject {
 public:
  PaintWatch() { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
  // `paint` is called with each widget about to paint, until replaced.
  void onPaint(std::function<void(QObject*)> paint) { _paint = std::move(paint); }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && _paint) _paint(watched);
    return false;
  }

 private:
  std::function<void(QObject*)> _paint;
};

// The longest gap between the ticks of a 1 ms timer since the last reset.
class StallMeter : public QObject {
 public:
  StallMeter() {
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(1);
    connect(&_timer, &QTimer::timeout, this, [this]() {
      const double now = _clock.nsecsElapsed() / 1e6;
      _longest = std::max(_longest, now - _last);
      _last = now;
    });
    _clock.start();
    _timer.start();
  }
  void reset() {
    _last = _clock.nsecsElapsed() / 1e6;
    _longest = 0;
  }
  double longest() const { return _longest; }

 private:
  QTimer _timer;
  QElapsedTimer _clock;
  double _last = 0;
  double _longest = 0;
};

struct Stats {
  double median = 0;
  double p95 = 0;
};

Stats stats(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

void report(int size, const char* what, const std::vector<double>& ms, const char* target) {
  const Stats s = stats(ms);
  std::printf("%6d  %-46s n=%3zu  median %8.2f ms  p95 %8.2f ms  %s\n", size, what, ms.size(), s.median, s.p95, target);
  std::fflush(stdout);
}

struct App {
  std::shared_ptr<KdbxBloc> bloc;
  std::shared_ptr<AppDataBloc> appData;
  std::shared_ptr<Scope> scope;
  QWidget* window = nullptr;
  Navigator* navigator = nullptr;
};

using bench_screens::detailsOf;
using bench_screens::listOf;
using bench_screens::scaffoldOf;

// Whether `widget` is the viewport of the password list (its rows).
bool isListViewport(App& app, QObject* widget) {
  auto* content = listOf(app);
  return content && widget == content->listView()->viewport();
}

// Whether `widget` is `list` or one of its widgets.
bool isInside(const QPointer<PasswordListContent>& list, QObject* widget) {
  return list && widget->isWidgetType() && (widget == list || list->isAncestorOf(static_cast<QWidget*>(widget)));
}

// Runs the event loop, a turn at a time, until `holds`; gives the
// milliseconds since `clock` started, taken at the end of that turn.
// `turn` runs before each turn. A step whose state never comes ends the
// bench with its name.
template <typename Holds>
double untilHolds(const QElapsedTimer& clock, const char* step, Holds holds, const std::function<void()>& turn = {}) {
  QElapsedTimer waited;
  waited.start();
  while (!holds()) {
    if (waited.elapsed() > kWaitLimitMs) giveUp(step);
    if (turn) turn();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return clock.nsecsElapsed() / 1e6;
}

// Runs the event loop until a paint of a widget `isTarget` names (by
// default the list's rows) has come while `ready` held and that turn of the
// event loop is over (the paint ended); gives the milliseconds since `clock`
// started.
template <typename Ready>
double untilPainted(App& app, PaintWatch& watch, const QElapsedTimer& clock, const char* step, Ready ready,
                    std::function<bool(QObject*)> isTarget = {}, const std::function<void()>& turn = {}) {
  if (!isTarget) isTarget = [&app](QObject* w) { return isListViewport(app, w); };
  bool seen = false;
  watch.onPaint([&](QObject* w) {
    if (!seen && isTarget(w) && ready()) seen = true;
  });
  const double ms = untilHolds(clock, step, [&]() { return seen; }, turn);
  watch.onPaint(nullptr);
  return ms;
}

bool listShowsTitle(App& app, const QString& title) {
  auto* content = listOf(app);
  if (!content) return false;
  for (const auto& vm : content->listView()->entryModel()->entries()) {
    if (vm->label() == title) return true;
  }
  return false;
}

struct SizeResult {
  int size = 0;
  // The database as written, for the cold opens (the runs below change and
  // save their own file).
  QString coldPath;
  double formatOpen = 0;  // median of the format library's own read
  std::vector<double> open, openBeyond, edit, save, retitle, keys, remove, stalls;
  // The longest stalls of the open, of the two saves and of the steps the
  // database's reading and writing take no part in.
  std::vector<double> openStalls, saveStalls, listStalls;
};

SizeResult runSize(App& app, StallMeter& stall, const QString& dir, int size) {
  SizeResult result;
  result.size = size;
  const QByteArray bytes = makeDatabase(app.bloc->kdbxFormat(), size);
  const QString path = dir + QStringLiteral("/bench%1.kdbx").arg(size);
  result.coldPath = dir + QStringLiteral("/cold%1.kdbx").arg(size);
  for (const QString& file : {path, result.coldPath}) {
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
  }
  // The format library alone on the same bytes.
  {
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) {
      QElapsedTimer t;
      t.start();
      auto file = benchWait(app.bloc->kdbxFormat().read(bytes, credentials()));
      reads.push_back(t.nsecsElapsed() / 1e6);
    }
    result.formatOpen = stats(reads).median;
  }
  const int runs = gOnce ? 1 : (size >= 50000 ? 5 : (size >= 10000 ? 9 : 15));
  PaintWatch watch;
  for (int run = 0; run < runs + 1; ++run) {
    const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
    stall.reset();
    QElapsedTimer clock;
    clock.start();
    bool opened = false;
    auto opening = [&]() -> QCoro::Task<void> {
      auto gen = app.bloc->openFile(source, credentials());
      for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      }
      opened = true;
    };
    auto task = opening();
    // The application replaces its stack with the main scaffold once the
    // database is open (the credentials screen does that).
    bool pushed = false;
    const double openMs = untilPainted(
        app, watch, clock, "(a) the opened database's list painted",
        [&]() {
          auto* content = pushed ? listOf(app) : nullptr;
          return content && static_cast<int>(content->state()->allEntries().size()) == size;
        },
        {},
        [&]() {
          if (!pushed && !app.bloc->openedFilesKdbx().empty()) {
            app.navigator->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
            pushed = true;
          }
        });
    spinUntil("(a) the open's end", [&]() { return opened; });
    auto* content = listOf(app);
    const double openStall = stall.longest();

    // (b) Select a row, edit its title in the detail pane and save.
    const auto target = content->state()->allEntries()[static_cast<std::size_t>(size / 2)]->entry();
    content->onEntrySelected(target, EntrySelectionType::activeOpen);
    QElapsedTimer wait;
    wait.start();
    spinUntil("(b) the entry's page", [&]() { return detailsOf(app) && detailsOf(app)->entry() == target; });
    auto* details = detailsOf(app);
    EntryField* titleRow = details->rowFor(QStringLiteral("Title"));
    auto* editor = titleRow ? titleRow->findChild<QPlainTextEdit*>() : nullptr;
    if (!editor) {
      std::fprintf(stderr, "no title field\n");
      std::exit(1);
    }
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral(" x%1").arg(run));
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QString newTitle = target->label().value_or(QString()) + QStringLiteral(" x%1").arg(run);
    stall.reset();
    clock.restart();
    details->saveAction()->trigger();
    const double editMs = untilPainted(app, watch, clock, "(b) the edited title in the list",
                                       [&]() { return listShowsTitle(app, newTitle); });
    double longest = std::max(openStall, stall.longest());
    double saveStall = stall.longest();

    // The database saved through the registry (the page's own save may
    // still be writing: this one waits for it). The rows do not change: what
    // shows the save is the list's Save button leaving its bar (it shows
    // while the database has unsaved changes). The figure runs to the save's
    // end with the list's latest paint showing no Save button (a paint that
    // came before the end counts: the end then changes nothing to paint).
    QToolButton* saveButton = listOf(app)->appBar()->findChild<QToolButton*>(QStringLiteral("saveButton"));
    if (!saveButton || !saveButton->isVisible()) {
      std::fprintf(stderr, "password_list_bench: the list shows no Save button for the edited database\n");
      std::exit(1);
    }
    stall.reset();
    clock.restart();
    bool saved = false;
    auto saving = [&]() -> QCoro::Task<void> {
      auto s = app.bloc->saveFile(target->file());
      co_await std::move(s);
      saved = true;
    };
    auto saveTask = saving();
    const QPointer<PasswordListContent> savedList = listOf(app);
    bool paintedWithoutButton = false;
    watch.onPaint([&](QObject* w) {
      if (isInside(savedList, w)) paintedWithoutButton = !saveButton->isVisible();
    });
    const double saveMs = untilHolds(clock, "(b) the save's end with the list painted without its Save button",
                                     [&]() { return saved && !saveButton->isVisible() && paintedWithoutButton; });
    watch.onPaint(nullptr);
    longest = std::max(longest, stall.longest());
    saveStall = std::max(saveStall, stall.longest());

    // The list's own part of (b): a title changed in the database (as the
    // entry details pane does before it writes the file) -> repainted.
    // (The entry as the list now shows it: the save may have given the
    // registry a new object of the database.)
    std::shared_ptr<kdbx::KdbxEntry> shownTarget;
    for (const auto& vm : listOf(app)->listView()->entryModel()->entries()) {
      if (vm->label() == newTitle) shownTarget = vm->entry();
    }
    const QString retitled = newTitle + QStringLiteral(" y");
    stall.reset();
    clock.restart();
    shownTarget->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(retitled));
    const double retitleMs = untilPainted(app, watch, clock, "(b) the changed title in the list",
                                          [&]() { return listShowsTitle(app, retitled); });
    longest = std::max(longest, stall.longest());
    double listStall = stall.longest();

    {
      // Saved again (not timed): the entry open in the details pane has no
      // unsaved change when the selection moves on.
      bool again = false;
      auto savingAgain = [&]() -> QCoro::Task<void> {
        auto s = app.bloc->saveFile(shownTarget->file());
        co_await std::move(s);
        again = true;
      };
      auto againTask = savingAgain();
      spinUntil("the second save", [&]() { return again; });
    }
    // (c) Keystrokes of a search.
    content = listOf(app);
    content->state()->startSearch();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    QLineEdit* field = content->searchBar()->field();
    field->setFocus();
    std::vector<double> keys;
    // What shows a keystroke: the rows where the result changed, else the
    // search field with the text (a result that stays repaints no row).
    auto keyTarget = [&](const auto& before) {
      return [&app, &before, content, field](QObject* w) {
        return content->state()->filteredEntries() != before ? isListViewport(app, w) : w == field;
      };
    };
    const QString typed = QStringLiteral("entry 12 site");
    stall.reset();
    for (const QChar c : typed) {
      clock.restart();
      const auto before = content->state()->filteredEntries();
      const QString expected = field->text() + c;
      QTest::keyClick(field, c.toLatin1());
      keys.push_back(untilPainted(app, watch, clock, "(c) a typed search key painted",
                                  [&]() { return content->state()->searchText() == expected; }, keyTarget(before)));
    }
    for (int i = 0; i < typed.size(); ++i) {
      clock.restart();
      const auto before = content->state()->filteredEntries();
      const QString expected = field->text().left(field->text().size() - 1);
      QTest::keyClick(field, Qt::Key_Backspace);
      keys.push_back(untilPainted(app, watch, clock, "(c) a search key erased painted",
                                  [&]() { return content->state()->searchText() == expected; }, keyTarget(before)));
    }
    content->state()->cancelFilter();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    longest = std::max(longest, stall.longest());
    listStall = std::max(listStall, stall.longest());

    // (d) Delete one entry from the detail pane (it goes to the recycle bin,
    // which the list hides).
    const auto doomed = content->state()->allEntries()[static_cast<std::size_t>(size / 3)]->entry();
    content->onEntrySelected(doomed, EntrySelectionType::activeOpen);
    spinUntil("(d) the entry's page", [&]() { return detailsOf(app) && detailsOf(app)->entry() == doomed; });
    details = detailsOf(app);
    QAction* del = details->overflowMenu()->findChild<QAction*>(QStringLiteral("deleteEntry"));
    const auto countBefore = content->state()->allEntries().size();
    stall.reset();
    clock.restart();
    del->trigger();
    const double removeMs = untilPainted(app, watch, clock, "(d) the deleted entry gone from the list", [&]() {
      auto* c = listOf(app);
      return c && c->state()->allEntries().size() == countBefore - 1;
    });
    longest = std::max(longest, stall.longest());
    listStall = std::max(listStall, stall.longest());

    if (run > 0) {  // the first run warms caches up
      result.open.push_back(openMs);
      result.openBeyond.push_back(openMs - result.formatOpen);
      result.edit.push_back(editMs);
      result.save.push_back(saveMs);
      result.retitle.push_back(retitleMs);
      result.openStalls.push_back(openStall);
      result.saveStalls.push_back(saveStall);
      result.listStalls.push_back(listStall);
      result.keys.insert(result.keys.end(), keys.begin(), keys.end());
      result.remove.push_back(removeMs);
      result.stalls.push_back(longest);
    }
    // Closing: discard the changes, back to an empty stack.
    app.navigator->pushAndRemoveUntil(
        Route::page(QStringLiteral("/bench"), [](const Scope&, QWidget* parent) { return new QWidget(parent); }),
        [](const Route&) { return false; });
    waitForVoid(app.bloc->closeAllFiles(true));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The bench turns the event loop by hand, which leaves the pages removed
    // from the stack waiting for deletion (the application's own loop deletes
    // them): without this every earlier run's page would still listen to the
    // registry and list each new database again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  std::printf("%6d  format library read of the same bytes              median %8.2f ms\n", size, result.formatOpen);
  report(size, "(a) open -> first painted list", result.open, "");
  report(size, "(a) less the format library's read", result.openBeyond,
         "(target < 300 ms at 50,000; below 0: the registry's open beat the bare read)");
  report(size, "(b) title edited and saved -> repainted", result.edit, "(target < 50 ms)");
  report(size, "    database saved -> repainted", result.save, "");
  report(size, "    title changed in the database -> repainted", result.retitle, "(the list's part of (b))");
  report(size, "(c) search keystroke -> repainted", result.keys, "(target < 16 ms median)");
  report(size, "(d) entry deleted -> repainted", result.remove, "(target < 50 ms)");
  report(size, "(e) longest event-loop stall in (a)-(d)", result.stalls, "(target < 100 ms)");
  report(size, "    of it in (a), the open", result.openStalls, "");
  report(size, "    of it in (b) and the registry's save", result.saveStalls, "");
  report(size, "    of it in the other steps", result.listStalls, "");
  return result;
}


// --- cold open in a fresh process ---------------------------------------------

constexpr int kColdRuns = 3;
int coldRuns() { return gOnce ? 1 : kColdRuns; }
// Whether a cold open failed (the bench then ends with exit status 1).
bool gColdFailed = false;
constexpr const char* kColdPassword = "pw";

// Xvfb on a free display, for as long as the object lives.
class XServer {
 public:
  bool start() {
    _process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
    if (!_process.waitForStarted(10000)) return false;
    QByteArray number;
    QElapsedTimer waited;
    waited.start();
    while (!number.contains('\n') && waited.elapsed() < 30000 && _process.state() == QProcess::Running) {
      _process.waitForReadyRead(50);
      number += _process.readAllStandardOutput();
    }
    if (!number.contains('\n')) return false;
    _display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return true;
  }
  ~XServer() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished(5000);
  }
  const QString& display() const { return _display; }

 private:
  QProcess _process;
  QString _display;
};

// A new user's directories below `root` and the X server: nothing of this
// machine's sessions, no session bus.
QProcessEnvironment freshEnvironment(const QString& root, const QString& display) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "LD_PRELOAD", "ZENTREL_BENCH_LOG"}) {
    env.remove(QString::fromLatin1(name));
  }
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"},    {"TMPDIR", "tmp"}};
  for (const auto& [name, sub] : dirs) {
    const QString path = root + QLatin1Char('/') + QString::fromLatin1(sub);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QString::fromLatin1(name), path);
  }
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString());
  env.insert(QStringLiteral("DISPLAY"), display);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  return env;
}

struct ColdRun {
  double ready = -1;  // process start -> unlock screen shown
  double open = -1;   // Return -> list painted (keepassxc: process start -> database shown)
  double total = -1;  // the two together: process start -> list painted, less the pause before Return
  QString failure;
};

#ifdef ZENTREL_COLD_OPEN_APP
ColdRun coldOpenZentrel(const QString& display, const QString& path, int entries) {
  ColdRun run;
  QTemporaryDir root;
  QProcessEnvironment env = freshEnvironment(root.path(), display);
  const QString result = root.path() + QStringLiteral("/result");
  env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZENTREL_COLD_OPEN_PROBE));
  env.insert(QStringLiteral("ZENTREL_COLD_OPEN_RESULT"), result);
  env.insert(QStringLiteral("ZENTREL_COLD_OPEN_PASSWORD"), QString::fromLatin1(kColdPassword));
  env.insert(QStringLiteral("ZENTREL_COLD_OPEN_ENTRIES"), QString::number(entries));
  env.insert(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), QStringLiteral("bench"));
  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.setStandardOutputFile(root.path() + QStringLiteral("/output"));
  app.start(QStringLiteral(ZENTREL_COLD_OPEN_APP), {path});
  if (!app.waitForFinished(180000)) {
    app.kill();
    app.waitForFinished(5000);
  }
  QFile file(result);
  const QString line = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
  const QStringList parts = line.split(QLatin1Char(' '));
  if (parts.size() == 6 && parts[0] == QLatin1String("ready") && parts[2] == QLatin1String("open")) {
    run.ready = parts[1].toDouble();
    run.open = parts[3].toDouble();
    run.total = run.ready + run.open;
  } else {
    run.failure = line.isEmpty() ? QStringLiteral("no result (exit code %1)").arg(app.exitCode()) : line;
  }
  return run;
}
#endif

// keepassxc with the password on stdin: from its start to its window's title
// naming the database (its name, else the file's) without "[Locked]", which
// it sets once the database is read; polled with xwininfo.
ColdRun coldOpenKeepassxc(const QString& display, const QString& path, const QString& databaseName) {
  ColdRun run;
  QTemporaryDir root;
  const QString title = QStringLiteral("\"") + (databaseName.isEmpty() ? QFileInfo(path).fileName() : databaseName) +
                        QStringLiteral(" - KeePassXC\"");
  QProcess peer;
  peer.setProcessEnvironment(freshEnvironment(root.path(), display));
  peer.setStandardOutputFile(QProcess::nullDevice());
  peer.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer clock;
  clock.start();
  peer.start(QStringLiteral("keepassxc"), {QStringLiteral("--pw-stdin"), path});
  if (!peer.waitForStarted(10000)) {
    run.failure = QStringLiteral("keepassxc did not start");
    return run;
  }
  // Written out here: no event loop turns while this waits.
  peer.write(QByteArray(kColdPassword) + '\n');
  peer.waitForBytesWritten(10000);
  peer.closeWriteChannel();
  while (clock.elapsed() < 180000 && peer.state() == QProcess::Running) {
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), display, QStringLiteral("-root"), QStringLiteral("-tree")});
    tree.waitForFinished(10000);
    if (QString::fromUtf8(tree.readAllStandardOutput()).contains(title)) {
      run.open = clock.nsecsElapsed() / 1e6;
      break;
    }
    QThread::msleep(20);
  }
  if (run.open < 0) run.failure = QStringLiteral("no window titled ") + title;
  peer.kill();
  peer.waitForFinished(5000);
  return run;
}

void reportCold(int size, const char* what, const std::vector<ColdRun>& runs, double ColdRun::*field) {
  std::vector<double> ms;
  QString each;
  for (const ColdRun& r : runs) {
    if (!r.failure.isEmpty()) {
      gColdFailed = true;
      each += QStringLiteral(" [failed: ") + r.failure + QLatin1Char(']');
      continue;
    }
    ms.push_back(r.*field);
    each += QStringLiteral(" %1").arg(r.*field, 0, 'f', 0);
  }
  if (ms.empty()) {
    std::printf("%6d  %-52s no figure:%s\n", size, what, qPrintable(each));
  } else {
    std::printf("%6d  %-52s median %8.1f ms  (runs:%s)\n", size, what, stats(ms).median, qPrintable(each));
  }
  std::fflush(stdout);
}

QString keepassxcVersion() {
  QProcess cli;
  cli.start(QStringLiteral("keepassxc-cli"), {QStringLiteral("--version")});
  cli.waitForFinished(10000);
  const QString version = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
  return version.isEmpty() ? QStringLiteral("(version unknown)") : version;
}

void runColdOpens(const std::map<int, SizeResult>& results) {
  std::vector<const SizeResult*> sizes;
  for (const auto& [size, result] : results) {
    if (size >= 10000 || gOnce) sizes.push_back(&result);
  }
  if (sizes.empty()) return;
  std::printf("\ncold first open of a fresh process in a real X server (Xvfb 1280x1024x24, platform xcb,\n"
              "no window manager, each run with a new user's directories), median of %d runs (each run listed):\n",
              coldRuns());
#ifdef ZENTREL_COLD_OPEN_APP
  std::printf("  zentrel: the executable with the file on its command line and a probe preloaded (LD_PRELOAD).\n"
              "    \"Return -> list painted\": from the Return key event to the unlock screen's password field\n"
              "    (typed 500 ms before) to the end of the first paint of the password list holding every\n"
              "    entry (the next turn of the event loop, once the window's repaint went to the X server).\n"
              "    \"start -> unlock screen\": from the process's start (kernel clock ticks, 10 ms) to the\n"
              "    password field shown in an exposed window. \"both\" adds the two: from the start to the\n"
              "    list painted, leaving out the pause before Return (what keepassxc's figure spans).\n");
#else
  std::printf("  zentrel: not built here (no zentrel target), left out.\n");
#endif
  const bool peer = !QStandardPaths::findExecutable(QStringLiteral("keepassxc")).isEmpty() &&
                    !QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty();
  if (peer) {
    std::printf("  keepassxc %s: keepassxc --pw-stdin <file>, the password on its stdin. \"start -> database shown\":\n"
                "    from starting the process to its window's title naming the unlocked database (\"Bench -\n"
                "    KeePassXC\", set once it has read the whole file), seen by xwininfo every 20 ms or so: a\n"
                "    figure up to one poll late. Its window then shows the group tree and the root group's\n"
                "    entries (these databases keep theirs in a group below the root, one click away). The figure\n"
                "    includes keepassxc's own start, which zentrel's first figure leaves out.\n",
                qPrintable(keepassxcVersion()));
  } else {
    std::printf("  keepassxc: not installed (or xwininfo of x11-utils missing), left out.\n");
  }
  std::fflush(stdout);
  XServer server;
  if (!server.start()) {
    std::printf("  no figures: Xvfb (package xvfb) did not start\n");
    gColdFailed = true;
    return;
  }
  for (const SizeResult* result : sizes) {
#ifdef ZENTREL_COLD_OPEN_APP
    std::vector<ColdRun> ours;
    for (int i = 0; i < coldRuns(); ++i) ours.push_back(coldOpenZentrel(server.display(), result->coldPath, result->size));
    reportCold(result->size, "zentrel   Return -> list painted", ours, &ColdRun::open);
    reportCold(result->size, "zentrel   start -> unlock screen", ours, &ColdRun::ready);
    reportCold(result->size, "zentrel   both: start -> list painted, less the pause", ours, &ColdRun::total);
#endif
    if (peer) {
      std::vector<ColdRun> theirs;
      for (int i = 0; i < coldRuns(); ++i) {
        theirs.push_back(coldOpenKeepassxc(server.display(), result->coldPath, QString::fromLatin1(kDatabaseName)));
      }
      reportCold(result->size, "keepassxc start -> database shown", theirs, &ColdRun::open);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The heap set-up the application starts with (databases are read on
  // worker threads: their memory comes from the one shared heap). Run by
  // hand, the bench restarts itself with it; that start is not timed.
  zentrel::preferHugePageHeap(argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  std::vector<int> sizes;
  bool coldOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--cold-only") {
      coldOnly = true;
    } else if (std::string_view(argv[i]) == "--once") {
      gOnce = true;
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};

  // ZENTREL_BENCH_LOG=1: the application's log lines on the console.
  if (qEnvironmentVariableIntValue("ZENTREL_BENCH_LOG") == 1) LogRoot::addAppender(std::make_shared<ConsoleAppender>());
  new LocalizationsHost(&qapp, []() { return QList<AppLocale>{AppLocale(QStringLiteral("en"))}; });
  QTemporaryDir dir;
  auto paths = std::make_shared<BenchPaths>(dir.path());
  PathUtils::Override pathsOverride(paths);
  auto env = std::make_shared<Production>();
  const QString settings = dir.path() + "/settings";
  QDir().mkpath(settings);
  App app;
  app.appData = std::make_shared<AppDataBloc>(env, [settings]() -> QCoro::Task<QString> { co_return settings; });
  auto cloud = std::make_shared<CloudStorageBloc>(env, *paths, std::vector<CloudStorageProviderPtr>{});
  app.bloc = std::make_shared<KdbxBloc>(nullptr, app.appData, cloud, env);
  waitForVoid([](std::shared_ptr<AppDataBloc> a) -> QCoro::Task<void> {
    auto loading = a->store().load();
    co_await std::move(loading);
  }(app.appData));

  app.scope = std::make_shared<Scope>();
  app.scope->provide<KdbxBloc>(app.bloc);
  app.scope->provide<AppDataBloc>(app.appData);
  app.scope->provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(&qapp)));
  QWidget window;
  app.window = &window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  app.navigator = new Navigator(app.scope, &window);
  layout->addWidget(app.navigator);
  window.resize(1024, 768);
  app.navigator->push(
      Route::page(QStringLiteral("/bench"), [](const Scope&, QWidget* parent) { return new QWidget(parent); }));
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  StallMeter stall;
  std::map<int, SizeResult> results;
  for (int size : sizes) {
    if (!coldOnly) {
      results[size] = runSize(app, stall, dir.path(), size);
      continue;
    }
    SizeResult& result = results[size];
    result.size = size;
    result.coldPath = dir.path() + QStringLiteral("/cold%1.kdbx").arg(size);
    QFile f(result.coldPath);
    f.open(QIODevice::WriteOnly);
    f.write(makeDatabase(app.bloc->kdbxFormat(), size));
  }

  // The cost per entry of each step at the largest size against the smallest.
  if (!coldOnly && results.size() >= 2) {
    const SizeResult& lo = results.begin()->second;
    const SizeResult& hi = results.rbegin()->second;
    auto ratio = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
      const double perLo = stats(a).median / lo.size;
      const double perHi = stats(b).median / hi.size;
      std::printf("per entry %-40s %d -> %d: %.3f us -> %.3f us  (x%.2f, target within 1.5)\n", what, lo.size,
                  hi.size, perLo * 1000, perHi * 1000, perLo > 0 ? perHi / perLo : 0.0);
    };
    ratio("(a) open -> first painted list", lo.open, hi.open);
    ratio("(a) less the format library's read", lo.openBeyond, hi.openBeyond);
    ratio("(b) title edited and saved", lo.edit, hi.edit);
    ratio("    title changed -> repainted", lo.retitle, hi.retitle);
    ratio("(c) search keystroke", lo.keys, hi.keys);
    ratio("(d) entry deleted", lo.remove, hi.remove);
  }
  runColdOpens(results);
  if (gColdFailed) {
    std::fprintf(stderr, "password_list_bench: a cold open gave no figure\n");
    return 1;
  }
  return 0;
}
