#pragma once

// The application's side of the in-app messages: the custom actions a
// message button can name ("tavro:launchReview", "tavro:requestReview",
// "tavro:tavroOptIn", "tavro:tavroNoOptIn"), the application's part of the
// condition context ("env", "appData"), the analytics listener of message
// events, and the making of the application's `TavroBloc` from them.

#include <functional>
#include <memory>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "base/value_stream.h"
#include "kdbx/utils/clock.h"
#include "tavro_client/tavro_bloc.h"

namespace zentrel {

class Analytics;
class AppDataBloc;
class EnvAppBase;

// The two notification bars of the opt-in actions.
enum class TavroNotificationKind { success = 1, information = 2 };

struct TavroActionTexts {
  // The bar's property holding its TavroNotificationKind.
  static constexpr const char* kKindProperty = "notificationKind";
  // The colour emoji font installed with the application (Debian's
  // fonts-noto-color-emoji).
  static constexpr const char* kEmojiFamily = "Noto Color Emoji";
  // UTF-8; each emoji with its presentation selector.
  static constexpr const char* kOptInThanks = "Thanks! \xF0\x9F\x8E\x89\xEF\xB8\x8F";
  static constexpr const char* kNoOptInRegret =
      "\xF0\x9F\x98\xA2\xEF\xB8\x8F Too bad, if you ever change your mind, check out the preferences "
      "\xF0\x9F\x99\x8F\xEF\xB8\x8F.";
};

// Reports "review"/"reviewLaunch"; there is no store listing to open on
// this platform, so it gives false.
QCoro::Task<bool> launchReview(std::shared_ptr<Analytics> analytics);
// Reports "review"/"reviewRequest"; there is no review prompt on this
// platform, so it gives false.
QCoro::Task<bool> requestReview(std::shared_ptr<Analytics> analytics);
// Thanks the user in a success notification bar over `window` (not
// waited for), stores the opt-in; true.
QCoro::Task<bool> tavroOptIn(QPointer<QWidget> window, std::shared_ptr<AppDataBloc> appDataBloc);
// Shows the information notification bar over `window` and gives true once
// it has closed (at once without a window).
QCoro::Task<bool> tavroNoOptIn(QPointer<QWidget> window);

// The four actions by name. `window` gives the widget that notifications
// appear over at the time of the press.
tavro::TavroBloc::CustomActions tavroCustomActions(std::shared_ptr<Analytics> analytics,
                                                   std::shared_ptr<AppDataBloc> appDataBloc,
                                                   std::function<QWidget*()> window);

// "env": isDebug, isGoogleStore, isIOS, isAndroid, operatingSystem;
// "appData": manualUserType (or none).
tavro::TavroBloc::ContextBuilder tavroContextBuilder(std::shared_ptr<EnvAppBase> env,
                                                     std::shared_ptr<AppDataBloc> appDataBloc);

// Category "tavro", action "shown" or "dismissed:<button key>", label the
// message's key.
void trackTavroEvent(Analytics& analytics, const tavro::TavroEvent& event);

struct TavroBlocWiring {
  std::shared_ptr<EnvAppBase> env;
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<AppDataBloc> appDataBloc;
  // Where notifications of the custom actions appear.
  std::function<QWidget*()> window;
  // Default: DialogUtils::openUrl.
  tavro::TavroBloc::UrlLauncher urlLauncher;
  // Default: the system clock.
  std::shared_ptr<const kdbx::Clock> clock;
};

struct CreatedTavroBloc {
  std::shared_ptr<tavro::TavroBloc> bloc;
  // The analytics listener of the bloc's events.
  Subscription analyticsListener;
};

// Fetching on, the default initial configuration, the package information
// of the running build, the state file beside the settings file, the
// endpoint of the environment.
CreatedTavroBloc createTavroBloc(TavroBlocWiring wiring);

}  // namespace zentrel
