/*
 * Builds the whole ZentrelApp on a DepsHarness and checks what the user and the screens get from
 * it. The first test maps the initial route and the first-run flag to the first page, the second
 * follows a locale change from the settings into the navigator's scope, and the third sends errors
 * of detached coroutines through logging, analytics and the error dialog. Each test waits for the
 * settings store to load before it builds an app. The locale override and the unhandled error
 * handler live outside the app object, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <qcoro/qcorotimer.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/utils/format_utils.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "frame_test_support.h"
#include "task_wait.h"

using namespace zentrel;
using zentrel::test::wait;

TEST(RootViewTest, FirstRouteFollowsTheInitialRouteAndTheFirstRunFlag) {
  struct Case {
    const char* initialRoute;
    bool isFirstRun;
    const char* expectedRoute;
    const char* expectedFile;  // for the unlock screen
  };
  // In these cases the flag matters for "/", while an /openFile route decides by its file
  // parameter: without one the user selects a file, with one the credentials page opens. The path
  // arrives percent-encoded, so %2Ftmp%2Fa%2Bb.kdbx becomes /tmp/a+b.kdbx, and the last case has
  // file as the second parameter.
  const Case cases[] = {
      {"/", true, "/onboarding", nullptr},
      {"/", false, "/selectFile", nullptr},
      {"/openFile", true, "/selectFile", nullptr},
      {"/openFile?file=%2Ftmp%2Fa%2Bb.kdbx", true, "/credentials", "/tmp/a+b.kdbx"},
      {"/openFile?other=1&file=%2Fhome%2Fme%2Fmy%20db.kdbx", false, "/credentials", "/home/me/my db.kdbx"},
  };
  frame_test::DepsHarness h;
  wait(h.deps->appDataBloc()->store().load());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initialRoute);
    // Declared before the app so that it is destroyed after it; a new key per case keeps one app's
    // navigator out of the next.
    NavigatorKey key;
    ZentrelApp app(h.env, h.deps, key, c.isFirstRun, QString::fromUtf8(c.initialRoute));
    EXPECT_EQ(key.currentState(), app.navigator());
    ASSERT_EQ(app.navigator()->routeNames(), QStringList{QString::fromUtf8(c.expectedRoute)});
    if (!c.expectedFile) continue;
    auto* screen = qobject_cast<CredentialsScreen*>(app.navigator()->currentRoute()->widget());
    ASSERT_TRUE(screen);
    auto local = std::dynamic_pointer_cast<FileSourceLocal>(screen->fileSource());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->absolutePath(), QString::fromUtf8(c.expectedFile));
    // 32 hex digits and 4 hyphens, without braces.
    EXPECT_EQ(local->uuid().size(), 36) << "a new random uuid";
    EXPECT_FALSE(local->databaseName().has_value());
  }
}

TEST(RootViewTest, ScreensGetTheSharedServicesAndLocaleBoundValues) {
  frame_test::DepsHarness h;
  wait(h.deps->appDataBloc()->store().load());
  NavigatorKey key;
  ZentrelApp app(h.env, h.deps, key, true);
  // The same reference is read again after each locale change, so the new values must appear in
  // this scope; a replaced scope would not pass.
  const Scope& scope = app.navigator()->scope();
  EXPECT_EQ(scope.get<Deps>(), h.deps);
  EXPECT_EQ(scope.get<AppDataBloc>(), h.deps->appDataBloc());
  EXPECT_EQ(scope.get<Analytics>(), h.deps->analytics());
  EXPECT_TRUE(scope.has<AppData>());
  EXPECT_FALSE(app.scope()->has<FormatUtils>()) << "only below the navigator";

  ASSERT_TRUE(scope.has<FormatUtils>());
  EXPECT_EQ(scope.get<FormatUtils>()->localeName(), "en");
  EXPECT_EQ(scope.get<CommonFields>()->byKey("Password")->displayName, "Password");

  // A locale chosen in the settings gives new values to the screens.
  wait(h.deps->appDataBloc()->update([](AppDataBuilder& b, const AppData&) { b.localeOverride() = "de"; }));
  // The settings are updated at this point, but the scope follows through the event loop.
  frame_test::processEvents();
  EXPECT_EQ(scope.get<FormatUtils>()->localeName(), "de");
  EXPECT_EQ(scope.get<CommonFields>()->byKey("Password")->displayName, "Passwort");
  EXPECT_EQ(scope.get<CommonFields>()->byKey("UserName")->displayName, "Benutzer");

  // Without an override the app falls back to the system's locale, which gives "en" here.
  wait(h.deps->appDataBloc()->update([](AppDataBuilder& b, const AppData&) { b.localeOverride() = std::nullopt; }));
  frame_test::processEvents();
  EXPECT_EQ(scope.get<FormatUtils>()->localeName(), "en");
  // The host is looked up from qApp and may outlive this app, so its override is cleared for the
  // tests that follow.
  if (auto* host = LocalizationsHost::find(qApp)) host->setLocaleOverride(std::nullopt);
}

namespace {
// The text is taken by value because the coroutine suspends and must own it. The sleep makes the
// throw happen from the event loop, after fireAndForget has returned and no caller is left to
// catch it.
QCoro::Task<void> failingLater(QString text) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  throw std::runtime_error(text.toStdString());
}
}  // namespace

TEST(RootViewTest, DetachedErrorIsLoggedReportedAsFatalAndShownOnce) {
  frame_test::LogCapture log;
  frame_test::DepsHarness h;
  ASSERT_TRUE(h.analyticsReady());
  wait(h.deps->appDataBloc()->store().load());
  ZentrelApp app(h.env, h.deps, app_start::rootNavigatorKey(), true);
  app.show();
  frame_test::processEvents();
  ASSERT_TRUE(app.navigator()->hasOverlay());
  // Installed once the navigator has an overlay, so that the error dialog has a place to appear.
  setUnhandledErrorHandler(app_start::guardedErrorHandler);

  fireAndForget(failingLater(QStringLiteral("first failure")));
  fireAndForget(failingLater(QStringLiteral("second failure")));
  // Both errors have to arrive before anything is counted: two log entries and two analytics hits,
  // but a single dialog.
  ASSERT_TRUE(frame_test::waitUntil([&]() { return h.sender->hitsOfType("exception").size() == 2; }));
  frame_test::processEvents();

  EXPECT_EQ(log.count(QStringLiteral("SHOUT main - Unhandled error in app.")), 2);
  const auto exceptions = h.sender->hitsOfType("exception");
  EXPECT_EQ(exceptions[0].value("exd"), "first failure");
  // "1" marks the exception as fatal.
  EXPECT_EQ(exceptions[0].value("exf"), "1");
  EXPECT_EQ(exceptions[1].value("exd"), "second failure");
  EXPECT_EQ(exceptions[1].value("exf"), "1");
  EXPECT_EQ(exceptions[0].value("vp"), QStringLiteral("%1x%2").arg(app.width()).arg(app.height()))
      << "the window's size is reported";

  // One dialog; the second error is a warning line.
  EXPECT_EQ(log.count(QStringLiteral("WARNING zentrel.dialog_utils - We already show an error dialog.")), 1);
  EXPECT_EQ(app.navigator()->routeNames(), (QStringList{"/onboarding", "/dialog/alert/error"}));
  auto* dialog = qobject_cast<QDialog*>(app.navigator()->currentRoute()->widget());
  ASSERT_TRUE(dialog);
  auto* content = dialog->findChild<QLabel*>(QStringLiteral("content"));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text(), "Unexpected Error: first failure");

  // Still running: the dialog closes and the next error shows a dialog again.
  dialog->reject();
  frame_test::processEvents();
  EXPECT_EQ(app.navigator()->routeNames(), QStringList{"/onboarding"});
  fireAndForget(failingLater(QStringLiteral("third failure")));
  ASSERT_TRUE(frame_test::waitUntil([&]() { return app.navigator()->routeNames().size() == 2; }));
  // Closes the second dialog too, so the app is not torn down with it open.
  if (auto* again = qobject_cast<QDialog*>(app.navigator()->currentRoute()->widget())) again->reject();
  frame_test::processEvents();
  // The handler and the root key are shared by the whole process. Left in place, they would affect
  // later tests.
  setUnhandledErrorHandler(nullptr);
  app_start::rootNavigatorKey().attach(nullptr);
}
