/*
 * Joins the in-app messages to the application: createTavroBloc gathers the options, the condition
 * context, the table of custom actions and the link opener, makes the bloc from them and then
 * listens to its events for analytics. Much of this is closures that run later, so they hold
 * shared pointers to the services and ask for the window only at the moment of a press. The bool
 * of an action is its outcome: the review actions give false, the opt-in actions true.
 */
#include "app/ui/tavro_actions.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QLabel>

#include "app/bloc/analytics.h"
#include "app/bloc/app_data.h"
#include "app/env/env.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/snack_bar.h"
#include "base/logging.h"
#include "base/one_shot_completer.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

using tavro::expression::Map;
using tavro::expression::Value;

const Logger& logger() {
  static const Logger l("zentrel.tavro_actions");
  return l;
}

// The package identifier of the Android store build.
constexpr const char* kAndroidStorePackageIdentifier = "app.zentrel.android";

// A notification bar: the snack bar led by the glyph of its kind (a check for
// a success, an "i" for an information), its emoji in the colour emoji font
// and its words in the bar's own.
SnackBar* showNotificationBar(QWidget* window, TavroNotificationKind kind, const QString& text) {
  SnackBar* bar = SnackBar::show(window, text);
  bar->setProperty(TavroActionTexts::kKindProperty, static_cast<int>(kind));
  const bool success = kind == TavroNotificationKind::success;
  auto* icon = new QLabel(bar);
  icon->setObjectName(QStringLiteral("snackBarIcon"));
  // On the bar's dark fill: a success in the colour of the bar's action (a
  // light primary), an information in the colour of its text.
  const QColor color = bar->palette().color(success ? QPalette::ButtonText : QPalette::WindowText);
  icon->setPixmap(IconFont::pixmap(IconGlyph{IconGlyph::Style::solid, success ? 0xF058u : 0xF05Au}, 20, color,
                                   bar->devicePixelRatioF()));
  // The glyph goes to index 0 and the gap to index 1, which moves the bar's own first item to
  // index 2. Without a box layout the label stays an unplaced child.
  if (auto* row = qobject_cast<QBoxLayout*>(bar->layout())) {
    row->insertWidget(0, icon, 0, Qt::AlignVCenter);
    row->insertSpacing(1, 4);
  }
  // Qt does not show a child at once when it joins a parent that is already visible.
  icon->show();
  bar->setEmojiFamily(QString::fromLatin1(TavroActionTexts::kEmojiFamily));
  return bar;
}

}  // namespace

// A QCoro task starts running when it is called and nothing is awaited here, so the event is sent
// before the caller receives the task.
QCoro::Task<bool> launchReview(std::shared_ptr<Analytics> analytics) {
  if (analytics) analytics->trackGenericEvent(QStringLiteral("review"), QStringLiteral("reviewLaunch"));
  logger().fine(QStringLiteral("No store listing to open on ") + ZentrelPlatform::operatingSystem());
  co_return false;
}

QCoro::Task<bool> requestReview(std::shared_ptr<Analytics> analytics) {
  if (analytics) analytics->trackGenericEvent(QStringLiteral("review"), QStringLiteral("reviewRequest"));
  logger().fine(QStringLiteral("No review prompt on ") + ZentrelPlatform::operatingSystem());
  co_return false;
}

// The bar appears first and the task ends once the update is done. A missing window or bloc skips
// its own step only; the result is still true. If the update throws, the exception reaches the
// awaiter.
QCoro::Task<bool> tavroOptIn(QPointer<QWidget> window, std::shared_ptr<AppDataBloc> appDataBloc) {
  if (window) showNotificationBar(window, TavroNotificationKind::success, QString::fromUtf8(TavroActionTexts::kOptInThanks));
  if (appDataBloc) {
    auto updating = appDataBloc->update([](AppDataBuilder& b, const AppData&) { b.tavroOptIn() = true; });
    co_await updating;
  }
  co_return true;
}

QCoro::Task<bool> tavroNoOptIn(QPointer<QWidget> window) {
  if (!window) co_return true;
  SnackBar* bar = showNotificationBar(window, TavroNotificationKind::information,
                                      QString::fromUtf8(TavroActionTexts::kNoOptInRegret));
  // Closed: dismissed (its time ran out, or it was pressed away), or gone
  // with its window.
  OneShotCompleter<bool> closed;
  // Both signals are needed: a bar deleted along with its window may never report a dismissal, and
  // the action would then wait forever. The handlers hold the completer by value, not by reference
  // into this coroutine.
  QObject::connect(bar, &SnackBar::dismissed, [closed]() mutable { closed.complete(true); });
  QObject::connect(bar, &QObject::destroyed, [closed]() mutable { closed.complete(true); });
  co_await closed.future();
  co_return true;
}

tavro::TavroBloc::CustomActions tavroCustomActions(std::shared_ptr<Analytics> analytics,
                                                   std::shared_ptr<AppDataBloc> appDataBloc,
                                                   std::function<QWidget*()> window) {
  using Event = tavro::TavroEventTriggerCustom;
  // An empty function or a null widget gives a null pointer, on which the opt-in actions skip
  // their bar.
  auto windowNow = [window]() { return QPointer<QWidget>(window ? window() : nullptr); };
  return {
      {QStringLiteral("launchReview"), [analytics](const Event&) { return launchReview(analytics); }},
      {QStringLiteral("requestReview"), [analytics](const Event&) { return requestReview(analytics); }},
      {QStringLiteral("tavroOptIn"),
       [windowNow, appDataBloc](const Event&) { return tavroOptIn(windowNow(), appDataBloc); }},
      {QStringLiteral("tavroNoOptIn"), [windowNow](const Event&) { return tavroNoOptIn(windowNow()); }},
  };
}

tavro::TavroBloc::ContextBuilder tavroContextBuilder(std::shared_ptr<EnvAppBase> env,
                                                     std::shared_ptr<AppDataBloc> appDataBloc) {
  // The captures live in this closure, not in the coroutine it starts, so the closure has to
  // outlive a task that is still running.
  return [env, appDataBloc]() -> QCoro::Task<std::optional<Map>> {
    auto asking = env->getAppInfo();
    const AppInfo info = co_await asking;
    const bool isAndroid = ZentrelPlatform::isAndroid();
    // The package name counts on Android alone; elsewhere the result is false even if the name
    // matches.
    const bool isGoogleStore = isAndroid && info.packageName() == QLatin1String(kAndroidStorePackageIdentifier);
    // Stays a default Value when there is no bloc, no known data or no override; the
    // "manualUserType" key is in the map regardless.
    Value manualUserType;
    if (appDataBloc) {
      const auto& current = appDataBloc->store().lastKnown();
      if (current && current->manualUserType()) manualUserType = Value(*current->manualUserType());
    }
    std::optional<Map> context = Map{
        {Value("env"), Value(Map{{Value("isDebug"), Value(false)},
                                 {Value("isGoogleStore"), Value(isGoogleStore)},
                                 {Value("isIOS"), Value(ZentrelPlatform::isIOS())},
                                 {Value("isAndroid"), Value(isAndroid)},
                                 {Value("operatingSystem"), Value(ZentrelPlatform::operatingSystem())}})},
        {Value("appData"), Value(Map{{Value("manualUserType"), manualUserType}})},
    };
    co_return context;
  };
}

void trackTavroEvent(Analytics& analytics, const tavro::TavroEvent& event) {
  QString action = tavro::TavroEventTypeToString::toStringBare(event.type());
  // The pointer cast gives null for an event without an action, whose name then stays bare. A
  // dismissal by a button with the key "later" becomes "dismissed:later".
  if (const auto* withAction = dynamic_cast<const tavro::TavroEventWithAction*>(&event)) {
    action += QLatin1Char(':') + withAction->action().key;
  }
  analytics.trackGenericEvent(QStringLiteral("tavro"), action, event.message().key);
}

// env and appDataBloc must not be null: the endpoint is read from env at once, and the closures
// below use both unchecked. analytics, window, clock and urlLauncher may be left empty.
CreatedTavroBloc createTavroBloc(TavroBlocWiring wiring) {
  auto env = wiring.env;
  auto appDataBloc = wiring.appDataBloc;
  tavro::TavroOpts opts(
      [env]() -> QCoro::Task<tavro::TavroPackageInfo> {
        auto asking = env->getAppInfo();
        const AppInfo info = co_await asking;
        co_return AppInfoTavro::toTavroPackageInfo(info);
      },
      // The state file lies beside the settings file.
      [appDataBloc]() -> QCoro::Task<QString> {
        auto resolving = appDataBloc->store().filePath();
        const QString settingsFile = co_await resolving;
        // A settings file "/data/app/settings.json" gives "/data/app".
        co_return QFileInfo(settingsFile).absolutePath();
      },
      env->tavroEndpointUrl());
  opts.disableConfigFetch = false;
  opts.initialConfig = tavro::TavroOpts::defaultInitialConfig();
  if (wiring.clock) opts.clock = wiring.clock;
  tavro::TavroBloc::UrlLauncher launcher = wiring.urlLauncher;
  // Fully encoded, an address keeps its escapes: "%20" is not turned into a space.
  if (!launcher) launcher = [](QUrl url) { return DialogUtils::openUrl(url.toString(QUrl::FullyEncoded)); };

  CreatedTavroBloc created;
  created.bloc = tavro::TavroBloc::create(tavroContextBuilder(env, appDataBloc),
                                          tavroCustomActions(wiring.analytics, appDataBloc, wiring.window),
                                          std::move(opts), std::move(launcher));
  if (auto analytics = wiring.analytics) {
    created.analyticsListener = created.bloc->events().listen([analytics](const tavro::TavroEventPtr& event) {
      if (event) trackTavroEvent(*analytics, *event);
    });
  }
  return created;
}

}  // namespace zentrel
