#include "app/ui/navigation/navigator.h"

#include <algorithm>
#include <stdexcept>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <qcoro/qcorosignal.h>

#include "app/ui/navigation/click_guard.h"
#include "app/ui/navigation/return_key.h"
#include "app/ui/navigation/tab_chain.h"
#include "app/ui/navigation/menu_key.h"
#include "app/ui/navigation/closed_window_keys.h"
#include "app/ui/navigation/window_activation.h"
#include "app/ui/widgets/dialog_frame.h"
#include "app/ui/widgets/dialog_keys.h"
#include "base/async.h"
#include "base/join_run.h"
#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("navigator");
  return l;
}

constexpr const char* kInitialFocusProperty = "zentrelInitialFocus";

bool inside(const QWidget* w, const QWidget* ancestor) {
  return w && ancestor && (w == ancestor || ancestor->isAncestorOf(w));
}

bool insideAppBar(const QWidget* w, const QWidget* page) {
  for (const QWidget* p = w; p && p != page; p = p->parentWidget()) {
    if (p->objectName() == QLatin1String("appBar")) return true;
  }
  return false;
}

bool canTakeFocus(const QWidget* w) {
  return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
         !w->focusProxy();
}

// Gives a page its initial focus once it is shown.
class FocusWhenShown : public QObject {
 public:
  explicit FocusWhenShown(QWidget* page) : QObject(page) { page->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* page = static_cast<QWidget*>(watched);
      page->removeEventFilter(this);
      deleteLater();
      Navigator::focusInitial(page);
    }
    return false;
  }
};

// A dialog that comes up while the user is in another program (work in the
// background ended) waits for the user: its window asks for attention, and
// the dialog opens, with the keyboard, once the application has the
// keyboard again. Shown at once, the platform would hand it the keyboard
// and take it from the program the user is typing in.
void openWhenTheUserIsHere(QDialog* dialog) {
  if (!DialogKeys::userIsElsewhere()) {
    dialog->open();
    return;
  }
  logger().fine(QStringLiteral("The dialog ") + dialog->objectName() + QStringLiteral(" waits for the user."));
  if (QWidget* parent = dialog->parentWidget()) QApplication::alert(parent->window());
  auto* waiting = new QObject(dialog);
  QPointer<QDialog> target(dialog);
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, waiting, [target, waiting](QWindow*) {
    if (!target || !DialogKeys::applicationHasKeyboard()) return;
    waiting->deleteLater();
    QObject::disconnect(qApp, nullptr, waiting, nullptr);
    target->open();
  });
}
}  // namespace

// --- Route ------------------------------------------------------------------

Route::Route(RouteSettings settings, Kind kind, Builder builder)
    : _settings(std::move(settings)), _kind(kind), _builder(std::move(builder)), _leaving(std::make_unique<JoinRun<bool>>()) {}

Route::~Route() = default;

RoutePtr Route::page(QString name, Builder builder, QVariant arguments) {
  return std::make_shared<Route>(RouteSettings{std::move(name), std::move(arguments)}, Kind::page,
                                 std::move(builder));
}

RoutePtr Route::dialog(QString name, Builder builder, QVariant arguments) {
  return std::make_shared<Route>(RouteSettings{std::move(name), std::move(arguments)}, Kind::dialog,
                                 std::move(builder));
}

QString Route::typeName() const {
  return isDialog() ? QStringLiteral("DialogRoute") : QStringLiteral("PageRoute");
}

void Route::complete(QVariant result) {
  if (_completed) return;
  _completed = true;
  _result = std::move(result);
  emit completed(_result);
}

QCoro::Task<QVariant> Route::popped() {
  auto self = shared_from_this();  // stays alive while awaited
  if (_completed) co_return _result;
  QVariant result = co_await qCoro(this, &Route::completed);
  co_return result;
}

// --- Navigator --------------------------------------------------------------

Navigator::Navigator(std::shared_ptr<const Scope> scope, QWidget* parent)
    : QWidget(parent), _scope(std::move(scope)), _pages(new QStackedWidget(this)) {
  if (!_scope) _scope = std::make_shared<Scope>();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_pages);
  qApp->installEventFilter(this);
  installReturnKeyActivation();
  installClickGuard();
  installReadingTabOrder();
  installWindowReactivation();
  installClosedWindowKeyDrop();
  installMenuKeyRequests();
  DialogKeys::watchApplication();
}

Navigator::~Navigator() {
  qApp->removeEventFilter(this);
  // Whoever awaits a route gets its (empty) result; views go with this widget.
  auto routes = std::move(_routes);
  _routes.clear();
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    auto& route = *it;
    if (route->isDialog() && route->_widget) {
      disconnect(route->_widget, nullptr, this, nullptr);
      route->_widget->hide();
    }
    route->_navigator = nullptr;
    route->complete(QVariant());
  }
}

Navigator* Navigator::maybeOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* n = qobject_cast<const Navigator*>(w)) return const_cast<Navigator*>(n);
  }
  return nullptr;
}

Navigator& Navigator::of(const QWidget* context) {
  if (auto* n = maybeOf(context)) return *n;
  throw std::logic_error("No Navigator above this widget.");
}

void Navigator::addObserver(std::shared_ptr<NavigatorObserver> observer) {
  _observers.push_back(std::move(observer));
}

void Navigator::removeObserver(const std::shared_ptr<NavigatorObserver>& observer) {
  _observers.erase(std::remove(_observers.begin(), _observers.end(), observer), _observers.end());
}

RoutePtr Navigator::routeNamed(const QString& name, const QVariant& arguments) const {
  const RouteSettings settings{name, arguments};
  if (_factory) {
    if (auto route = _factory(settings)) return route;
  }
  logger().fine(QStringLiteral("No screen for route ") + name + QStringLiteral(" yet, showing a placeholder."));
  return placeholderRoute(settings);
}

void Navigator::setInitialRoutes(const std::vector<RoutePtr>& routes) {
  for (const auto& r : routes) push(r);
}

void Navigator::attach(const RoutePtr& route) {
  if (route->isActive() || route->isCompleted()) {
    throw std::logic_error("A route can be pushed once only.");
  }
  if (route->isDialog()) {
    QWidget* built = route->_builder(*_scope, this);
    auto* dialog = qobject_cast<QDialog*>(built);
    if (!dialog) {
      delete built;
      throw std::logic_error("A dialog route must build a QDialog.");
    }
    dialog->setObjectName(dialog->objectName().isEmpty() ? route->name() : dialog->objectName());
    dialog->setWindowModality(Qt::WindowModal);
    Route* raw = route.get();
    connect(dialog, &QDialog::finished, this, [this, raw](int) { onDialogFinished(raw); });
    route->_widget = dialog;
    route->_navigator = this;
    DialogFrame::present(dialog);
    openWhenTheUserIsHere(dialog);
  } else {
    QWidget* page = route->_builder(*_scope, _pages);
    if (!page) throw std::logic_error("A page route must build a widget.");
    route->_widget = page;
    route->_navigator = this;
    _pages->addWidget(page);
    _pages->setCurrentWidget(page);
  }
}

void Navigator::detach(const RoutePtr& route) {
  route->_navigator = nullptr;
  QWidget* w = route->_widget;
  if (!w) return;
  if (route->isDialog()) {
    disconnect(w, nullptr, this, nullptr);
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->done(QDialog::Rejected);
    w->hide();
  } else {
    _pages->removeWidget(w);
  }
  w->deleteLater();
  showTopPage();
}

void Navigator::showTopPage() {
  for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
    if (!(*it)->isDialog() && (*it)->_widget) {
      _pages->setCurrentWidget((*it)->_widget);
      return;
    }
  }
}

void Navigator::push(RoutePtr route) {
  Route* previous = currentRoute();
  const bool moveFocus = !route->isDialog() && route->takesFocus() && mayMoveFocus();
  if (!route->isDialog()) {
    Route* covered = currentPage();
    QWidget* focus = keyboardFocus(this);
    if (covered && inside(focus, covered->widget())) covered->_savedFocus = focus;
    if (focus && focus->window() == window()) route->_openerFocus = focus;
  }
  attach(route);
  _routes.push_back(route);
  for (const auto& o : std::vector(_observers)) o->didPush(route.get(), previous);
  emit routesChanged();
  if (moveFocus && route->isActive() && route->widget()) focusInitial(route->widget());
}

QCoro::Task<QVariant> Navigator::pushAndWait(RoutePtr route) {
  push(route);
  QVariant result = co_await route->popped();
  co_return result;
}

RoutePtr Navigator::pushNamed(const QString& name, const QVariant& arguments) {
  auto route = routeNamed(name, arguments);
  push(route);
  return route;
}

bool Navigator::canPop() const {
  if (_routes.empty()) return false;
  return _routes.back()->isDialog() || pageCount() > 1;
}

bool Navigator::pop(QVariant result) {
  if (!canPop()) return false;
  RoutePtr top = _routes.back();
  const bool focusWasHere = !top->isDialog() && mayMoveFocus();
  _routes.pop_back();
  detach(top);
  Route* now = currentRoute();
  for (const auto& o : std::vector(_observers)) o->didPop(top.get(), now);
  restoreFocus(focusWasHere, top->_openerFocus);
  emit routesChanged();
  top->complete(std::move(result));
  return true;
}

void Navigator::popUntil(const RoutePredicate& predicate) {
  while (currentRoute() && !predicate(*currentRoute())) {
    if (!pop()) break;
  }
}

void Navigator::pushReplacement(RoutePtr newRoute, QVariant result) {
  if (_routes.empty()) {
    push(std::move(newRoute));
    return;
  }
  RoutePtr old = _routes.back();
  const bool moveFocus = !newRoute->isDialog() && newRoute->takesFocus() && mayMoveFocus();
  attach(newRoute);
  _routes.back() = newRoute;
  detach(old);
  for (const auto& o : std::vector(_observers)) o->didReplace(newRoute.get(), old.get());
  emit routesChanged();
  if (moveFocus && newRoute->widget()) focusInitial(newRoute->widget());
  old->complete(std::move(result));
}

void Navigator::replace(Route* oldRoute, RoutePtr newRoute) {
  const std::size_t idx = indexOf(oldRoute);
  if (idx == _routes.size()) throw std::logic_error("The route to replace is not on this navigator.");
  RoutePtr old = _routes[idx];
  const bool moveFocus = !newRoute->isDialog() && newRoute->takesFocus() && mayMoveFocus();
  attach(newRoute);
  _routes[idx] = newRoute;
  detach(old);
  for (const auto& o : std::vector(_observers)) o->didReplace(newRoute.get(), old.get());
  emit routesChanged();
  if (moveFocus && currentPage() == newRoute.get() && newRoute->widget()) focusInitial(newRoute->widget());
  old->complete(QVariant());
}

void Navigator::pushAndRemoveUntil(RoutePtr newRoute, const RoutePredicate& keep) {
  push(newRoute);
  while (_routes.size() > 1) {
    RoutePtr below = _routes[_routes.size() - 2];
    if (keep(*below)) break;
    _routes.erase(_routes.end() - 2);
    detach(below);
    Route* under = _routes.size() > 1 ? _routes[_routes.size() - 2].get() : nullptr;
    for (const auto& o : std::vector(_observers)) o->didRemove(below.get(), under);
    below->complete(QVariant());
  }
  emit routesChanged();
}

void Navigator::removeAt(std::size_t idx, QVariant result) {
  RoutePtr r = _routes[idx];
  const bool wasTopPage = r.get() == currentPage();
  const bool focusWasHere = wasTopPage && mayMoveFocus();
  _routes.erase(_routes.begin() + static_cast<std::ptrdiff_t>(idx));
  detach(r);
  Route* below = routeBelow(idx);
  for (const auto& o : std::vector(_observers)) o->didRemove(r.get(), below);
  if (wasTopPage) restoreFocus(focusWasHere, r->_openerFocus);
  emit routesChanged();
  r->complete(std::move(result));
}

void Navigator::removeRoute(Route* route) {
  const std::size_t idx = indexOf(route);
  if (idx == _routes.size()) return;
  removeAt(idx, QVariant());
}

Route* Navigator::routeOf(const QWidget* view) const {
  for (const QWidget* w = view; w; w = w->parentWidget()) {
    for (const auto& r : _routes) {
      if (r->_widget == w) return r.get();
    }
    if (w == this) break;
  }
  return nullptr;
}

bool Navigator::popRouteOf(const QWidget* view, QVariant result) {
  Route* route = routeOf(view);
  if (!route) return false;
  if (route == currentRoute() && canPop()) return pop(std::move(result));
  removeAt(indexOf(route), std::move(result));
  return true;
}

void Navigator::onDialogFinished(Route* route) {
  // Dismissed by the user (Esc, window close) or closed by the dialog itself.
  // The topmost route leaves as a pop, one further down as a removal.
  const std::size_t idx = indexOf(route);
  if (idx == _routes.size()) return;
  if (idx + 1 == _routes.size()) {
    pop();
  } else {
    removeAt(idx, QVariant());
  }
}

// --- back action ----------------------------------------------------------------

Navigator* Navigator::rootOf(const QWidget* context) {
  Navigator* root = nullptr;
  for (Navigator* n = maybeOf(context); n; n = maybeOf(n->parentWidget())) root = n;
  return root;
}

void Navigator::setHandlesSystemBack(bool handles) {
  if (handles == _handlesSystemBack) return;
  _handlesSystemBack = handles;
  if (handles) {
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
  }
}

void Navigator::addBackHandler(QWidget* owner, BackHandler handler) {
  _backHandlers.emplace_back(owner, std::move(handler));
}

std::vector<Navigator::BackHandler> Navigator::currentBackHandlers() const {
  std::vector<BackHandler> out;
  Route* top = currentRoute();
  if (!top || top->isDialog()) return out;
  for (auto it = _backHandlers.rbegin(); it != _backHandlers.rend(); ++it) {
    if (it->first && routeOf(it->first) == top) out.push_back(it->second);
  }
  return out;
}

bool Navigator::canHandleBack() const {
  for (const auto& h : currentBackHandlers()) {
    if (h.canHandle && h.canHandle()) return true;
  }
  return canPop();
}

bool Navigator::canLeave(const Route* route) const {
  const std::size_t idx = indexOf(route);
  if (idx == _routes.size()) return false;
  if (route->isDialog()) return true;
  for (std::size_t i = 0; i < idx; ++i) {
    if (!_routes[i]->isDialog()) return true;
  }
  return false;
}

bool Navigator::back(QVariant result) {
  if (!canPop()) return false;
  Route* top = currentRoute();
  if (top && !top->isDialog() && top->hasLeaveGuard()) {
    if (top->isAskingToLeave()) return true;
    fireAndForget(popAfterGuard(this, top->shared_from_this(), std::move(result)));
    return true;
  }
  return pop(std::move(result));
}

bool Navigator::maybePop(QVariant result) {
  std::erase_if(_backHandlers, [](const auto& h) { return h.first.isNull(); });
  for (const auto& h : currentBackHandlers()) {
    if (h.handle && h.handle()) return true;
  }
  return back(std::move(result));
}

bool Navigator::systemBack(Navigator* root) {
  if (!root) return false;
  const auto within = [root](const QWidget* w) { return w && w->window() == root->window() && inside(w, root); };
  Navigator* start = nullptr;
  if (QWidget* focus = keyboardFocus(root); within(focus)) start = maybeOf(focus);
  if (!start) {
    if (QWidget* under = QApplication::widgetAt(QCursor::pos()); within(under)) start = maybeOf(under);
  }
  // Each navigator answers with what lies over its page first (a drawer, a
  // nested navigator), then with its own top route.
  for (Navigator* n = start; n; n = n == root ? nullptr : maybeOf(n->parentWidget())) {
    if (n->maybePop()) return true;
  }
  return start ? false : root->maybePop();
}

QCoro::Task<void> Navigator::popAfterGuard(QPointer<Navigator> self, RoutePtr route, QVariant result) {
  auto ask = route->mayLeave();
  const bool leave = co_await ask;
  if (!leave || !self || self->currentRoute() != route.get()) co_return;
  self->pop(std::move(result));
}

bool Route::isAskingToLeave() const { return _leaving->isRunning(); }

QCoro::Task<bool> Route::mayLeave() {
  if (!_leaveGuard) co_return true;
  auto self = shared_from_this();  // stays alive while the question is open
  // One question at a time: a second way of leaving (the lock while the
  // switch of panes asks) waits for the user's answer to the open one.
  auto asking = _leaving->joinRun(_leaveGuard);
  const bool leave = co_await asking;
  co_return leave;
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonPress) return false;
  if (!_handlesSystemBack || !watched->isWidgetType() || !isVisible()) return false;
  auto* w = static_cast<QWidget*>(watched);
  QWidget* win = window();
  // A dialog over this window (a dialog route, or one the window owns):
  // Alt+Left and the mouse's Back button close it (Escape is its own).
  auto* dialog = qobject_cast<QDialog*>(w->window());
  bool ownDialog = false;
  for (QWidget* d = dialog; d && d != win && !ownDialog; d = d->parentWidget() ? d->parentWidget()->window() : nullptr) {
    ownDialog = d->parentWidget() && d->parentWidget()->window() == win;
  }
  if (w->window() != win && !ownDialog) return false;
  if (type == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool altLeft = key->key() == Qt::Key_Left && mods == Qt::AltModifier;
    const bool escape = key->key() == Qt::Key_Escape && mods == Qt::NoModifier;
    if (!altLeft && !escape) return false;
    if (altLeft) {
      // Alt+Left is the back action wherever the keyboard is (no widget
      // here binds it): taken on its first delivery, to the focus widget.
      // (or to the window itself, when sent there).
      QWidget* focus = keyboardFocus(w);
      QWidget* first = focus ? focus : ownDialog ? static_cast<QWidget*>(dialog) : win;
      if (w != first && w != (ownDialog ? static_cast<QWidget*>(dialog) : win)) return false;
      if (ownDialog) {
        dialog->reject();
      } else {
        systemBack(this);
      }
      key->accept();
      return true;
    }
    // Escape: only what no widget took (a dialog's is the dialog's own);
    // the press has travelled up to the window, or was sent to it.
    if (ownDialog || w != win) return false;
    if (systemBack(this)) {
      key->accept();
      return true;
    }
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::BackButton) return false;
  if (type == QEvent::MouseButtonRelease) {
    if (ownDialog) {
      dialog->reject();
    } else {
      systemBack(this);
    }
  }
  mouse->accept();
  return true;
}

// --- focus --------------------------------------------------------------------

QWidget* Navigator::keyboardFocus(const QWidget* context) {
  if (QWidget* focus = QApplication::focusWidget()) return focus;
  return context ? context->window()->focusWidget() : nullptr;
}

bool Navigator::mayMoveFocus() const {
  QWidget* focus = keyboardFocus(this);
  if (!focus) return true;
  if (focus->window() != window()) return false;
  return !focus->isVisible() || inside(focus, this);
}

void Navigator::restoreFocus(bool focusWasHere, QWidget* opener) {
  if (!focusWasHere) return;
  if (opener && opener->isVisible() && opener->isEnabled() && opener->window() == window()) {
    opener->setFocus(Qt::OtherFocusReason);
    return;
  }
  Route* page = currentPage();
  if (!page || !page->widget()) return;
  QWidget* saved = page->_savedFocus.data();
  page->_savedFocus = nullptr;
  if (saved && saved->isVisible() && saved->isEnabled() && inside(saved, page->widget())) {
    saved->setFocus(Qt::OtherFocusReason);
    return;
  }
  focusInitial(page->widget());
}

void Navigator::setInitialFocus(QWidget* widget) {
  if (widget) widget->setProperty(kInitialFocusProperty, true);
}

void Navigator::focusInitial(QWidget* page) {
  if (!page) return;
  if (!page->isVisible()) {
    if (!page->findChild<FocusWhenShown*>(QString(), Qt::FindDirectChildrenOnly)) new FocusWhenShown(page);
    return;
  }
  if (page->property(kInitialFocusProperty).toBool() && page->isEnabled()) {
    page->setFocus(Qt::OtherFocusReason);
    return;
  }
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (w->property(kInitialFocusProperty).toBool() && w->isVisible() && w->isEnabled()) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  // The first focusable widget in the focus chain, outside the app bar;
  // on a page that shows nothing else yet (a mail still loading) the first
  // of its app bar, where Return acts.
  QWidget* inBar = nullptr;
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
    if (!page->isAncestorOf(w) || !canTakeFocus(w)) continue;
    if (!insideAppBar(w, page)) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
    if (!inBar) inBar = w;
  }
  if (inBar) {
    inBar->setFocus(Qt::OtherFocusReason);
    return;
  }
  page->setFocus(Qt::OtherFocusReason);
}

Route* Navigator::currentRoute() const { return _routes.empty() ? nullptr : _routes.back().get(); }

Route* Navigator::currentPage() const {
  for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
    if (!(*it)->isDialog()) return it->get();
  }
  return nullptr;
}

QStringList Navigator::routeNames() const {
  QStringList names;
  for (const auto& r : _routes) names << r->name();
  return names;
}

bool Navigator::hasOverlay() const { return !_routes.empty() && isVisible(); }

std::size_t Navigator::indexOf(const Route* route) const {
  for (std::size_t i = 0; i < _routes.size(); ++i) {
    if (_routes[i].get() == route) return i;
  }
  return _routes.size();
}

std::size_t Navigator::pageCount() const {
  return static_cast<std::size_t>(
      std::count_if(_routes.begin(), _routes.end(), [](const RoutePtr& r) { return !r->isDialog(); }));
}

Route* Navigator::routeBelow(std::size_t index) const {
  return index > 0 && index <= _routes.size() ? _routes[index - 1].get() : nullptr;
}

// --- placeholder ------------------------------------------------------------

PlaceholderPage::PlaceholderPage(const QString& routeName, QWidget* parent)
    : QWidget(parent), _routeName(routeName) {
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(routeName, this);
  label->setObjectName(QStringLiteral("routeName"));
  label->setAlignment(Qt::AlignCenter);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(label);
}

RoutePtr placeholderRoute(const RouteSettings& settings) {
  const QString name = settings.name;
  return std::make_shared<Route>(settings, Route::Kind::page,
                                 [name](const Scope&, QWidget* parent) { return new PlaceholderPage(name, parent); });
}

}  // namespace zentrel
