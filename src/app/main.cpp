// The production entry point: the environment, the application object and
// the start routine. Users start it through the zentrel command
// (launcher.cpp), which sets up the heap first.

#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "app/storage/file_source_local.h"
#include "app/env/env.h"
#include "app/zentrel_app.h"
#include "base/application_end.h"
#include "base/async.h"
#include "base/core_dumps.h"
#include "base/huge_page_heap.h"
#include "base/termination_signals.h"

namespace {

// With ZENTREL_EXIT_AFTER_FIRST_PAGE set (the start check of scripts/run.sh),
// the program ends once its window has painted its first page, printing the
// page's route and the file it runs from; a start that never gets there is
// ended by the caller.
void exitAfterFirstPage(const zentrel::app_start::StartResult* started) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, qApp, [started, poll]() {
    if (!started->app || !started->app->isVisible()) return;
    zentrel::Route* page = started->app->navigator()->currentRoute();
    if (!page || !page->widget() || !page->widget()->isVisible()) return;
    poll->stop();
    // Painting the whole window once is the check that it can be drawn.
    if (started->app->grab().isNull()) {
      std::fprintf(stderr, "zentrel: the first page could not be painted\n");
      QCoreApplication::exit(1);
      return;
    }
    std::printf("first page shown: %s\nrunning: %s\n", qUtf8Printable(page->name()),
                qUtf8Printable(QCoreApplication::applicationFilePath()));
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  poll->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read that could be secret: a crash writes no core
  // file with the master password in it, and no other process of this user
  // reads this one's memory.
  const zentrel::CoreDumpGuard guard = zentrel::disableCoreDumps();
  if (!guard.nonDumpable || !guard.noCoreLimit) {
    std::fprintf(stderr, "zentrel: unable to turn off core dumps (%s)\n",
                 guard.nonDumpable ? "core limit" : "dumpable flag");
  }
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
  if (qEnvironmentVariableIsSet("ZENTREL_EXIT_AFTER_FIRST_PAGE")) exitAfterFirstPage(&started);
  const int rc = QApplication::exec();
  started.app.reset();
  // Requests still waiting end here, while the application object is there:
  // left waiting, they would keep their network thread running into the exit.
  zentrel::endApplicationWork();
  return rc;
}
