#pragma once

// Shared helpers of the frame tests: a window with a navigator and a scope,
// a log recorder, recorded analytics and the application services.

#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include <QMap>
#include <QTemporaryDir>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics.h"
#include "app/bloc/deps.h"
#include "app/env/env.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/ui/navigation/navigator.h"
#include "app/utils/logging_utils.h"
#include "base/logging.h"
#include "task_wait.h"

namespace zentrel::frame_test {

using zentrel::test::waitUntil;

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

// Keeps every analytics hit instead of sending it.
class RecordingSender : public AnalyticsSender {
 public:
  QCoro::Task<void> send(AnalyticsHit hit) override {
    hits.push_back(hit);
    co_return;
  }
  // The decoded parameters of the hits of one type ("exception", "timing", ...).
  std::vector<QMap<QString, QString>> hitsOfType(const QString& type) const {
    std::vector<QMap<QString, QString>> out;
    for (const AnalyticsHit& hit : hits) {
      QMap<QString, QString> params;
      for (const QByteArray& part : hit.body.split('&')) {
        const auto eq = part.indexOf('=');
        params.insert(QString::fromUtf8(part.left(eq)), QUrl::fromPercentEncoding(part.mid(eq + 1)));
      }
      if (params.value(QStringLiteral("t")) == type) out.push_back(params);
    }
    return out;
  }
  std::vector<AnalyticsHit> hits;
};

// Analytics settings whose hits stay in the process and whose state lives in
// the given folder.
inline AnalyticsSettings recordingAnalytics(std::shared_ptr<RecordingSender> sender, const QString& dir) {
  AnalyticsSettings settings;
  settings.endpoint = QStringLiteral("http://127.0.0.1:9/collect");
  settings.propertyId = QStringLiteral("UA-1-1");
  settings.sender = std::move(sender);
  settings.appDataDirectory = [dir]() -> QCoro::Task<QString> { co_return dir; };
  return settings;
}

// The production environment whose in-app message requests go to a closed
// port on this machine.
class OfflineEnv : public Production {
 public:
  QString tavroEndpointUrl() const override { return QStringLiteral("http://127.0.0.1:9/tavro"); }
};

// The services of the application with every file in a temporary folder and
// the analytics hits recorded.
struct DepsHarness {
  QTemporaryDir dir;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<EnvAppBase> env = std::make_shared<OfflineEnv>();
  std::shared_ptr<Deps> deps;

  DepsHarness() {
    installLocalizations();
    DepsOptions options;
    const QString path = dir.path();
    options.analytics = recordingAnalytics(sender, path);
    options.appDataDirectory = [path]() -> QCoro::Task<QString> { co_return path; };
    deps = std::make_shared<Deps>(env, std::move(options));
  }
  bool analyticsReady() {
    return waitUntil([this]() { return deps->analytics()->isReady(); });
  }
};

}  // namespace zentrel::frame_test
