/*
 * Drives a Navigator inside a NavigatorWindow and checks the route stack, the observer callbacks,
 * the results handed to waiting callers and the Scope given to route builders. Routes come from
 * the small page and dialog factories, whose builders create plain widgets, so a test can reach
 * the real widget through the route. Recorder turns callbacks into text, which lets one list
 * comparison check both content and order. A NavigatorWindow starts on /home unless its second
 * argument is false, and the expected lists depend on that. Separate tests cover Scope lookup and
 * the day count in Deps.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/ui/navigation/analytics_navigator_observer.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/navigation/scope.h"
#include "frame_test_support.h"

using namespace zentrel;
using frame_test::NavigatorWindow;

namespace {

// The callbacks receive the new or leaving route first and its neighbour second. For didReplace
// the second argument is the old route, so the text swaps them: old "by" new.
struct Recorder : NavigatorObserver {
  QStringList events;
  static QString n(Route* r) { return r ? r->name() : QStringLiteral("null"); }
  void didPush(Route* r, Route* p) override { events << QStringLiteral("push %1 over %2").arg(n(r), n(p)); }
  void didPop(Route* r, Route* p) override { events << QStringLiteral("pop %1 to %2").arg(n(r), n(p)); }
  void didReplace(Route* r, Route* o) override { events << QStringLiteral("replace %1 by %2").arg(n(o), n(r)); }
  void didRemove(Route* r, Route* p) override { events << QStringLiteral("remove %1 above %2").arg(n(r), n(p)); }
};

RoutePtr page(const QString& name) {
  // The name is captured by value because the builder runs when the route is shown, possibly after
  // the caller's string is gone.
  return Route::page(name, [name](const Scope&, QWidget* parent) {
    auto* w = new QLineEdit(parent);
    w->setObjectName(name);
    return w;
  });
}

RoutePtr dialog(const QString& name) {
  return Route::dialog(name, [](const Scope&, QWidget* parent) { return new QDialog(parent); });
}

}  // namespace

TEST(NavigatorTest, ObserversSeeEveryChangeByName) {
  NavigatorWindow w(nullptr, false);
  auto rec = std::make_shared<Recorder>();
  // Added before the initial routes, otherwise the first push over null would be missing from the
  // list.
  w.navigator->addObserver(rec);
  w.navigator->setInitialRoutes({page(QStringLiteral("/selectFile"))});
  w.navigator->push(page(QStringLiteral("/credentials")));
  w.navigator->pushReplacement(page(QStringLiteral("/main")));
  w.navigator->push(page(QStringLiteral("/entry")));
  EXPECT_TRUE(w.navigator->pop());
  // The predicate accepts no route, so everything below /lock goes. The events show the order:
  // /lock is pushed over /main first, then /main and /selectFile are removed from the top down.
  w.navigator->pushAndRemoveUntil(page(QStringLiteral("/lock")), [](const Route&) { return false; });
  EXPECT_EQ(w.navigator->routeNames(), QStringList{QStringLiteral("/lock")});
  EXPECT_FALSE(w.navigator->pop());  // the last page stays
  EXPECT_EQ(rec->events, (QStringList{
                             QStringLiteral("push /selectFile over null"),
                             QStringLiteral("push /credentials over /selectFile"),
                             QStringLiteral("replace /credentials by /main"),
                             QStringLiteral("push /entry over /main"),
                             QStringLiteral("pop /entry to /main"),
                             QStringLiteral("push /lock over /main"),
                             QStringLiteral("remove /main above /selectFile"),
                             QStringLiteral("remove /selectFile above null"),
                         }));
}

TEST(NavigatorTest, PushAndWaitGetsThePopResultAndRemovalGivesNone) {
  NavigatorWindow w;
  auto a = page(QStringLiteral("/a"));
  auto task = w.navigator->pushAndWait(a);
  EXPECT_EQ(w.navigator->currentRoute(), a.get());
  w.navigator->pop(QStringLiteral("picked"));
  // The value passed to pop travels through the route to the awaiting task as a QVariant.
  EXPECT_EQ(test::wait(std::move(task)).toString(), QStringLiteral("picked"));
  EXPECT_TRUE(a->isCompleted());
  EXPECT_FALSE(a->isActive());

  auto b = page(QStringLiteral("/b"));
  auto c = page(QStringLiteral("/c"));
  auto waitB = w.navigator->pushAndWait(b);
  w.navigator->push(c);
  // Here b is covered by c when it is removed. Its waiter must still finish, with an invalid
  // QVariant, while c stays on top and /home below it.
  w.navigator->removeRoute(b.get());
  EXPECT_FALSE(test::wait(std::move(waitB)).isValid());
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{QStringLiteral("/home"), QStringLiteral("/c")}));
  // A route goes on a navigator once.
  EXPECT_THROW(w.navigator->push(a), std::logic_error);
}

TEST(NavigatorTest, CoveredPageKeepsItsState) {
  NavigatorWindow w;
  auto a = page(QStringLiteral("/a"));
  w.navigator->push(a);
  // The pointer is kept from before the page is covered, so the later comparison proves that the
  // same widget came back and not a rebuilt one with equal text.
  auto* field = qobject_cast<QLineEdit*>(a->widget());
  ASSERT_TRUE(field);
  QTest::keyClicks(field, "typed");
  w.navigator->push(page(QStringLiteral("/b")));
  w.navigator->pop();
  EXPECT_EQ(a->widget(), field);
  EXPECT_EQ(field->text(), QStringLiteral("typed"));
  EXPECT_TRUE(field->isVisible());
}

TEST(NavigatorTest, DialogDismissedByEscapeIsAPopWithoutResult) {
  NavigatorWindow w;
  auto rec = std::make_shared<Recorder>();
  // Added after the window has pushed /home, so the recorded events begin with the dialog.
  w.navigator->addObserver(rec);
  auto d = dialog(QStringLiteral("/dialog/test"));
  auto task = w.navigator->pushAndWait(d);
  QDialog* view = w.topDialog();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(Navigator::maybeOf(view), w.navigator);
  // Escape reaches the QDialog and not the navigator, so the navigator has to notice the closing
  // itself, drop the route, tell the observers and complete the task.
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_FALSE(test::wait(std::move(task)).isValid());
  EXPECT_EQ(w.navigator->routeNames(), QStringList{QStringLiteral("/home")});
  EXPECT_EQ(rec->events, (QStringList{QStringLiteral("push /dialog/test over /home"),
                                      QStringLiteral("pop /dialog/test to /home")}));
}

TEST(NavigatorTest, UnknownNamedRouteShowsPlaceholderWithTheName) {
  NavigatorWindow w;
  w.navigator->setRouteFactory([](const RouteSettings& s) -> RoutePtr {
    if (s.name == QLatin1String("/known")) return page(s.name);
    // A null route from the factory means the name is unknown; pushNamed then shows a
    // PlaceholderPage in its place.
    return nullptr;
  });
  auto known = w.navigator->pushNamed(QStringLiteral("/known"));
  EXPECT_TRUE(qobject_cast<QLineEdit*>(known->widget()));
  auto later = w.navigator->pushNamed(QStringLiteral("/preferences"));
  auto* placeholder = qobject_cast<PlaceholderPage*>(later->widget());
  ASSERT_TRUE(placeholder);
  auto* label = placeholder->findChild<QLabel*>(QStringLiteral("routeName"));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), QStringLiteral("/preferences"));
}

TEST(NavigatorTest, HasOverlayOnlyWithAShownRoute) {
  NavigatorWindow w(nullptr, false);
  EXPECT_FALSE(w.navigator->hasOverlay());
  w.navigator->push(page(QStringLiteral("/a")));
  EXPECT_TRUE(w.navigator->hasOverlay());
  NavigatorKey key;
  EXPECT_EQ(key.currentState(), nullptr);
  {
    auto* n = new Navigator(nullptr);
    key.attach(n);
    EXPECT_EQ(key.currentState(), n);
    // Deleting the navigator must clear the key, otherwise currentState would return a dangling
    // pointer.
    delete n;
  }
  EXPECT_EQ(key.currentState(), nullptr);
}

TEST(NavigatorTest, DestroyedNavigatorCompletesOpenRoutes) {
  auto w = std::make_unique<NavigatorWindow>();
  auto task = w->navigator->pushAndWait(dialog(QStringLiteral("/dialog/x")));
  // The navigator goes away while the dialog is still open. Its waiter must be completed on the
  // way, or the wait below would have nothing to end it.
  w.reset();
  EXPECT_FALSE(test::wait(std::move(task)).isValid());
}

TEST(NavigatorTest, AnalyticsScreenNames) {
  auto named = page(QStringLiteral("/main"));
  auto unnamed = Route::dialog(QString(), [](const Scope&, QWidget* p) { return new QDialog(p); });
  EXPECT_EQ(AnalyticsNavigatorObserver::screenName(named.get()), QStringLiteral("/main"));
  // A route with an empty name is reported by its type, so analytics still gets a usable screen
  // name.
  EXPECT_EQ(AnalyticsNavigatorObserver::screenName(unnamed.get()), QStringLiteral("DialogRoute"));
  EXPECT_EQ(AnalyticsNavigatorObserver::screenName(nullptr), QStringLiteral("null"));
}

namespace {
struct Service {
  int id;
};
// Not provided in either scope, to exercise the failing lookups.
struct Other {};
}  // namespace

TEST(ScopeTest, ServicesByTypeThroughParents) {
  auto root = std::make_shared<Scope>();
  root->provide(std::make_shared<Service>(Service{1}));
  root->provideStream(std::make_shared<ValueStream<int>>(5));
  auto child = std::make_shared<Scope>(root);
  EXPECT_EQ(child->get<Service>()->id, 1);
  EXPECT_EQ(child->current<int>(), 5);
  // Shadows the root's Service for lookups that start at the child; the root keeps its own, so the
  // ids are 2 and 1.
  child->provide(std::make_shared<Service>(Service{2}));
  EXPECT_EQ(child->get<Service>()->id, 2);
  EXPECT_EQ(root->get<Service>()->id, 1);
  EXPECT_EQ(child->tryGet<Other>(), nullptr);
  EXPECT_FALSE(child->has<Other>());
  try {
    child->get<Other>();
    FAIL();
  } catch (const ProviderNotFoundError& e) {
    // Looks for a part of the message because the type's printed name may carry its namespace.
    EXPECT_NE(std::string(e.what()).find("Other"), std::string::npos) << e.what();
  }
  // The child has no int stream of its own, so it reads the parent's and sees 6 without being
  // told.
  root->stream<int>().add(6);
  EXPECT_EQ(child->current<int>(), 6);
}

TEST(ScopeTest, ScreensReceiveTheScopeOfTheirNavigator) {
  const Scope* seen = nullptr;
  // The callback fills the scope before a route is pushed, so the builder below can already look
  // up Service.
  NavigatorWindow w([](Scope& s) { s.provide(std::make_shared<Service>(Service{7})); });
  int id = 0;
  w.navigator->push(Route::page(QStringLiteral("/s"), [&](const Scope& scope, QWidget* parent) {
    seen = &scope;
    id = scope.get<Service>()->id;
    return new QWidget(parent);
  }));
  // Compares addresses: the builder gets the window's scope itself, not a copy or a child.
  EXPECT_EQ(seen, w.scope.get());
  EXPECT_EQ(id, 7);
}

#include "app/bloc/deps.h"

TEST(DepsTest, DaysSinceFirstLaunchBothDirections) {
  // Timestamps are in microseconds, so an hour is 3,600,000,000 and needs 64 bits.
  const qint64 hour = 3600LL * 1000000;
  const qint64 now = 1700000000LL * 1000000;
  EXPECT_EQ(Deps::daysSinceFirstLaunch(now - 36 * hour, now), 1);
  // A first launch in the future, as after the clock was set back, counts by its distance: 36
  // hours ahead is 1 day, not -1.
  EXPECT_EQ(Deps::daysSinceFirstLaunch(now + 36 * hour, now), 1);
  // Whole days are cut off, not rounded: 47 hours is still 1 day, 48 hours is 2.
  EXPECT_EQ(Deps::daysSinceFirstLaunch(now - 47 * hour, now), 1);
  EXPECT_EQ(Deps::daysSinceFirstLaunch(now - 48 * hour, now), 2);
  EXPECT_EQ(Deps::daysSinceFirstLaunch(now, now), 0);
}
