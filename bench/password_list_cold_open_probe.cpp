// The cold-open probe of password_list_bench. Preloaded into the unchanged
// application (LD_PRELOAD) that the bench starts in a real X server with a
// database on its command line, it waits for the unlock screen, types the
// password, waits as a person would before the Return key, and then times
// from the Return key (a key event to the password field) to the end of the
// first paint of the password list holding every entry of the database.
// It writes one line to the file named by ZENTREL_COLD_OPEN_RESULT and ends
// the application:
//   ready <ms from process start to the unlock screen shown> open <ms from
//   Return to the list painted> rows <rows the list showed>
// or "failed <what it waited for>" after two minutes (exit code 3).
//
// ZENTREL_COLD_OPEN_PASSWORD    the password to type
// ZENTREL_COLD_OPEN_ENTRIES     the entries the painted list must hold

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <QAbstractItemView>
#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

// The milliseconds since this process started (to the kernel's clock tick).
double msSinceProcessStart() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // The fields after the command name, which ends with the last ')'; the
  // start time is field 22 of the line, the 20th after the name.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 20) return -1;
  const double startedSec = fields[19].toDouble() / double(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (double(now.tv_sec) + double(now.tv_nsec) / 1e9 - startedSec) * 1000.0;
}

template <typename T>
T* shown(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (T* w : top->findChildren<T*>(name)) {
      if (w->isVisible()) return w;
    }
  }
  return nullptr;
}

class Probe : public QObject {
 public:
  Probe()
      : _result(qEnvironmentVariable("ZENTREL_COLD_OPEN_RESULT")),
        _password(qEnvironmentVariable("ZENTREL_COLD_OPEN_PASSWORD")),
        _entries(qEnvironmentVariableIntValue("ZENTREL_COLD_OPEN_ENTRIES")) {
    _sinceStart.start();
    _poll.setInterval(5);
    connect(&_poll, &QTimer::timeout, this, [this]() { step(); });
    _poll.start();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || _painted) return false;
    auto* view = qobject_cast<QAbstractItemView*>(watched->parent());
    if (!view || view->viewport() != watched || view->objectName() != QLatin1String("passwordList")) return false;
    const int rows = view->model() ? view->model()->rowCount() : 0;
    if (rows < _entries) return false;
    _painted = true;
    // Taken once this paint and the flush of the window that follows it are
    // done: the next turn of the event loop.
    QTimer::singleShot(0, this, [this, rows]() { finish(QStringLiteral("ready %1 open %2 rows %3")
                                                          .arg(_readyMs, 0, 'f', 1)
                                                          .arg(_sinceReturn.nsecsElapsed() / 1e6, 0, 'f', 1)
                                                          .arg(rows), 0); });
    return false;
  }

 private:
  void step() {
    if (_sinceStart.elapsed() > 120000) {
      finish(QStringLiteral("failed ") + _waitingFor, 3);
      return;
    }
    if (_typed) return;
    auto* field = shown<QLineEdit>(QStringLiteral("masterPassword"));
    QWidget* window = field ? field->window() : nullptr;
    if (!field || !window->windowHandle() || !window->windowHandle()->isExposed()) return;
    _readyMs = msSinceProcessStart();
    _typed = true;
    _waitingFor = QStringLiteral("the password list painted with every entry");
    QTest::keyClicks(field, _password);
    // A person's pause before Return; what the start left to do is done by then.
    QTimer::singleShot(500, this, [this, field = QPointer<QLineEdit>(field)]() {
      if (!field) {
        finish(QStringLiteral("failed the password field still shown before Return"), 3);
        return;
      }
      qApp->installEventFilter(this);
      _sinceReturn.start();
      QTest::keyClick(field, Qt::Key_Return);
    });
  }

  void finish(const QString& line, int code) {
    _poll.stop();
    qApp->removeEventFilter(this);
    QFile out(_result);
    if (out.open(QIODevice::WriteOnly)) out.write(line.toUtf8() + '\n');
    out.close();
    QTimer::singleShot(0, qApp, [code]() { QCoreApplication::exit(code); });
  }

  QString _result;
  QString _password;
  int _entries;
  QTimer _poll;
  QElapsedTimer _sinceStart;
  QElapsedTimer _sinceReturn;
  double _readyMs = -1;
  bool _typed = false;
  bool _painted = false;
  QString _waitingFor = QStringLiteral("the unlock screen's password field shown");
};

void startProbe() {
  if (qEnvironmentVariableIsEmpty("ZENTREL_COLD_OPEN_RESULT")) return;
  QTimer::singleShot(0, QCoreApplication::instance(), []() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) new Probe();
  });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
