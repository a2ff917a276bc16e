#include "app/ui/screens/main_app_scaffold.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/navigation/analytics_navigator_observer.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/animation.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/save_under_way.h"
#include "app/ui/widgets/utils/back_button_navigator_delegate.h"
#include "app/utils/bidi_text.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("main_app_scaffold");
  return l;
}

// The scope of the page that holds the scaffold lives as long as the root
// navigator, longer than the scaffold and its nested navigators.
std::shared_ptr<const Scope> borrowed(const Scope& scope) {
  return std::shared_ptr<const Scope>(std::shared_ptr<const Scope>(), &scope);
}

EntryDetailsScreen* entryPageOf(const Route& route) { return qobject_cast<EntryDetailsScreen*>(route.widget()); }

password_list::EntryListState* listStateIn(const QWidget* layout) {
  auto* content = layout ? layout->findChild<PasswordListContent*>() : nullptr;
  return content ? content->state() : nullptr;
}

}  // namespace

// --- FocusWorkaroundPageRoute ------------------------------------------------------

RoutePtr FocusWorkaroundPageRoute::create(QWidget* focus, Route::Builder builder, QString name) {
  QPointer<QWidget> focusWidget(focus);
  return Route::page(std::move(name), [focusWidget, builder](const Scope& scope, QWidget* parent) {
    QWidget* page = builder(scope, parent);
    if (!focusWidget) return page;
    logger().fine(QStringLiteral("focusNode: ") + focusWidget->objectName());
    // Installed: from now until the push has completed the focus stays.
    auto* watch = new QObject(page);
    QObject::connect(qApp, &QApplication::focusChanged, watch, [focusWidget, page](QWidget*, QWidget* now) {
      if (!focusWidget) return;
      const bool hasFocus = now == focusWidget;
      Navigator* nav = Navigator::maybeOf(page);
      const bool isCurrent = nav && nav->currentRoute() && nav->currentRoute()->widget() == page;
      logger().finest(QStringLiteral("Changed focus. ") + (hasFocus ? QStringLiteral("true") : QStringLiteral("false")) +
                      QStringLiteral(" --- isCurrent:") +
                      (isCurrent ? QStringLiteral("true") : QStringLiteral("false")));
      if (!hasFocus) focusWidget->setFocus(Qt::OtherFocusReason);
    });
    QTimer::singleShot(Animations::duration(300), watch, [watch]() { watch->deleteLater(); });
    return page;
  });
}

// --- EmptyStateInitialRoute ----------------------------------------------------------

EmptyStateInitialRoute::EmptyStateInitialRoute(const Scope& scope, QWidget* parent) : QWidget(parent), _scope(scope) {
  setObjectName(QStringLiteral("emptyState"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto* column = new QVBoxLayout(this);
  column->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  // The dark layout's room above the logo and around its caption.
  const auto gap = [this](const char* name) {
    auto* w = new QWidget(this);
    w->setObjectName(QString::fromLatin1(name));
    w->setFixedSize(1, 64);
    return w;
  };
  QWidget* topGap = gap("darkTopGap");
  column->addWidget(topGap, 0, Qt::AlignHCenter);
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("logo"));
  logo->setPixmap(QPixmap(QStringLiteral(":/zentrel/images/logo_icon.png"))
                      .scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  column->addWidget(logo, 0, Qt::AlignHCenter);
  auto* name = new QLabel(QStringLiteral("Zentrel"), this);
  QFont f = name->font();
  f.setPointSizeF(f.pointSizeF() * 2);
  name->setFont(f);
  column->addWidget(name, 0, Qt::AlignHCenter);
  auto* caption = new QLabel(QStringLiteral("password manager, open source, available on all platforms."), this);
  caption->setObjectName(QStringLiteral("emptyStateCaption"));
  QFont c = caption->font();
  c.setPointSizeF(c.pointSizeF() * 0.85);
  caption->setFont(c);
  caption->setWordWrap(true);
  caption->setAlignment(Qt::AlignHCenter);
  column->addWidget(caption, 0, Qt::AlignHCenter);
  QWidget* bottomGap = gap("darkBottomGap");
  column->addWidget(bottomGap, 0, Qt::AlignHCenter);
  // The light and the dark layout, and a switch between them while shown.
  followTheme(this, [topGap, caption, bottomGap]() {
    const bool dark = currentTheme().isDarkTheme();
    topGap->setVisible(dark);
    caption->setVisible(dark);
    bottomGap->setVisible(dark);
  });
  _offers = new QWidget(this);
  _offers->setObjectName(QStringLiteral("emptyStateOffers"));
  auto* offers = new QVBoxLayout(_offers);
  offers->setContentsMargins(0, 0, 0, 0);
  offers->setSpacing(0);
  auto* select = new QLabel(QStringLiteral("Select a password."), _offers);
  select->setObjectName(QStringLiteral("selectPassword"));
  offers->addWidget(select, 0, Qt::AlignHCenter);
  offers->addSpacing(32);
  _add = new PrimaryButton(QStringLiteral("Add new Password"), _offers);
  _add->setObjectName(QStringLiteral("addNewPassword"));
  offers->addWidget(_add, 0, Qt::AlignHCenter);
  column->addWidget(_offers, 0, Qt::AlignHCenter);
  connect(_add, &QPushButton::clicked, this, &EmptyStateInitialRoute::addNewPassword);
  // With no database open there is nothing to select or to add a password
  // to: the pane offers nothing (the list beside it offers "Open File").
  if (auto bloc = _scope.tryGet<KdbxBloc>()) {
    QPointer<EmptyStateInitialRoute> self(this);
    _openedFiles = bloc->openedFilesChanged().listen([self](const OpenedKdbxFiles& files) {
      if (self) self->showOffers(!files.isEmpty());
    });
  }
}

EmptyStateInitialRoute::~EmptyStateInitialRoute() { _openedFiles.cancel(); }

void EmptyStateInitialRoute::showOffers(bool anyOpen) {
  if (!anyOpen && _add->hasFocus()) setFocus(Qt::OtherFocusReason);
  _add->setEnabled(anyOpen);
  _offers->setVisible(anyOpen);
}

RoutePtr EmptyStateInitialRoute::route() {
  return Route::page(QStringLiteral("/"),
                     [](const Scope& scope, QWidget* parent) { return new EmptyStateInitialRoute(scope, parent); });
}

void EmptyStateInitialRoute::addNewPassword() {
  auto bloc = _scope.tryGet<KdbxBloc>();
  if (!bloc) return;
  if (bloc->openedFiles().isEmpty()) {
    // Reached while the last database closed (a key on its way): words,
    // OK only; nothing is made.
    logger().info(QStringLiteral("Add new Password with no database open."));
    fireAndForget(DialogUtils::showFailureDialog(this, KdbxFilePages::closedTitle(), noDatabaseMessage(),
                                                 QStringLiteral("noDatabaseOpen")));
    return;
  }
  auto entry = bloc->createEntry();
  Navigator::of(this).push(EntryDetailsScreen::route(entry));
}

QString EmptyStateInitialRoute::noDatabaseMessage() {
  return QStringLiteral("No database is open, so there is nothing to add a password to. Open a file first.");
}

// --- MainAppTabletScaffold -----------------------------------------------------------

MainAppTabletScaffold::MainAppTabletScaffold(std::shared_ptr<const Scope> scope, QWidget* parent)
    : QWidget(parent), _scope(std::move(scope)) {
  setObjectName(QStringLiteral("twoPaneLayout"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _listNavigator = new Navigator(_scope, this);
  _listNavigator->setObjectName(QStringLiteral("listNavigator"));
  _listNavigator->setHandlesSystemBack(false);
  _listNavigator->setFixedWidth(kListWidth);
  row->addWidget(_listNavigator);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  row->addWidget(divider);
  // Each pane's navigator leaves its own pages: the back action goes to the
  // pane that holds the focus.
  _detailNavigator = new Navigator(_scope, this);
  _detailNavigator->setObjectName(QStringLiteral("detailNavigator"));
  _detailNavigator->setHandlesSystemBack(false);
  row->addWidget(_detailNavigator, 1);
  const auto plainRoute = [](const RouteSettings& s) { return placeholderRoute(s); };
  _listNavigator->setRouteFactory(plainRoute);
  _detailNavigator->setRouteFactory(plainRoute);
  _detailNavigator->push(EmptyStateInitialRoute::route());
  // An entry page that leaves the pane (its back action, a deletion) takes
  // the list's mark with it, so the row opens the entry again.
  connect(_detailNavigator, &Navigator::routesChanged, this, [this]() {
    if (!_selectedEntry || _selecting) return;
    for (const auto& r : _detailNavigator->routes()) {
      if (auto* page = entryPageOf(*r); page && page->entry() == _selectedEntry) return;
    }
    _selectedEntry = nullptr;
    markSelection();
  });

  QPointer<MainAppTabletScaffold> self(this);
  const PasswordList::OnEntrySelected onSelected = [self](std::shared_ptr<kdbx::KdbxEntry> entry,
                                                          EntrySelectionType type) {
    if (self) self->onEntrySelected(std::move(entry), type);
  };
  _listNavigator->push(Route::page(QString::fromLatin1(PasswordList::kRouteName),
                                   [onSelected, self](const Scope& scope, QWidget* parent) {
                                     auto* list = new PasswordList(scope, onSelected, parent);
                                     connect(list, &PasswordList::entryCreated, list,
                                             [self](const std::shared_ptr<kdbx::KdbxEntry>& entry) {
                                               if (self) self->_createdEntry = entry;
                                             });
                                     return list;
                                   }));
}

void MainAppTabletScaffold::markSelection() {
  Route* top = _listNavigator->currentPage();
  if (auto* list = top ? qobject_cast<PasswordList*>(top->widget()) : nullptr) list->setSelectedEntry(_selectedEntry);
}

void MainAppTabletScaffold::onEntrySelected(std::shared_ptr<kdbx::KdbxEntry> entry, EntrySelectionType type) {
  if (entry && entry == _selectedEntry) return;
  if (_selecting) {
    markSelection();
    return;
  }
  fireAndForget(select(std::move(entry), type));
}

QCoro::Task<void> MainAppTabletScaffold::select(std::shared_ptr<kdbx::KdbxEntry> entry, EntrySelectionType type) {
  QPointer<MainAppTabletScaffold> self(this);
  // Where the keyboard is now (the list, its search field): it stays there.
  QPointer<QWidget> focus = Navigator::keyboardFocus(this);
  // A new entry made from the list is opened to be typed in.
  const bool typeIn = entry && entry == _createdEntry.lock();
  _createdEntry.reset();
  // The pages above the empty state are left: each one's guard may keep it.
  std::vector<std::weak_ptr<Route>> guarded;
  bool wouldAsk = false;
  const auto& routes = _detailNavigator->routes();
  for (std::size_t i = routes.size(); i-- > 1;) {
    if (routes[i]->isDialog() || !routes[i]->hasLeaveGuard()) continue;
    guarded.push_back(routes[i]);
    auto* page = entryPageOf(*routes[i]);
    wouldAsk = wouldAsk || !page || page->hasUnsavedChanges();
  }
  // A highlight moved by the keyboard or by a query never asks: a question
  // would take the keys typed next. The open page stays beside the marked
  // row until the user opens that row (Return, a click).
  if (type == EntrySelectionType::passiveHighlight && wouldAsk) co_return;
  _selecting = true;
  bool leave = true;
  for (const auto& weak : guarded) {
    auto route = weak.lock();
    if (!route || !route->isActive()) continue;
    auto asking = route->mayLeave();
    leave = co_await asking;
    if (!self) co_return;
    if (!leave) break;
  }
  _selecting = false;
  if (!leave) {
    markSelection();
    co_return;
  }
  if (!entry) co_return;
  Route* first = _detailNavigator->routes().empty() ? nullptr : _detailNavigator->routes().front().get();
  RoutePtr route;
  if (type == EntrySelectionType::passiveHighlight && focus && Navigator::keyboardFocus(this) == focus) {
    route = FocusWorkaroundPageRoute::create(
        focus, [entry](const Scope& scope, QWidget* parent) { return new EntryDetailsScreen(scope, entry, parent); },
        QString::fromLatin1(EntryDetailsScreen::kRouteName));
    // The same leave guard as the entry route's.
    std::weak_ptr<Route> weak = route;
    route->setLeaveGuard([weak]() -> QCoro::Task<bool> {
      auto r = weak.lock();
      auto* screen = r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
      if (!screen) co_return true;
      auto asking = screen->confirmLeave();
      const bool ok = co_await asking;
      co_return ok;
    });
  } else {
    route = EntryDetailsScreen::route(entry);
  }
  // The page comes in beside the list: the keyboard stays with the user
  // (a key typed into the search must never land in the page's first field).
  route->setTakesFocus(typeIn);
  _selectedEntry = entry;
  _detailNavigator->pushAndRemoveUntil(route, [first](const Route& r) { return &r == first; });
  markSelection();
  if (typeIn && route->widget()) {
    Navigator::focusInitial(route->widget());
  } else if (focus && focus->isVisible() && Navigator::keyboardFocus(this) != focus) {
    focus->setFocus(Qt::OtherFocusReason);
  }
}

// --- MainAppScaffold -------------------------------------------------------------------

MainAppScaffold::MainAppScaffold(const Scope& scope, QWidget* parent)
    : QWidget(parent), _scope(borrowed(scope)), _stack(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("mainAppScaffold"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_stack, 1);
  _saveUnderWay = createSaveUnderWayRow(this, _saveUnderWayLabel);
  layout->addWidget(_saveUnderWay);
  _keys = new KeyboardHandler(this, scope.tryGet<AppDataBloc>());
  followSaves();
}

MainAppScaffold::~MainAppScaffold() {
  _openedFiles.cancel();
  for (const auto& c : _saveConnections) disconnect(c);
}

void MainAppScaffold::followSaves() {
  auto bloc = _scope->tryGet<KdbxBloc>();
  if (!bloc) return;
  QPointer<MainAppScaffold> self(this);
  std::weak_ptr<KdbxBloc> weakBloc = bloc;
  _openedFiles = bloc->openedFilesChanged().listen([self, weakBloc](const OpenedKdbxFiles& files) {
    auto bloc = weakBloc.lock();
    if (!self || !bloc) return;
    for (const auto& c : self->_saveConnections) disconnect(c);
    self->_saveConnections.clear();
    for (const auto& [source, record] : files.entries()) {
      if (!record.kdbxFile()) continue;
      auto pages = bloc->pagesOf(*record.kdbxFile());
      self->_saveConnections.push_back(
          connect(pages.get(), &KdbxFilePages::savingChanged, self.data(), &MainAppScaffold::showSaves));
      // A save the user was told still writes has landed: said in a note.
      self->_saveConnections.push_back(connect(
          pages.get(), &KdbxFilePages::lateSaveLanded, self.data(), [self, weak = std::weak_ptr(pages)]() {
            const auto p = weak.lock();
            if (!self || !p) return;
            DialogUtils::showSnackBar(self, SnackBar::Text(QStringLiteral("The save that was still writing has ended: \"") +
                                                           isolatedName(p->displayName()) +
                                                           QStringLiteral("\" is saved.")));
          }));
    }
    self->showSaves();
  });
  // The row's words follow a change of the language while a save runs.
  followLanguage(this, [this]() { showSaves(); });
}

void MainAppScaffold::showSaves() {
  auto bloc = _scope->tryGet<KdbxBloc>();
  QStringList names;
  if (bloc) {
    for (const auto& [source, file] : bloc->openedFilesWithSources()) {
      if (!file) continue;
      auto pages = bloc->pagesOf(*file);
      if (pages->showsSaving()) names << QLatin1Char('"') + isolatedName(pages->displayName()) + QLatin1Char('"');
    }
  }
  _saveUnderWayLabel->setText(AppLocalizations::of(this).saving() + QLatin1Char(' ') + names.join(QStringLiteral(", ")) +
                              QStringLiteral("…"));
  _saveUnderWay->setVisible(!names.isEmpty());
}

RoutePtr MainAppScaffold::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new MainAppScaffold(scope, parent); });
}

void MainAppScaffold::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  chooseLayout();
}

void MainAppScaffold::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_current) chooseLayout();
  // Shown again: a screen above it has gone. That screen may have closed
  // the last database (the manage screen's Close/Lock); the check runs once
  // the navigator has finished removing it.
  if (_shownBefore) QTimer::singleShot(0, this, &MainAppScaffold::leaveWhenNothingOpen);
  _shownBefore = true;
}

void MainAppScaffold::leaveWhenNothingOpen() {
  if (isTwoPane() || !isVisible()) return;
  auto bloc = _scope->tryGet<KdbxBloc>();
  if (!bloc || !bloc->openedFiles().isEmpty()) return;
  // Only while the scaffold is the screen in front: a dialog over it keeps
  // its own way on, and a lock replaces the screens by itself.
  Navigator* root = Navigator::rootOf(this);
  Route* current = root ? root->currentRoute() : nullptr;
  if (!current || current->widget() != this) return;
  logger().fine(QStringLiteral("No database is open any more; one pane goes on to the file selection."));
  SelectFileScreen::navigate(this);
}

void MainAppScaffold::commitOpenPages() {
  if (!_current) return;
  for (Navigator* nav : _current->findChildren<Navigator*>()) {
    for (const auto& route : nav->routes()) {
      if (auto* page = entryPageOf(*route)) page->commitForm();
    }
  }
}

void MainAppScaffold::chooseLayout() {
  const int w = width();
  logger().finer(QStringLiteral("size.width: ") + QString::number(w));
  const bool twoPane = w >= kTwoPaneMinWidth;
  if (_current && twoPane == isTwoPane()) return;
  commitOpenPages();
  // The keyboard stays in the scaffold: a focus inside the replaced layout
  // (or none) goes to the new layout's list.
  QWidget* focus = Navigator::keyboardFocus(this);
  const bool moveFocus = !focus || !focus->isVisible() || (_current && _current->isAncestorOf(focus));
  // The list's filter is no page: the new layout's list keeps it.
  password_list::GroupFilterPtr filter;
  if (auto* state = listStateIn(_current)) filter = state->filter();
  QWidget* next = nullptr;
  if (twoPane) {
    _tablet = new MainAppTabletScaffold(_scope, _stack);
    next = _tablet;
  } else {
    std::vector<std::shared_ptr<NavigatorObserver>> observers;
    if (auto analytics = _scope->tryGet<Analytics>()) {
      observers.push_back(std::make_shared<AnalyticsNavigatorObserver>(analytics));
    }
    auto* delegate = new BackButtonNavigatorDelegate(
        _scope, []() { return std::vector<RoutePtr>{PasswordList::route()}; }, observers, _stack);
    delegate->setObjectName(QStringLiteral("onePaneLayout"));
    _phone = delegate->navigator();
    _phone->setRouteFactory([](const RouteSettings& s) { return placeholderRoute(s); });
    next = delegate;
  }
  _stack->addWidget(next);
  _stack->setCurrentWidget(next);
  if (auto* state = listStateIn(next); state && filter && filter != state->filter()) state->setFilter(filter);
  if (_current) {
    QWidget* old = _current;
    _stack->removeWidget(old);
    old->hide();
    old->setParent(nullptr);  // its pages are no longer the window's
    old->deleteLater();
  }
  _current = next;
  if (moveFocus) Navigator::focusInitial(next);
}

}  // namespace zentrel
