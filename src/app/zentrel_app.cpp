/*
 * Starts the program and runs its main window. Start-up sets up logging and the error handler,
 * loads the settings with a fallback for an unreadable file, and then builds the window on the
 * loaded dependencies. The window fills a scope with services and value streams, puts a navigator
 * on top of it and picks the first screen from the initial route. Later settings changes come in
 * through one subscription that stores the record, republishes it, derives the feature flags again
 * and reapplies theme, locale and HTTP limits. The navigator key is shared with the error handler,
 * which needs it to show a dialog.
 */
#include "app/zentrel_app.h"

#include <tuple>

#include <QCloseEvent>
#include <QPointer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResizeEvent>
#include <QLayout>
#include <QTimer>
#include <QUrl>

#include "app/bloc/analytics.h"
#include "app/bloc/app_data.h"
#include "app/bloc/deps.h"
#include "app/storage/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/local_file_platform_clients.h"
#include "app/ui/tavro_actions.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/theme.h"
#include "app/ui/navigation/analytics_navigator_observer.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/onboarding/onboarding.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/screens/select_file_screen/select_url_dialog.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_tab_screen.h"
#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"
#include "app/ui/screens/entry_details/temp_file_cleanup.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/file_dialogs.h"
#include "app/utils/format_utils.h"
#include "app/utils/logging_utils.h"
#include "app/utils/path_utils.h"
#include "app/utils/uri_encoding.h"
#include "app/utils/zentrel_cache_manager.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "plugins/document_picker/document_picker_state.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("main");
  return l;
}
// A null pointer and an exception not derived from std::exception both end at the fallback text.
QString errorText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QString::fromUtf8(ex.what());
  } catch (...) {
  }
  return QStringLiteral("Unknown error");
}
}  // namespace

// --- application object -----------------------------------------------------

bool guardEventDelivery(const std::function<bool()>& deliver) {
  // Qt does not support exceptions that pass through its event loop, so they stop here. The event
  // then counts as not handled.
  try {
    return deliver();
  } catch (...) {
    reportUnhandledError(std::current_exception());
    return false;
  }
}

ZentrelApplication::ZentrelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// QApplication sends events through this virtual method, so one guard covers the handlers of all
// widgets, also inside nested event loops.
bool ZentrelApplication::notify(QObject* receiver, QEvent* event) {
  return guardEventDelivery([&]() { return QApplication::notify(receiver, event); });
}

// --- root view ----------------------------------------------------------------

struct ZentrelApp::Private {
  std::shared_ptr<ValueStream<AppData>> appData = std::make_shared<ValueStream<AppData>>();
  // Has no value until the first deriveFeatureFlags() call, which therefore publishes its result
  // in any case.
  std::shared_ptr<ValueStream<FeatureFlags>> featureFlags = std::make_shared<ValueStream<FeatureFlags>>();
  // Holds a dummy first and then the bloc for the current flags. deriveFeatureFlags() disposes a
  // bloc it replaces, the destructor the last one.
  std::shared_ptr<ValueStream<std::shared_ptr<ZentrelCloudBloc>>> cloudBloc =
      std::make_shared<ValueStream<std::shared_ptr<ZentrelCloudBloc>>>();
  std::shared_ptr<ValueStream<OpenedKdbxFiles>> openedFiles = std::make_shared<ValueStream<OpenedKdbxFiles>>();
  // The latest settings record. While it is empty, the stream above carries the default record,
  // and applySettings() leaves locale and HTTP limits alone.
  std::optional<AppData> current;
  // What the application was last styled with: dark, density, font size factor.
  using AppliedTheme = std::tuple<bool, std::optional<double>, std::optional<double>>;
  // Empty until the first styling, so the first applySettings() call never takes its inputs for
  // unchanged.
  std::optional<AppliedTheme> appliedTheme;
  // The in-app message service, made at the first request of a screen.
  std::shared_ptr<tavro::TavroBloc> tavroBloc;
  Subscription tavroAnalytics;
  // The window close: asking the user, or agreed.
  bool closeAsking = false;
  // Once true it stays true: the next closeEvent() goes through without a question.
  bool closeAgreed = false;
};

// The order of the steps matters. Services, flags and locale values are in place before the
// navigator exists, and the first routes come after applySettings(), because building a screen may
// look up any of them.
ZentrelApp::ZentrelApp(std::shared_ptr<EnvAppBase> env, std::shared_ptr<Deps> deps, NavigatorKey& navigatorKey,
                       bool isFirstRun, QString initialRoute)
    : _env(std::move(env)), _deps(std::move(deps)), _isFirstRun(isFirstRun), _d(std::make_unique<Private>()) {
  setWindowTitle(QStringLiteral("Zentrel"));
  IconFont::loadFonts();
  // A start that gets this far reports true. startApp() reports false when it fails before there
  // is a window.
  PathUtils::completeRunAppFinished(true);
  _d->current = _deps->appDataBloc()->store().lastKnown();
  _d->appData->add(_d->current ? *_d->current : AppDataStore::defaultRecord());
  // Gives the stream a value for the short time until deriveFeatureFlags() below puts in the bloc
  // made for the actual flags.
  _d->cloudBloc->add(std::make_shared<ZentrelCloudBlocDummy>());

  _scope = std::make_shared<Scope>();
  _scope->provide<DocumentPickerState>(std::make_shared<DocumentPickerStateNoop>());
  // The same object is provided under both types, so a lookup by either one finds it.
  _scope->provide<Env>(_env);
  _scope->provide<EnvAppBase>(_env);
  _scope->provide<Deps>(_deps);
  _scope->provide<Analytics>(_deps->analytics());
  _scope->provide<CloudStorageBloc>(_deps->cloudStorageBloc());
  _scope->provide<AppDataBloc>(_deps->appDataBloc());
  _scope->provideStream<AppData>(_d->appData);
  _scope->provideStream<FeatureFlags>(_d->featureFlags);
  _scope->provideStream<std::shared_ptr<ZentrelCloudBloc>>(_d->cloudBloc);
  _scope->provide<KdbxBloc>(_deps->kdbxBloc());
  _scope->provide<FileDialogs>(std::make_shared<NativeFileDialogs>());
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid() || ZentrelPlatform::isMacOS()) {
    installLocalFilePlatformClients();
  }
  _scope->provideStream<OpenedKdbxFiles>(_d->openedFiles);
  {
    auto icons = std::make_shared<ZentrelCacheManager>();
    _scope->provide<ZentrelCacheManager>(icons);
    // A cache left by an earlier version is made private at once, even in a
    // run that shows no website icon.
    fireAndForget(icons->prepare());
  }
  _scope->provideLazy<tavro::TavroBloc>([this]() { return createTavroBloc(); });
  deriveFeatureFlags();

  // An unchanged record stops at the comparison. Otherwise _d->current is set first, because
  // deriveFeatureFlags() and applySettings() read it and not the stream.
  _subscriptions.push_back(_deps->appDataBloc()->store().changes().listen([this](const AppData& record) {
    if (_d->current && *_d->current == record) return;
    _d->current = record;
    _d->appData->add(record);
    deriveFeatureFlags();
    applySettings();
  }));
  _subscriptions.push_back(_deps->kdbxBloc()->openedFilesChanged().listen([this](const OpenedKdbxFiles& files) {
    logger().info(QStringLiteral("KdbxBloc updated."));
    _d->openedFiles->add(files);
  }));
  new TempFileCleanup(*_deps->kdbxBloc(), this);
  logger().info(QStringLiteral("Disabled winsparkle."));

  _brightness = new SystemBrightnessWatcher(this);
  // The new brightness is not passed on: applySettings() asks the watcher itself, as a theme
  // chosen in the settings goes before it.
  connect(_brightness, &SystemBrightnessWatcher::changed, this, [this](bool) { applySettings(); });
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // A host that already exists for the application is reused, so there are never two that
    // disagree about the locale.
    if (!LocalizationsHost::find(app)) new LocalizationsHost(app);
  }

  // Below the navigator: the values bound to the current locale. Connected
  // before any screen exists, so screens that follow the locale find the new
  // values when they are told.
  _screenScope = std::make_shared<Scope>(_scope);
  // The signal connected below tells only of later changes, so the values of the current locale
  // are put in directly. The connection has to exist before applySettings(), whose locale override
  // can already change the locale.
  provideLocaleValues();
  if (auto* host = LocalizationsHost::find(QCoreApplication::instance())) {
    connect(host, &LocalizationsHost::localeChanged, this, [this]() { provideLocaleValues(); });
  }

  _navigator = new Navigator(_screenScope, this);
  setCentralWidget(_navigator);
  // From here on guardedErrorHandler() can reach the navigator, as startApp() passes in the same
  // key that the handler reads.
  navigatorKey.attach(_navigator);
  _navigator->addObserver(std::make_shared<AnalyticsNavigatorObserver>(_deps->analytics()));
  // Maps a route name to a new screen. It captures nothing, so it does not depend on the window's
  // lifetime. An unknown name gives nullptr.
  _navigator->setRouteFactory([](const RouteSettings& s) -> RoutePtr {
    if (s.name == QLatin1String("/open") || s.name == QLatin1String(SelectFileScreen::kRouteName))
      return SelectFileScreen::route();
    if (s.name == QLatin1String(PasswordGeneratorScreen::kRouteName)) {
      // Only the argument "done" selects the done button. A missing or different argument gives
      // the save button.
      const bool done = s.arguments.toString() == QLatin1String("done");
      return PasswordGeneratorScreen::route(done ? FinishButtonStyle::done : FinishButtonStyle::save);
    }
    if (s.name == QLatin1String(SelectUrlDialog::kRouteName)) return SelectUrlDialog::route();
    if (s.name == QLatin1String(MainAppScaffold::kRouteName)) return MainAppScaffold::route();
    if (s.name == QLatin1String(CreateFile::kRouteName)) return CreateFile::route();
    if (s.name == QLatin1String(PreferencesScreen::kRouteName)) return PreferencesScreen::route();
    if (s.name == QLatin1String(group_list::GroupListFlat::kRouteName)) return group_list::GroupListFlat::route({});
    if (s.name == QLatin1String(ZentrelCloudAuthScreen::kRouteName)) return ZentrelCloudAuthScreen::route();
    if (s.name == QLatin1String(CloudMailboxTabScreen::kRouteName)) return CloudMailboxTabScreen::route();
    return nullptr;
  });
  // Comes before the first routes, so the first screen is already built with the right theme and
  // locale, and its requests run under the configured limits.
  applySettings();
  logger().fine(QStringLiteral("Building Zentrel App state. route: ") + initialRoute);
  _navigator->setInitialRoutes(initialRoutes(initialRoute));
  // The window keeps the size the user gives it: what a page shows (a
  // subject or a name someone else wrote) never makes it grow, and a page
  // too wide for it is cut, not the window widened past the screen.
  layout()->setSizeConstraint(QLayout::SetNoConstraint);
  setMinimumSize(kMinimumSize);
  resize(1000, 700);
}

// Replaces both objects with new ones instead of changing the old, at start and at each locale
// change. Without a localizations host the scope is left as it is.
void ZentrelApp::provideLocaleValues() {
  const LocalizationsHost* host = LocalizationsHost::find(QCoreApplication::instance());
  if (!host) return;
  _screenScope->provide<FormatUtils>(std::make_shared<FormatUtils>(host->locale().toString()));
  _screenScope->provide<CommonFields>(std::make_shared<CommonFields>(host->localizations()));
}

void ZentrelApp::reportSizes() {
  const double ratio = devicePixelRatioF();
  // Qt gives sizes in logical pixels; the ratio turns them into device pixels. A 1000 x 700 window
  // at ratio 2 reports 1400 and 2000, then 700 and 1000, with the height first each time.
  _deps->analytics()->updateSizes(ratio, height() * ratio, width() * ratio, height(), width());
}

void ZentrelApp::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  reportSizes();
}

// A close may take two passes. Qt wants its answer before this method returns, but the user's
// answer comes later, so the first event is ignored and a coroutine asks. If the user agrees, it
// sets closeAgreed and calls close() again, and that second event takes the first branch.
void ZentrelApp::closeEvent(QCloseEvent* event) {
  if (_d->closeAgreed || !UnsavedChanges::mayAsk(_navigator)) {
    QMainWindow::closeEvent(event);
    // The window goes, and the databases with it: a value copied from
    // them leaves the clipboard (what was copied since stays).
    if (event->isAccepted()) DatabaseClipboard::clearDatabaseValue();
    return;
  }
  event->ignore();
  // Closing again while the question is open is ignored without asking a second time.
  if (_d->closeAsking) return;
  _d->closeAsking = true;
  // The lambda has no captures on purpose: captures live in the lambda object, which is gone after
  // this statement, while parameters are kept in the coroutine's own frame. The QPointer becomes
  // null if the window is deleted during the wait.
  fireAndForget([](QPointer<ZentrelApp> self) -> QCoro::Task<void> {
    auto asking = UnsavedChanges::confirmClose(self ? self->_navigator : nullptr);
    const bool agreed = co_await asking;
    // Nothing of the window may be touched after the wait before this check.
    if (!self) co_return;
    // Reset before the answer is looked at, so a user who said no is asked again at the next
    // close.
    self->_d->closeAsking = false;
    if (!agreed) co_return;
    self->_d->closeAgreed = true;
    // The answer may come while this close event is still being handled (no
    // page had anything to ask): a close from inside it would be dropped.
    QTimer::singleShot(0, self.data(), [self]() {
      if (self) self->close();
    });
  }(this));
}

// Makes the bloc once and returns the same one afterwards. The window keeps it, together with its
// analytics listener, until the destructor.
std::shared_ptr<tavro::TavroBloc> ZentrelApp::createTavroBloc() {
  if (_d->tavroBloc) return _d->tavroBloc;
  TavroBlocWiring wiring;
  wiring.env = _env;
  wiring.analytics = _deps->analytics();
  wiring.appDataBloc = _deps->appDataBloc();
  QPointer<ZentrelApp> self(this);
  // Goes through the QPointer, so a call made after the window is gone gets nullptr and not a
  // dangling pointer.
  wiring.window = [self]() -> QWidget* { return self ? self->_navigator : nullptr; };
  // The namespace is needed: the plain name would find this member function, which takes no
  // argument.
  CreatedTavroBloc created = zentrel::createTavroBloc(std::move(wiring));
  _d->tavroBloc = created.bloc;
  _d->tavroAnalytics = std::move(created.analyticsListener);
  return _d->tavroBloc;
}

// Subscriptions end first, so no store or bloc callback can reach a half-destroyed window. The
// analytics listener is cancelled before the bloc it listens to is disposed. The navigator is a
// child widget and is deleted later still, by the base class destructor.
ZentrelApp::~ZentrelApp() {
  _subscriptions.clear();
  _d->tavroAnalytics.cancel();
  if (_d->tavroBloc) _d->tavroBloc->dispose();
  if (auto bloc = _d->cloudBloc->valueOrNull(); bloc && *bloc && !(*bloc)->isPlaceholder()) (*bloc)->dispose();
}

// Combines the environment's flags with the settings and keeps the cloud bloc in step with the
// result. It runs at every settings change, so the two early returns matter: without them a change
// of font size, for example, would replace the running cloud bloc.
void ZentrelApp::deriveFeatureFlags() {
  FeatureFlags flags = _env->featureFlags();
  // This user type switches the cloud flag on whatever the environment says; the other flags stay
  // as the environment sets them.
  if (_d->current && _d->current->manualUserType() == QStringLiteral("qorvu")) {
    flags = flags.rebuild([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true); });
  }
  if (_d->featureFlags->hasValue() && _d->featureFlags->value() == flags) return;
  _d->featureFlags->add(flags);
  auto previous = _d->cloudBloc->valueOrNull();
  // The flags are published by now, but a bloc that was already built with the same ones is kept.
  if (previous && *previous && !(*previous)->isPlaceholder() && (*previous)->featureFlags() == flags) return;
  auto next = std::make_shared<ZentrelCloudBloc>(_env, flags);
  // The new bloc is published before the old one is disposed, so the stream never offers a
  // disposed bloc as its current value.
  _d->cloudBloc->add(next);
  // The replaced bloc is disposed.
  if (previous && *previous && !(*previous)->isPlaceholder()) (*previous)->dispose();
}

// Can be called at any time and repeatedly; the constructor, settings changes and system
// brightness changes all use it. It works from _d->current, so that has to be up to date before
// the call.
void ZentrelApp::applySettings() {
  const AppData* data = _d->current ? &*_d->current : nullptr;
  bool dark = _brightness && _brightness->prefersDark();
  // A theme in the settings wins over the system: with a dark system and the light theme chosen,
  // dark ends up false.
  if (data && data->theme()) dark = *data->theme() == AppDataTheme::dark;
  const std::optional<double> density = data ? data->themeVisualDensity() : std::nullopt;
  const std::optional<double> factor = data ? data->themeFontSizeFactor() : std::nullopt;
  const ZentrelTheme theme = customizeTheme(dark ? zentrelDarkTheme() : zentrelLightTheme(), density, factor);
  // Any change of the settings record lands here; restyling the whole
  // application is done only when the theme's inputs changed.
  const Private::AppliedTheme applied{dark, density, factor};
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()); app && _d->appliedTheme != applied) {
    applyTheme(*app, theme, factor);
    _d->appliedTheme = applied;
  }
  // Without a record the locale override and the HTTP limits keep what they had.
  if (data) {
    if (auto* host = LocalizationsHost::find(QCoreApplication::instance())) host->setLocaleOverride(data->localeOverride());
    // Every request started from now on runs under the limits of the settings.
    HttpLimits::setCurrent(data->httpLimits());
  }
}

// Returns a list with a single route, the bottom of the navigator's stack, and reports the launch
// to analytics on the way. It is meant to be called once per start.
std::vector<RoutePtr> ZentrelApp::initialRoutes(const QString& initialRoute) {
  logger().fine(QStringLiteral("initialRoute: ") + initialRoute);
  auto analytics = _deps->analytics();
  analytics->trackScreen(initialRoute);
  analytics->events().trackLaunch(_brightness && _brightness->prefersDark() ? SystemBrightness::dark
                                                                            : SystemBrightness::light);
  // The flag is cleared at the first pass, so the start-up time is reported once for each
  // startApp() run.
  if (app_start::startupStopwatchRunning()) {
    app_start::startupStopwatchRunning() = false;
    analytics->trackTiming(QStringLiteral("startup"), app_start::startupStopwatch().elapsed(),
                           QStringLiteral("startup"),
                           _isFirstRun ? QStringLiteral("startup firstRun") : QStringLiteral("startup run"));
  }
  // Expects the form that initialRouteForArguments() builds, such as
  // "/openFile?file=%2Ftmp%2Fa.kdbx", which leads straight to the credentials of /tmp/a.kdbx.
  if (initialRoute.startsWith(QLatin1String("/openFile"))) {
    if (const auto file = app_start::openFileParameter(initialRoute)) {
      logger().finer(QStringLiteral("uri: ") + initialRoute + QStringLiteral(" /// file: ") + *file);
      return {CredentialsScreen::route(std::make_shared<FileSourceLocal>(*file, AppDataBloc::createUuid()))};
    }
    // Without a file parameter the user picks a file, even in a first run.
    return {SelectFileScreen::route()};
  }
  // For the remaining routes the text plays no part; only the first-run flag decides.
  return {_isFirstRun ? OnboardingScreen::route() : SelectFileScreen::route()};
}

// --- start-up -------------------------------------------------------------------

namespace app_start {

// A static inside the function is created at the first call, so the order in which source files
// initialize their globals does not matter. The two functions below work the same way.
QElapsedTimer& startupStopwatch() {
  static QElapsedTimer t;
  return t;
}
// True from the beginning of startApp() until initialRoutes() has reported the time.
bool& startupStopwatchRunning() {
  static bool running = false;
  return running;
}
// The link between the window, which attaches its navigator, and guardedErrorHandler(), which has
// no other way to find it.
NavigatorKey& rootNavigatorKey() {
  static NavigatorKey key;
  return key;
}

// The first argument that does not begin with a dash is taken as the file, and later ones are
// ignored. Counting starts at 1 because entry 0 is the program itself.
QString initialRouteForArguments(const QStringList& arguments) {
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a.startsWith(u'-')) continue;
    // A relative path is resolved against the current directory: "my db.kdbx" started in /home/u
    // becomes "/openFile?file=%2Fhome%2Fu%2Fmy%20db.kdbx".
    const QString path = QFileInfo(a).absoluteFilePath();
    return QStringLiteral("/openFile?file=") + encodeUriComponent(path);  // '+' becomes %2B too
  }
  return QStringLiteral("/");
}

// Reverses the encoding of initialRouteForArguments(). The first "file" parameter wins, and no
// value means there is none.
std::optional<QString> openFileParameter(const QString& route) {
  const int q = route.indexOf(u'?');
  if (q < 0) return std::nullopt;
  for (const QString& pair : route.mid(q + 1).split(u'&', Qt::SkipEmptyParts)) {
    const int eq = pair.indexOf(u'=');
    // For a pair without "=" eq is -1, and left(-1) returns the whole text, so a bare "file" is
    // still recognized as the key.
    const QString key = QUrl::fromPercentEncoding(QString(pair.left(eq)).replace(u'+', u' ').toUtf8());
    if (key != QLatin1String("file")) continue;
    // An empty string, not nullopt: the key was there, just without a value.
    if (eq < 0) return QString();
    // "+" becomes a blank before the percent codes are decoded, so an encoded plus survives:
    // "a%2Bb+c" gives "a+b c". In the other order both would turn into blanks.
    return QUrl::fromPercentEncoding(QString(pair.mid(eq + 1)).replace(u'+', u' ').toUtf8());
  }
  return std::nullopt;
}

QList<QPair<QString, QString>> debugInfo() {
  QList<QPair<QString, QString>> out;
  // Each value is fetched under its own guard: one that throws is listed as "throws: ..." and the
  // others still appear.
  const auto add = [&](const QString& key, const std::function<QString()>& fn) {
    try {
      out.append({key, fn()});
    } catch (const std::exception& e) {
      logger().fine(QStringLiteral("error fetching info. "), e);
      out.append({key, QStringLiteral("throws: ") + QString::fromUtf8(e.what())});
    }
  };
  add(QStringLiteral("script"), []() { return QCoreApplication::applicationFilePath(); });
  add(QStringLiteral("executable"), []() {
    const QStringList args = QCoreApplication::arguments();
    return args.isEmpty() ? QString() : args.constFirst();
  });
  add(QStringLiteral("resolvedExecutable"), []() { return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath(); });
  add(QStringLiteral("executableArguments"), []() { return QStringLiteral("[") + QCoreApplication::arguments().mid(1).join(QStringLiteral(", ")) + QStringLiteral("]"); });
  return out;
}

// Last stop for errors nobody handled, registered by startApp(). It logs and reports first, since
// the dialog needs a navigator that may not exist yet.
void guardedErrorHandler(std::exception_ptr error) {
  logger().shout(QStringLiteral("Unhandled error in app."), error);
  const QString text = errorText(error);
  Analytics::trackError(text, true);
  Navigator* nav = rootNavigatorKey().currentState();
  // Before the window is built, or without an overlay to show a dialog in, the log and analytics
  // are all there is.
  if (!nav || !nav->hasOverlay()) return;
  // The dialog shows the error's own message; the log above and analytics
  // keep its whole text.
  const QString words = ScreenTaskRunner::errorText(error);
  QString message;
  // Looking up the translation can itself throw. The English text stands in, so the original error
  // still reaches the user.
  try {
    message = AppLocalizations::of(nav).unexpectedError(words);
  } catch (const std::exception& e) {
    logger().fine(QStringLiteral("Error while localizing error message"), e);
    message = QStringLiteral("Unexpected error: ") + words;
  }
  // Both values are captured by copy because the dialog stays open after this function has
  // returned.
  fireAndForgetCall([nav, message]() { return DialogUtils::showErrorDialog(nav, std::nullopt, message); });
}

namespace {
// Keeps an unreadable settings file aside; the run starts with defaults.
QString keepBrokenFileAside(const QString& path) {
  // The UTC time down to the millisecond keeps the copies of several failures apart.
  const QString aside =
      path + QStringLiteral(".broken-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
  // QFile::rename() does not overwrite an existing file. When it fails, the empty result makes
  // startApp() keep the settings in memory.
  if (!QFile::rename(path, aside)) return QString();
  return aside;
}
}  // namespace

// The parameters are taken by value because the coroutine outlives the call that starts it. Any
// failure other than an unreadable settings file is thrown to the awaiting caller, and then no
// window is created.
QCoro::Task<StartResult> startApp(std::shared_ptr<EnvAppBase> env, QString initialRoute,
                                  std::function<std::shared_ptr<Deps>(std::shared_ptr<EnvAppBase>)> makeDeps) {
  startupStopwatch().restart();
  startupStopwatchRunning() = true;
  // "Initialized logger." is the first line of the run; the worker line follows.
  LoggingUtils::instance().setupLogging(true, /*announce=*/false);
  logger().info(QStringLiteral("Initialized logger. (") + ZentrelPlatform::operatingSystem() + QStringLiteral(", ") +
                ZentrelPlatform::operatingSystemVersion() + QStringLiteral(") ") +
                QString::number(startupStopwatch().elapsed()));
  LoggingUtils::instance().announceWorker();
  QStringList info;
  for (const auto& [k, v] : debugInfo()) info << k + QStringLiteral(": ") + v;
  logger().info(QStringLiteral("{") + info.join(QStringLiteral(", ")) + QStringLiteral("}"));
  setUnhandledErrorHandler(guardedErrorHandler);
  // Decrypted copies that a killed run of this program left behind go first.
  fireAndForgetCall([]() -> QCoro::Task<void> {
    try {
      const int removed = co_await PathUtils::instance().removeStaleTempRoots();
      if (removed > 0) logger().info(QStringLiteral("Removed %1 temporary folders of ended runs.").arg(removed));
    } catch (const std::exception& e) {
      logger().warning(QStringLiteral("Unable to look for temporary folders of ended runs."), e);
    }
  });
  IconFont::loadFonts();  // before the first window
  // makeDeps can be called twice in one start and has to return a new object each time, as the
  // second call replaces dependencies whose settings failed to load.
  if (!makeDeps) makeDeps = [](std::shared_ptr<EnvAppBase> e) { return std::make_shared<Deps>(std::move(e)); };

  StartResult result;
  std::optional<QString> brokenMessage;
  // Set when the unreadable file could not be renamed; writing the defaults would then destroy the
  // user's only copy.
  bool memoryOnly = false;
  std::optional<AppData> appData;
  std::exception_ptr failure;
  try {
    result.deps = makeDeps(env);
    try {
      auto loading = result.deps->appDataBloc()->store().load();
      appData = co_await std::move(loading);
    } catch (const AppDataLoadException& e) {
      logger().severe(QStringLiteral("Unable to read the settings file ") + e.path(), e);
      const QString aside = keepBrokenFileAside(e.path());
      if (!aside.isEmpty()) {
        brokenMessage = QStringLiteral("The settings file %1 could not be read (%2). It was kept as %3; Zentrel starts with default settings.")
                            .arg(e.path(), e.message(), aside);
      } else {
        // It stays where it is, untouched: this run keeps its settings in memory.
        brokenMessage = QStringLiteral("The settings file %1 could not be read (%2) and could not be moved aside. "
                                       "Zentrel starts with default settings and does not save them in this run.")
                            .arg(e.path(), e.message());
        memoryOnly = true;
      }
    }
    // Reached without a record only after a load exception. New dependencies start with an
    // untouched store, which either no longer finds the moved file or is told to stay in memory.
    // If this load fails too, the outer handler ends the start.
    if (!appData) {
      result.deps = makeDeps(env);
      if (memoryOnly) result.deps->appDataBloc()->store().useDefaultsInMemoryOnly();
      auto loading = result.deps->appDataBloc()->store().load();
      appData = co_await std::move(loading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The log file opens all the same, so the failure is on record.
    PathUtils::completeRunAppFinished(false);
    std::rethrow_exception(failure);
  }
  // There is no separate marker for a first run: a record without previous files counts as one,
  // however often the program was started before.
  const bool isFirstRun = appData->previousFiles().empty();
  result.app = std::make_unique<ZentrelApp>(env, result.deps, rootNavigatorKey(), isFirstRun, initialRoute);
  result.app->show();
  if (brokenMessage) {
    Navigator* nav = result.app->navigator();
    const QString message = *brokenMessage;
    // Waits for the event loop, so the window is up before the dialog opens over it. With the
    // navigator as context object, the call is dropped if the navigator is deleted first.
    QTimer::singleShot(0, nav, [nav, message]() {
      fireAndForget(DialogUtils::showErrorDialog(nav, QStringLiteral("Error while loading settings"), message));
    });
  }
  co_return result;
}

}  // namespace app_start

}  // namespace zentrel
