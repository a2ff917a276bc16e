#pragma once

// The navigator: the page stack of a window with named routes. Pages are
// shown one at a time (covered pages keep their state); dialogs are routes
// too, shown as modal windows above the page stack under names starting with
// "/dialog/". Observers see every push, pop, replacement and removal with the
// routes' names. A route completes when it leaves the navigator, with the
// value it was popped with (an invalid QVariant when it was dismissed or
// removed); `pushAndWait` awaits that value.

#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/scope.h"

class QDialog;
class QStackedWidget;

namespace zentrel {

class Navigator;
template <typename T>
class JoinRun;

struct RouteSettings {
  QString name;
  QVariant arguments;
};

class Route : public QObject, public std::enable_shared_from_this<Route> {
  Q_OBJECT
 public:
  enum class Kind { page, dialog };
  // Builds the route's view below the given parent (a page: a plain widget; a
  // dialog: a QDialog). Screens take their services from the scope.
  using Builder = std::function<QWidget*(const Scope& scope, QWidget* parent)>;

  Route(RouteSettings settings, Kind kind, Builder builder);
  ~Route() override;

  static std::shared_ptr<Route> page(QString name, Builder builder, QVariant arguments = {});
  static std::shared_ptr<Route> dialog(QString name, Builder builder, QVariant arguments = {});

  const RouteSettings& settings() const { return _settings; }
  const QString& name() const { return _settings.name; }
  Kind kind() const { return _kind; }
  bool isDialog() const { return _kind == Kind::dialog; }
  // "PageRoute" or "DialogRoute".
  QString typeName() const;

  // The view while the route is on a navigator.
  QWidget* widget() const { return _widget; }
  Navigator* navigator() const { return _navigator; }
  bool isActive() const { return _navigator != nullptr; }
  bool isCompleted() const { return _completed; }
  const QVariant& result() const { return _result; }

  // Completes once the route has left its navigator, with its result.
  QCoro::Task<QVariant> popped();

  // Asked before the back action leaves the route (an editor with unsaved
  // changes asks the user); answers true when the route may be left.
  using LeaveGuard = std::function<QCoro::Task<bool>()>;
  void setLeaveGuard(LeaveGuard guard) { _leaveGuard = std::move(guard); }
  bool hasLeaveGuard() const { return static_cast<bool>(_leaveGuard); }
  // The guard's answer; true at once without a guard. Other ways of leaving
  // (switching panes, locking) await it too; one that asks while the
  // question is open gets the answer the user gives to it.
  QCoro::Task<bool> mayLeave();
  // While the guard's question is open.
  bool isAskingToLeave() const;

  // Whether the page takes the keyboard focus when it is pushed (true: its
  // first field, for a page the user opened to type in). A page shown beside
  // a list because a row was chosen there leaves the keyboard where it is.
  void setTakesFocus(bool takes) { _takesFocus = takes; }
  bool takesFocus() const { return _takesFocus; }

  // The widget inside the route's page that had the focus when a page was
  // pushed over it; it gets the focus back when the page is shown again.
  QWidget* savedFocus() const { return _savedFocus.data(); }
  // The widget that had the focus when the route was pushed (the one that
  // opened it, maybe in another pane); it gets the focus back when the route
  // is left with the focus inside it.
  QWidget* openerFocus() const { return _openerFocus.data(); }

 signals:
  void completed(QVariant result);

 private:
  friend class Navigator;
  void complete(QVariant result);

  RouteSettings _settings;
  Kind _kind;
  Builder _builder;
  QPointer<QWidget> _widget;
  QPointer<Navigator> _navigator;
  bool _completed = false;
  QVariant _result;
  LeaveGuard _leaveGuard;
  std::unique_ptr<JoinRun<bool>> _leaving;
  bool _takesFocus = true;
  QPointer<QWidget> _savedFocus;
  QPointer<QWidget> _openerFocus;
};

using RoutePtr = std::shared_ptr<Route>;

class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  virtual void didPush(Route* /*route*/, Route* /*previousRoute*/) {}
  // route left; previousRoute is the one visible now (none when empty).
  virtual void didPop(Route* /*route*/, Route* /*previousRoute*/) {}
  virtual void didReplace(Route* /*newRoute*/, Route* /*oldRoute*/) {}
  virtual void didRemove(Route* /*route*/, Route* /*previousRoute*/) {}
};

class Navigator : public QWidget {
  Q_OBJECT
 public:
  // The factory of named routes; returns none for a name it does not know.
  using RouteFactory = std::function<RoutePtr(const RouteSettings& settings)>;
  using RoutePredicate = std::function<bool(const Route& route)>;

  explicit Navigator(std::shared_ptr<const Scope> scope, QWidget* parent = nullptr);
  ~Navigator() override;

  // The nearest navigator at or above the widget (through dialog parents);
  // none when there is none.
  static Navigator* maybeOf(const QWidget* context);
  // Same, failing with a state error when there is none.
  static Navigator& of(const QWidget* context);

  const Scope& scope() const { return *_scope; }

  void addObserver(std::shared_ptr<NavigatorObserver> observer);
  void removeObserver(const std::shared_ptr<NavigatorObserver>& observer);

  // Named routes: the factory first; a name it does not know shows a plain
  // page with the route's name.
  void setRouteFactory(RouteFactory factory) { _factory = std::move(factory); }
  RoutePtr routeNamed(const QString& name, const QVariant& arguments = {}) const;

  // Puts the routes on the empty stack (observers see each push).
  void setInitialRoutes(const std::vector<RoutePtr>& routes);

  void push(RoutePtr route);
  // Pushes and completes with the value the route is popped with.
  QCoro::Task<QVariant> pushAndWait(RoutePtr route);
  RoutePtr pushNamed(const QString& name, const QVariant& arguments = {});
  // Pops the topmost route with the result. The last page stays: false then.
  bool pop(QVariant result = {});
  bool canPop() const;
  // Pops until the predicate holds for the topmost route (or one page is left).
  void popUntil(const RoutePredicate& predicate);
  // Replaces the topmost route by the new one (the old completes with result).
  void pushReplacement(RoutePtr newRoute, QVariant result = {});
  // Replaces a route anywhere on the stack.
  void replace(Route* oldRoute, RoutePtr newRoute);
  // Pushes the route and removes every route below it until the predicate
  // holds (a predicate that never holds clears the stack below it).
  void pushAndRemoveUntil(RoutePtr newRoute, const RoutePredicate& keep);
  // Takes a route off the stack without a pop (observers see a removal).
  void removeRoute(Route* route);
  // Closes the route whose view is (or contains) the widget, with the result:
  // a pop when it is the topmost route, else a removal. False when the
  // widget belongs to no route of this navigator.
  bool popRouteOf(const QWidget* view, QVariant result = {});
  Route* routeOf(const QWidget* view) const;

  // Leaves the topmost route of this navigator, after its leave guard (true
  // at once then; a second request while it asks is ignored). False when
  // there is nothing to pop here.
  bool back(QVariant result = {});
  // Whether the route (of this navigator) has a route below it that the back
  // action would show: a dialog, or a page with a page below it.
  bool canLeave(const Route* route) const;

  // Escape, Alt+Left and the mouse's Back button inside the window of a root
  // navigator: the navigator holding the focused widget answers (else the one
  // under the mouse, else the root); one that has nothing to pop passes the
  // request to the navigator around it. True when a route was left.
  static bool systemBack(Navigator* root);

  // Marks the widget a page gives the keyboard focus to when it is shown
  // (the first field of a form, the list of a list page). Without a mark the
  // first focusable widget of the page outside its app bar gets it, else the
  // first of its app bar, else the page itself.
  static void setInitialFocus(QWidget* widget);
  // Gives the page's initial focus (marks inside nested navigators count
  // while their pages are shown).
  static void focusInitial(QWidget* page);
  // The widget that gets the keys typed into the context's window: the
  // application's focus widget, or, while no window of the application is
  // active (another program's window had the activation and handed it to
  // nobody, as without a window manager), the focus widget the window keeps
  // and delivers its keys to. None when nothing has the focus.
  static QWidget* keyboardFocus(const QWidget* context);

  // The system back action (the app bar's back arrow, Alt+Left, the mouse's
  // Back button): a nested navigator inside the topmost route answers first
  // (innermost first); when none of them pops, this navigator pops its
  // topmost route if it can. True when a route was popped somewhere. A
  // topmost page with a leave guard is popped once the guard agrees (true is
  // answered at once then; a second back action while it asks is ignored).
  bool maybePop(QVariant result = {});
  // Whether the back action would pop a route here or in a nested navigator.
  bool canHandleBack() const;
  // Registers a nested navigator's answer to the back action; it is asked
  // while the owner lies inside this navigator's topmost route, and dropped
  // with the owner.
  struct BackHandler {
    std::function<bool()> canHandle;
    std::function<bool()> handle;
  };
  void addBackHandler(QWidget* owner, BackHandler handler);
  // Whether this navigator watches its window for Escape, Alt+Left and the
  // mouse's Back button (true; a nested navigator leaves that to the
  // outermost one, which hands them to the innermost navigator first).
  void setHandlesSystemBack(bool handles);
  bool handlesSystemBack() const { return _handlesSystemBack; }
  // The outermost navigator at or above the widget; none when there is none.
  static Navigator* rootOf(const QWidget* context);

  // The topmost route (a dialog when one is open), none when empty.
  Route* currentRoute() const;
  // The topmost page.
  Route* currentPage() const;
  const std::vector<RoutePtr>& routes() const { return _routes; }
  QStringList routeNames() const;
  // A route is shown in a visible window: dialogs can be opened over it.
  bool hasOverlay() const;

 signals:
  void routesChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Whether the focus is where this navigator may move it: nowhere, in a
  // hidden widget of its window, or inside this navigator.
  bool mayMoveFocus() const;
  // After the topmost page changed: the focus it had, else its initial one.
  void restoreFocus(bool focusWasHere, QWidget* opener);
  // The live back handlers of the topmost route, innermost (last added) first.
  std::vector<BackHandler> currentBackHandlers() const;
  void attach(const RoutePtr& route);
  void detach(const RoutePtr& route);
  void showTopPage();
  void onDialogFinished(Route* route);
  static QCoro::Task<void> popAfterGuard(QPointer<Navigator> self, RoutePtr route, QVariant result);
  // Takes the route at the index off the stack as a removal.
  void removeAt(std::size_t index, QVariant result);
  // The route below the index (after a removal there: below the removed one).
  Route* routeBelow(std::size_t index) const;
  std::size_t indexOf(const Route* route) const;
  std::size_t pageCount() const;

  std::shared_ptr<const Scope> _scope;
  QStackedWidget* _pages;
  std::vector<RoutePtr> _routes;
  std::vector<std::shared_ptr<NavigatorObserver>> _observers;
  RouteFactory _factory;
  std::vector<std::pair<QPointer<QWidget>, BackHandler>> _backHandlers;
  bool _handlesSystemBack = true;
};

// The key of the root navigator: whoever holds it can reach the navigator
// once it exists (and sees none after it is gone).
class NavigatorKey {
 public:
  Navigator* currentState() const { return _navigator.data(); }
  void attach(Navigator* navigator) { _navigator = navigator; }

 private:
  QPointer<Navigator> _navigator;
};

// A plain page showing the route's name, for screens that are reached by
// name before they exist.
class PlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  PlaceholderPage(const QString& routeName, QWidget* parent = nullptr);
  const QString& routeName() const { return _routeName; }

 private:
  QString _routeName;
};

RoutePtr placeholderRoute(const RouteSettings& settings);

}  // namespace zentrel
