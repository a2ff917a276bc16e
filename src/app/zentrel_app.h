#pragma once

// Start-up and the root view: `startApp` prepares logging and the error
// hooks, creates `Deps`, loads the settings and shows `ZentrelApp`, the main
// window whose navigator holds the screens and whose scope hands the shared
// services to them.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"

namespace tavro {
class TavroBloc;
}

namespace zentrel {

class Deps;
class EnvAppBase;
class ZentrelCloudBloc;
class SystemBrightnessWatcher;
struct DepsOptions;

// The application object: an error escaping an event handler goes to the
// unhandled-error handler instead of ending the process.
class ZentrelApplication : public QApplication {
 public:
  ZentrelApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Runs one event delivery; an exception is reported and the event counts as
// not handled.
bool guardEventDelivery(const std::function<bool()>& deliver);

class ZentrelApp : public QMainWindow {
  Q_OBJECT
 public:
  // The smallest the window may be made (its pages never change its size).
  static constexpr QSize kMinimumSize{320, 400};

  ZentrelApp(std::shared_ptr<EnvAppBase> env, std::shared_ptr<Deps> deps, NavigatorKey& navigatorKey,
             bool isFirstRun, QString initialRoute = QStringLiteral("/"));
  ~ZentrelApp() override;

  Navigator* navigator() const { return _navigator; }
  // The app-wide providers.
  const std::shared_ptr<Scope>& scope() const { return _scope; }
  // What the screens see: the app-wide providers and, below the navigator,
  // the locale-bound `FormatUtils` and `CommonFields` (made anew whenever the
  // locale changes).
  const std::shared_ptr<Scope>& screenScope() const { return _screenScope; }
  bool isFirstRun() const { return _isFirstRun; }

  // The first routes for the initial route text ("/openFile?file=..." opens
  // the unlock screen for that file; else onboarding on a first run, file
  // selection otherwise). Reports the start-up time once per process.
  std::vector<RoutePtr> initialRoutes(const QString& initialRoute);

 protected:
  // Reports the window's size to analytics.
  void resizeEvent(QResizeEvent* event) override;
  // Unsaved work asks first (UnsavedChanges::confirmClose); the window
  // closes once the user agreed.
  void closeEvent(QCloseEvent* event) override;

 private:
  void applySettings();
  void deriveFeatureFlags();
  void provideLocaleValues();
  void reportSizes();
  // The application's in-app message service with its context, custom
  // actions and analytics listener; disposed with the root view.
  std::shared_ptr<tavro::TavroBloc> createTavroBloc();

  std::shared_ptr<EnvAppBase> _env;
  std::shared_ptr<Deps> _deps;
  bool _isFirstRun;
  std::shared_ptr<Scope> _scope;
  std::shared_ptr<Scope> _screenScope;
  Navigator* _navigator = nullptr;
  SystemBrightnessWatcher* _brightness = nullptr;
  std::vector<Subscription> _subscriptions;
  struct Private;
  std::unique_ptr<Private> _d;
};

namespace app_start {

// Runs from the start of startApp until the first initial routes.
QElapsedTimer& startupStopwatch();
bool& startupStopwatchRunning();

// "/openFile?file=<path percent-encoded, '+' too>" for a path given on the
// command line, else "/".
QString initialRouteForArguments(const QStringList& arguments);
// The "file" parameter of an "/openFile" route (query decoded as form data:
// '+' is a blank); none without it.
std::optional<QString> openFileParameter(const QString& route);

// script, executable, resolvedExecutable, executableArguments.
QList<QPair<QString, QString>> debugInfo();

// Logs "Unhandled error in app.", reports a fatal analytics exception and
// shows the error dialog when the root navigator has an overlay.
void guardedErrorHandler(std::exception_ptr error);

NavigatorKey& rootNavigatorKey();

struct StartResult {
  std::shared_ptr<Deps> deps;
  std::unique_ptr<ZentrelApp> app;
};

// The start routine.
QCoro::Task<StartResult> startApp(std::shared_ptr<EnvAppBase> env, QString initialRoute,
                                  std::function<std::shared_ptr<Deps>(std::shared_ptr<EnvAppBase>)> makeDeps = nullptr);

}  // namespace app_start

}  // namespace zentrel
