// The production entry point: the environment, the application object and
// the start routine. Users start it through the zentrel command
// (launcher.cpp), which sets up the heap first.

#include <memory>

#include "app/storage/file_source_local.h"
#include "app/env/env.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "base/huge_page_heap.h"
#include "base/termination_signals.h"

int main(int argc, char** argv) {
  zentrel::takeUpHugePageHeap();
  // An exceeded file-size limit is a failed save, not a killed process.
  zentrel::FileSourceLocal::ignoreFileSizeSignal();
  zentrel::ZentrelApplication app(argc, argv);
  // SIGTERM, SIGINT, SIGHUP: the open databases save their changes, then the
  // event loop ends without a question, so the exit clean-up runs.
  zentrel::quitOnTerminationSignals();
  QApplication::setApplicationName(QStringLiteral("Zentrel"));
  QApplication::setOrganizationName(QStringLiteral("Zentrel"));
  auto env = std::make_shared<zentrel::Production>();
  zentrel::Env::setValue(env);
  const QString initialRoute = zentrel::app_start::initialRouteForArguments(QCoreApplication::arguments());
  zentrel::app_start::StartResult started;
  zentrel::fireAndForgetCall([&]() -> QCoro::Task<void> {
    return [](std::shared_ptr<zentrel::Production> e, QString route,
              zentrel::app_start::StartResult* out) -> QCoro::Task<void> {
      auto starting = zentrel::app_start::startApp(e, route);
      *out = co_await std::move(starting);
    }(env, initialRoute, &started);
  });
  const int rc = QApplication::exec();
  started.app.reset();
  return rc;
}
