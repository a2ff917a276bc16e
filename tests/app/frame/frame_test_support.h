#pragma once

// Shared pieces of the frame tests: a window with a navigator and a scope,
// a log recorder and a wait helper.

#include <functional>
#include <memory>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include "app/gen_l10n/localizations_host.h"
#include "app/ui/navigation/navigator.h"
#include "app/utils/logging_utils.h"
#include "base/logging.h"

namespace zentrel::frame_test {

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline void processEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The catalog for the whole application (English), installed once.
inline void installLocalizations() {
  static LocalizationsHost* host = nullptr;
  if (!host) host = new LocalizationsHost(qApp, []() { return QList<AppLocale>{AppLocale(QStringLiteral("en"))}; });
}

// A shown window holding a navigator with one page.
struct NavigatorWindow {
  std::shared_ptr<Scope> scope = std::make_shared<Scope>();
  std::unique_ptr<QWidget> window;
  Navigator* navigator = nullptr;

  explicit NavigatorWindow(std::function<void(Scope&)> fill = nullptr, bool withPage = true) {
    installLocalizations();
    if (fill) fill(*scope);
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    navigator = new Navigator(scope, window.get());
    layout->addWidget(navigator);
    window->resize(640, 480);
    if (withPage) navigator->push(placeholderRoute({QStringLiteral("/home"), {}}));
    window->show();
    processEvents();
  }

  QDialog* topDialog() const {
    Route* r = navigator->currentRoute();
    return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
  }
};

// Records every log line while it lives.
struct LogCapture {
  std::shared_ptr<MemoryAppender> appender;
  LogCapture() {
    LogRoot::setLevel(LogLevel::ALL);
    appender = MemoryAppender::attach();
  }
  ~LogCapture() { appender->dispose(); }
  QString text() const { return appender->buffer().toString(); }
  int count(const QString& needle) const { return text().count(needle); }
};

}  // namespace zentrel::frame_test
