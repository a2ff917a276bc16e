/*
 * Runs the password list page. PasswordList switches between a page that offers to open a file and
 * PasswordListContent, depending on whether databases are open. Inside the content, EntryListState
 * holds filter, search and selection; user input changes that state, its changed signal leads to
 * rebuild(), and rebuild() brings rows, notices, app bar and add button in line with it. Chosen
 * entries leave through onEntrySelected() to the callback given at construction. Row 0 of the list
 * is reserved for the notices, so entries start at row 1.
 */
#include "app/ui/screens/password_list/password_list.h"

#include <algorithm>

#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/utils/bidi_text.h"
#include "app/utils/bounded_text.h"
#include "app/theme.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "app/ui/screens/password_list/password_list_notices.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/row_website_images.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/screens/zentrel_cloud/zentrel_cloud_menu.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"
#include "plugins/autofill/autofill_bridge.h"
#include "tavro_client/tavro_material_banner.h"

namespace zentrel {

using password_list::EntryListState;
using password_list::EntryViewModelPtr;
using password_list::GroupFilter;
using password_list::GroupFilterPtr;

namespace {

const Logger& logger() {
  static const Logger l("password_list");
  return l;
}

// What a notice above the entries shows (its texts, the database it is
// about): notices made anew with the same text are the same.
constexpr const char* kPrefixKeyProperty = "zentrelPrefixKey";

// The separator keeps the parts ("ab", "c") and ("a", "bc") apart, which plain joining would not.
// rebuildPrefix() compares these keys to decide whether the notices on show may stay.
void setPrefixKey(QWidget* w, const QStringList& parts) {
  w->setProperty(kPrefixKeyProperty, parts.join(QChar(0x1F)));
}

// Puts an object's identity into a notice key, so that two databases or filters with the same
// texts still count as different.
QString pointerText(const void* p) { return QString::number(reinterpret_cast<quintptr>(p), 16); }

constexpr IconGlyph kFilterGlyph{IconGlyph::Style::solid, 0xF0B0};
constexpr IconGlyph kSearchGlyph{IconGlyph::Style::solid, 0xF002};
constexpr IconGlyph kSaveGlyph{IconGlyph::Style::solid, 0xF0C7};
constexpr IconGlyph kCategoryGlyph{IconGlyph::Style::solid, 0xF5FD};  // layer group
constexpr IconGlyph kExitGlyph{IconGlyph::Style::solid, 0xF2F5};      // sign out
constexpr IconGlyph kBarsGlyph{IconGlyph::Style::solid, 0xF0C9};

// Null when the scope has no analytics, which is why callers test the result before use. The
// pointer is not an owning one and is fetched again where it is needed.
Analytics* analyticsOf(const Scope& scope) { return scope.tryGet<Analytics>().get(); }

// The "x<n>" badge at the top end of the overflow button.
class MenuBadge : public QWidget {
 public:
  explicit MenuBadge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("overflowBadge"));
    // Clicks on the badge go through to the overflow button it covers.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  // The width follows the text, so going from "x9" to "x12" makes the badge wider. The caller has
  // to move it afterwards to keep it at the button's end. A count of 0 hides it.
  void setCount(int count) {
    _text = QStringLiteral("x") + QString::number(count);
    QFont f = font();
    f.setPixelSize(10);
    f.setBold(true);
    setFont(f);
    const QFontMetrics m(f);
    resize(m.horizontalAdvance(_text) + 8, m.height() + 2);
    setVisible(count > 0);
    update();
  }
  const QString& text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(currentTheme().colorScheme.error);
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    p.setPen(currentTheme().colorScheme.onError);
    p.drawText(rect(), Qt::AlignCenter, _text);
  }

 private:
  QString _text;
};

// The layer behind the open speed dial.
class Scrim : public QWidget {
 public:
  // Serves two purposes: the dimmed layer behind the speed dial, and the panel that openDrawer()
  // makes as the parent of the drawer. It stays hidden until its user shows it.
  explicit Scrim(QWidget* parent) : QWidget(parent) { hide(); }
  std::function<void()> onPressed;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor c = currentTheme().isDarkTheme() ? QColor(Qt::black) : QColor(Qt::white);
    c.setAlphaF(0.6);
    p.fillRect(rect(), c);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Accepting the press keeps it from travelling on to the page underneath.
    event->accept();
    if (onPressed) onPressed();
  }
  // Tab stays among the controls over the scrim (the drawer's): the page
  // behind is dimmed and takes no input.
  bool focusNextPrevChild(bool next) override {
    // Follows Qt's focus chain, which is a ring, from the focused control until it meets another
    // usable control inside this layer or is back at the start. Controls with a focus proxy are
    // passed over, since focusing them would send the keyboard to the proxy.
    QWidget* from = QApplication::focusWidget();
    if (!from || !isAncestorOf(from)) return QWidget::focusNextPrevChild(next);
    for (QWidget* w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w && w != from;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
      if (isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
          !w->focusProxy()) {
        w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
    }
    // Nothing else inside can take the focus. Answering true leaves it where it is; false would
    // let Qt look further, outside the layer.
    return true;
  }
};

// A round icon of the database's source on its colour.
QIcon databaseIcon(const FileSource& source, const std::optional<QColor>& color) {
  const int size = 32;
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (color) {
    p.setPen(Qt::NoPen);
    p.setBrush(*color);
    p.drawEllipse(pm.rect());
  }
  // The glyph has to stand out from its disc: a colour of lightness 200 gets a black glyph, one of
  // 100 a white one. Without a colour no disc is drawn and the theme's icon colour is used.
  const QColor fg = color ? (color->lightness() > 150 ? QColor(Qt::black) : QColor(Qt::white))
                          : themeColor(ThemeColor::icon);
  p.drawPixmap(QRect(6, 6, 20, 20), IconFont::pixmap(FileSourceIconUi::iconData(source.displayIcon()), 20, fg));
  // Painting has to end before the pixmap is copied into the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace

// ---------------------------------------------------------------------------
// PasswordListContent

PasswordListContent::PasswordListContent(const Scope& scope, OnEntrySelected onSelected, QWidget* parent)
    : QWidget(parent), _scope(scope), _bloc(scope.get<KdbxBloc>().get()), _onSelected(std::move(onSelected)) {
  setObjectName(QStringLiteral("passwordListContent"));
  logger().finer(QStringLiteral("Initializing password list content."));
  // The state is a child of this widget and the source of what is listed. The search bar and the
  // row delegate made further down read from it, so it comes first.
  _state = new EntryListState(_bloc, this);
  // A large database is listed in slices: the window stays responsive.
  _state->setBuildInPieces(true);
  _tasks = new ScreenTaskRunner(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _barStack = new QStackedWidget(this);
  _barStack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  layout->addWidget(_barStack);

  // The default app bar.
  _defaultBar = new QWidget(_barStack);
  auto* barLayout = new QHBoxLayout(_defaultBar);
  barLayout->setContentsMargins(0, 0, 0, 0);
  barLayout->setSpacing(0);
  _drawerButton = new QToolButton(_defaultBar);
  _drawerButton->setObjectName(QStringLiteral("openDrawer"));
  _drawerButton->setAutoRaise(true);
  _drawerButton->setIcon(IconFont::icon(kBarsGlyph));
  connect(_drawerButton, &QToolButton::clicked, this, &PasswordListContent::openDrawer);
  // The drawer's button keeps the app bar's margin from the window's edge
  // (on the leading side in either direction): room for its whole focus
  // ring inside the window.
  barLayout->addSpacing(4);
  barLayout->addWidget(_drawerButton);
  _appBar = new AppBar(QStringLiteral("Zentrel"), _defaultBar);
  barLayout->addWidget(_appBar, 1);

  _saveAction = new QAction(IconFont::icon(kSaveGlyph), QString(), this);
  _saveAction->setObjectName(QStringLiteral("saveButton"));
  connect(_saveAction, &QAction::triggered, this, [this]() { fireAndForget(saveAll()); });
  _saveButton = _appBar->addAction(_saveAction);

  auto* filterAction = new QAction(IconFont::icon(kFilterGlyph), QString(), this);
  filterAction->setObjectName(QStringLiteral("filterButton"));
  _filterButton = _appBar->addAction(filterAction);
  _filterMenu = new QMenu(this);
  _filterMenu->setObjectName(QStringLiteral("filterMenu"));
  // The menu is filled each time it is about to open, so its check mark and the entry for a custom
  // filter fit the filter in force at that moment.
  connect(_filterMenu, &QMenu::aboutToShow, this, &PasswordListContent::fillFilterMenu);
  _filterButton->setMenu(_filterMenu);
  _filterButton->setPopupMode(QToolButton::InstantPopup);
  placeMenuOf(_filterButton);

  _searchAction = new QAction(IconFont::icon(kSearchGlyph), QString(), this);
  _searchAction->setObjectName(QStringLiteral("searchButton"));
  connect(_searchAction, &QAction::triggered, this, [this]() { _state->enterSearchMode(); });
  _appBar->addAction(_searchAction);

  _overflowMenu = new QMenu(this);
  _overflowMenu->setObjectName(QStringLiteral("overflowMenu"));
  connect(_overflowMenu, &QMenu::aboutToShow, this, &PasswordListContent::fillOverflowMenu);
  _overflowButton = _appBar->setOverflowMenu(_overflowMenu);
  auto* badge = new MenuBadge(_overflowButton);
  // eventFilter() then hears of the button's resizes and puts the badge back into its corner.
  _overflowButton->installEventFilter(this);
  Q_UNUSED(badge);
  // The unread count of the mailbox service on the menu button.
  _cloudMenu = new ZentrelCloudMenu(scope, this);
  connect(_cloudMenu, &ZentrelCloudMenu::unreadChanged, this, &PasswordListContent::setUnreadMessages);
  // The count may have been known before the signal was connected, so it is fetched once by hand.
  // The badge must exist by now, because setUnreadMessages() looks it up by name among the
  // button's children.
  setUnreadMessages(_cloudMenu->unread());
  fillOverflowMenu();  // the actions exist (by name) before the menu first opens
  _barStack->addWidget(_defaultBar);

  _searchBar = new password_list::SearchAppBar(_state, _barStack);
  _barStack->addWidget(_searchBar);

  // The body under the progress overlay.
  _bodyStack = new QStackedWidget();
  _list = new password_list::PasswordListView(_bodyStack);
  // The delegate gets functions instead of values: selection, query and swipe offset are asked for
  // when a row is drawn or measured, so a change in the state needs no new delegate.
  password_list::PasswordTileContext tileContext;
  tileContext.selectedEntry = [this]() { return _state->selectedEntry(); };
  tileContext.filterQuery = [this]() { return _state->filterQuery(); };
  // Row 0 is as tall as the notices. Their texts may wrap, so the height is worked out for the
  // present width of the viewport where the layout supports that; without notices the row has no
  // height.
  tileContext.prefixHeight = [this]() -> int {
    if (!_prefix) return 0;
    const int w = _list->viewport()->width();
    return _prefix->hasHeightForWidth() ? _prefix->heightForWidth(w) : _prefix->sizeHint().height();
  };
  tileContext.swipeOffset = [this](const QString& uuid) { return _list->swipeOffset(uuid); };
  _websiteImages = new password_list::RowWebsiteImages(WebsiteIconServices::fromScope(_scope),
                                                       password_list::PasswordEntryTile::kIconSize, this);
  tileContext.websiteImage = [this](const password_list::EntryViewModel& vm, qreal dpr) {
    return _websiteImages->imageFor(vm, dpr);
  };
  _list->onPaint = [this]() { _websiteImages->beginPaint(); };
  // QWidget has several update() overloads; qOverload picks the one without arguments. An image
  // that arrives late thus gets painted.
  connect(_websiteImages, &password_list::RowWebsiteImages::imageChanged, _list->viewport(),
          qOverload<>(&QWidget::update));
  _list->setItemDelegate(new password_list::PasswordEntryTile(std::move(tileContext), _list));
  connect(_list, &password_list::PasswordListView::entryClicked, this,
          [this](const EntryViewModelPtr& vm) { onEntrySelected(vm->entry(), EntrySelectionType::activeOpen); });
  connect(_list, &password_list::PasswordListView::entrySwiped, this, &PasswordListContent::onSwiped);
  connect(_list, &password_list::PasswordListView::entryContextMenu, this, &PasswordListContent::showContextMenu);
  _bodyStack->addWidget(_list);
  Navigator::setInitialFocus(_list);
  _empty = new password_list::NoPasswordsEmptyView([this]() { createEntryIn(nullptr, nullptr); }, _bodyStack);
  _bodyStack->addWidget(_empty);
  _overlay = new ProgressOverlay(_tasks, _bodyStack, this);
  layout->addWidget(_overlay, 1);

  // The add button and the speed dial above the body.
  _speedDialScrim = new Scrim(this);
  static_cast<Scrim*>(_speedDialScrim)->onPressed = [this]() {
    if (_speedDialMenu) _speedDialMenu->close();
  };
  _addButton = new QToolButton(this);
  _addButton->setObjectName(QStringLiteral("addButton"));
  _addButton->setIcon(IconFont::icon(AppIcon::plus, ThemeColor::onPrimary));
  _addButton->setIconSize(QSize(24, 24));
  _addButton->setFixedSize(56, 56);
  followTheme(_addButton, [b = _addButton]() {
    b->setStyleSheet(QStringLiteral("QToolButton#addButton { border-radius: 28px; background: %1; }")
                         .arg(currentTheme().colorScheme.primary.name()));
  });
  // The existence of the speed dial menu decides what a click does; updateAddButton() creates and
  // removes it. Without the menu the new entry goes into the first group of the filter and that
  // group's database, or, with no group chosen, createEntryIn() gets two null pointers.
  connect(_addButton, &QToolButton::clicked, this, [this]() {
    if (_speedDialMenu) {
      popupAbove(_speedDialMenu, _addButton, 8);
      return;
    }
    const auto& groups = _state->filter()->groups();
    const auto group = groups.empty() ? nullptr : groups.front().group;
    createEntryIn(group ? group->file() : nullptr, group);
  });

  connect(_state, &EntryListState::changed, this, &PasswordListContent::rebuild);
  // A selection made by the state itself, for instance after a shortcut, is reported like a click
  // and then scrolled into view. Clicked rows need no scrolling and are connected separately.
  connect(_state, &EntryListState::entrySelected, this,
          [this](const std::shared_ptr<kdbx::KdbxEntry>& entry, EntrySelectionType type) {
            onEntrySelected(entry, type);
            ensureSelectedVisible();
          });
  connect(_searchBar->field(), &QLineEdit::returnPressed, this, [this]() {
    // A row number of 0 or less means that the entry is not among the rows on show, as row 0
    // belongs to the notices. Return then does nothing.
    if (const auto entry = _state->selectedEntry(); entry && _list->entryModel()->rowOf(entry) > 0) {
      onEntrySelected(entry, EntrySelectionType::activeOpen);
    }
  });

  // The dismissed backup warnings come with the settings.
  if (auto appData = _scope.tryGet<AppDataBloc>()) {
    auto& changes = appData->store().changes();
    _appDataSubscription = changes.listen([this](const AppData& data) { updateDismissedFiles(data); });
    // Nobody has read the settings yet, so loading is started here. Until the first value reaches
    // updateDismissedFiles(), no backup warning is built, and one that was dismissed earlier does
    // not flash up.
    if (!changes.hasValue()) {
      fireAndForgetCall([appData]() -> QCoro::Task<void> {
        auto loading = appData->store().load();
        co_await std::move(loading);
      });
    }
  }
  // Comes after all the widgets are made, since it touches the list, the empty page, both bars,
  // the add button and the scrim.
  rebuild();
  // The bar's and the button's texts; at a change of language the notices
  // above the rows are made anew in it.
  followLanguage(this, [this, filterAction, first = true]() mutable {
    const auto& l10n = AppLocalizations::of(this);
    _drawerButton->setToolTip(l10n.filterButtonLabel());
    const auto label = [](QAction* action, const QString& text) {
      action->setText(text);
      action->setToolTip(text);
    };
    label(_saveAction, l10n.saveButtonLabel());
    label(filterAction, l10n.filterButtonLabel());
    label(_searchAction, l10n.searchButtonLabel());
    if (!_speedDialOpen) _addButton->setToolTip(l10n.addNewPassword());
    if (!first) {
      ++_prefixGeneration;
      rebuild();
      fillOverflowMenu();
    }
    first = false;
  });
}

PasswordListContent::~PasswordListContent() {
  logger().info(QStringLiteral("Disposing password list content."));
  // As a child object the state is deleted after this body has run, by the base class. It is
  // unmounted here, while this object is still whole.
  _state->unmount();
  disconnect(_shortcuts);
}

bool PasswordListContent::isAutofillSelector() {
  // This application is never started by a platform autofill service.
  return false;
}

void PasswordListContent::setFiles(std::vector<std::shared_ptr<kdbx::KdbxFile>> files) {
  _state->setFiles(std::move(files));
  // The first list of a large database is still being made: the (empty)
  // list stands in for it, not the page of a database without entries.
  if (_state->isBuilding() && _state->allEntries().empty()) rebuild();
}

void PasswordListContent::setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry) {
  _state->setSelectedEntry(std::move(entry));
  ensureSelectedVisible();
}

// The common exit for clicks, Return, shortcuts and newly created entries. The type is passed on
// unchanged and the receiver decides what to do with it: the callback of PasswordList::route()
// opens a page for activeOpen and ignores the rest.
void PasswordListContent::onEntrySelected(const std::shared_ptr<kdbx::KdbxEntry>& entry, EntrySelectionType type) {
  if (!entry) return;
  Analytics* analytics = analyticsOf(_scope);
  if (isAutofillSelector() && type == EntrySelectionType::activeOpen) {
    auto read = [&](const kdbx::KdbxKey& key) -> std::optional<QString> {
      const auto v = entry->getString(key);
      return v ? std::optional<QString>(v->getText()) : std::nullopt;
    };
    fireAndForget(AutofillBridge::instance().resultWithDataset(entry->label(), read(kdbx::KdbxKeyCommon::userName()),
                                                               read(kdbx::KdbxKeyCommon::password())));
    if (analytics) analytics->events().trackAutofillSelect();
    return;
  }
  if (_onSelected) _onSelected(entry, type);
  if (analytics) analytics->events().trackSelectEntry(type);
}

// --- building -------------------------------------------------------------------

void PasswordListContent::rebuild() {
  // The position is read before notices and rows are exchanged, as both can move the scroll bar,
  // and is put back once the list is current again.
  QScrollBar* bar = _list->verticalScrollBar();
  const int scroll = bar->value();
  // The notices first: row 0 takes their height when the rows are laid out.
  rebuildPrefix();
  const auto& shown = _state->shownEntries();
  // The model is left alone when the same entries are shown, so a rebuild caused by a new
  // highlight or a changed setting does not reset the rows.
  if (_list->entryModel()->entries() != shown) _list->entryModel()->updateEntries(shown);
  // Asks for all entries passing the filter and not for the search hits: a search that finds
  // nothing keeps the list page, with no rows.
  const bool empty = _state->allEntries().empty() && !_state->isBuilding();
  if (empty) {
    // The notices are one widget that moves between the two pages. The page that gives them up is
    // told first, then the page that takes them.
    _list->setPrefixWidget(nullptr);
    _empty->setPrefixRows(_prefix);
    _bodyStack->setCurrentWidget(_empty);
  } else {
    _empty->setPrefixRows(nullptr);
    _list->setPrefixWidget(_prefix);
    _bodyStack->setCurrentWidget(_list);
    // The view remembers row heights. This signal makes it ask again for row 0, whose height may
    // have changed with the notices.
    emit _list->itemDelegate()->sizeHintChanged(_list->entryModel()->index(0, 0));
    bar->setValue(scroll);
    const int row = _list->entryModel()->rowOf(_state->selectedEntry());
    if (row > 0) _list->setCurrentIndex(_list->entryModel()->index(row, 0));
  }
  _list->viewport()->update();
  updateAppBar();
  updateAddButton();
}

void PasswordListContent::rebuildPrefix() {
  QWidget* built = buildPrefixRows();
  // The notices made anew read as the ones shown: those stay, with the
  // keyboard where it is (a key on a banner's button that moves the
  // highlight rebuilds the list around it).
  if (_prefix && built->property(kPrefixKeyProperty) == _prefix->property(kPrefixKeyProperty)) {
    built->deleteLater();
    return;
  }
  // The member is replaced before the focus moves, so code run by the focus change already finds
  // the new notices. The old widget is held through a QPointer for the rest of the method.
  QPointer<QWidget> old = _prefix;
  _prefix = built;
  if (!old) return;
  // The keyboard leaves the notices that go for the rows below them. They
  // go once the events under way are handled: the key or click that made
  // them go may still be on its way to one of their controls.
  QWidget* focus = QApplication::focusWidget();
  if (focus && old->isAncestorOf(focus)) {
    QWidget* next = _list;
    if (_state->allEntries().empty() && !_state->isBuilding()) {
      next = _empty->findChild<QWidget*>(QStringLiteral("createFirstPassword"));
      if (!next) next = _empty;
    }
    next->setFocus(Qt::OtherFocusReason);
  }
  old->hide();
  old->deleteLater();
}

QWidget* PasswordListContent::buildPrefixRows() {
  auto* container = new QWidget(_list->viewport());
  container->hide();
  std::vector<QWidget*> rows;
  // The order of this table is the order on screen, from top to bottom. The builders return no
  // widget or one, so a database list with several candidates still shows one notice of a kind.
  for (auto builder : {&PasswordListContent::buildBackupWarningBanners, &PasswordListContent::buildGroupFilterPrefix,
                        &PasswordListContent::buildAutofillListPrefix, &PasswordListContent::buildListPrefix}) {
    for (QWidget* w : (this->*builder)(container)) rows.push_back(w);
  }
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The container's key is the generation followed by the keys of its rows. Without rows it is the
  // generation alone, so the banner container made below survives rebuilds until the generation is
  // raised by new settings or a new language.
  QStringList key{QString::number(_prefixGeneration)};
  for (QWidget* w : rows) key << w->property(kPrefixKeyProperty).toString();
  setPrefixKey(container, key);
  if (rows.empty()) {
    // The place of the in-app message banner.
    container->setObjectName(QStringLiteral("banner"));
    if (auto tavroBloc = _scope.tryGet<tavro::TavroBloc>()) {
      auto* banner = new tavro::TavroMaterialBanner(tavroBloc, QStringLiteral("banner"), container);
      layout->addWidget(banner);
      // The message can appear or change long after the notices were laid out, so the height of
      // row 0 is asked for anew. Without entries the empty page is on show and has no such row.
      connect(banner, &tavro::TavroMaterialBanner::contentChanged, this, [this]() {
        if (!_state->allEntries().empty()) emit _list->itemDelegate()->sizeHintChanged(_list->entryModel()->index(0, 0));
      });
    }
    return container;
  }
  container->setObjectName(QStringLiteral("prefixRows"));
  for (QWidget* w : rows) layout->addWidget(w);
  return container;
}

// Warns about the first local database that holds at least 3 entries and was not dismissed; one
// with 2 entries gets no banner. After a dismissal the next matching database has its turn.
// Nothing is built before the settings have arrived, since the dismissed ones are unknown until
// then.
std::vector<QWidget*> PasswordListContent::buildBackupWarningBanners(QWidget* parent) {
  if (!_dismissedLoaded) return {};
  const QStringList dismissed = _dismissedBackupLocalFiles.value_or(QStringList{});
  for (const auto& [source, file] : _bloc->openedFilesWithSources()) {
    if (!std::dynamic_pointer_cast<FileSourceLocal>(source)) continue;
    if (dismissed.contains(source->uuid())) continue;
    if (password_list::backupEntryCount(*file, 3) < 3) continue;
    const auto record = _bloc->fileForFileSource(*source);
    if (!record) continue;
    const auto& l10n = AppLocalizations::of(this);
    Analytics* analytics = analyticsOf(_scope);
    if (analytics) analytics->events().trackBackupBanner(BackupBannerAction::shown);
    // The button's callback can run after a rebuild or after the page is gone. It therefore goes
    // through this guarded pointer and not through `this`.
    QPointer<PasswordListContent> self(this);
    auto* save = new SaveFileAsDialogButton(
        *record, l10n.backupButton(),
        [self, analytics](QCoro::Task<KdbxOpenedFile> pendingSave) {
          if (!self) return;
          // A task can be moved but not copied. Holding it in a shared_ptr makes the inner lambda
          // copyable, and the task is moved out when the lambda runs.
          auto pending = std::make_shared<QCoro::Task<KdbxOpenedFile>>(std::move(pendingSave));
          self->_tasks->start(AppLocalizations::of(self.data()).saving(), [pending, analytics]() -> QCoro::Task<void> {
            if (analytics) analytics->events().trackBackupBanner(BackupBannerAction::saved);
            co_await std::move(*pending);
          });
        },
        false, parent);
    const QString uuid = source->uuid();
    auto appData = _scope.tryGet<AppDataBloc>();
    auto* banner = new password_list::BackupBanner(
        l10n.backupWarningMessage(isolatedName(source->displayName())), l10n.dismissBackupButton(), save,
        [analytics, appData, uuid]() {
          if (analytics) analytics->events().trackBackupBanner(BackupBannerAction::dismissed);
          if (!appData) return;
          fireAndForget(appData->update([uuid](AppDataBuilder& builder, const AppData& current) {
            // Starts from the settings as they are at the moment of the update, not from this
            // page's copy, so a dismissal stored in the meantime is kept. The stored change comes
            // back through updateDismissedFiles(), which rebuilds the list without this banner.
            QStringList list = current.dismissedBackupLocalFiles().value_or(QStringList{});
            list << uuid;
            builder.dismissedBackupLocalFiles() = list;
          }));
        },
        parent);
    // Besides the texts, the key holds the database object: after closing and reopening the same
    // file the source may read the same, but the save button was made for the earlier record and
    // has to be replaced.
    setPrefixKey(banner, {QStringLiteral("backup"), uuid, banner->textLabel()->text(), l10n.dismissBackupButton(),
                          l10n.backupButton(), pointerText(file.get())});
    return {banner};
  }
  return {};
}

std::vector<QWidget*> PasswordListContent::buildGroupFilterPrefix(QWidget* parent) {
  const GroupFilterPtr& filter = _state->filter();
  // Compared by pointer, which works because defaultGroupFilter() hands out one shared object. The
  // banner's button sets that object again, and the rebuild that follows takes the banner away.
  if (filter == GroupFilter::defaultGroupFilter()) return {};
  auto* banner = new password_list::GroupFilterBanner(
      filter->name(), [this]() { _state->setFilter(GroupFilter::defaultGroupFilter()); }, parent);
  setPrefixKey(banner, {QStringLiteral("filter"), filter->name(), pointerText(filter.get())});
  return {banner};
}

std::vector<QWidget*> PasswordListContent::buildAutofillListPrefix(QWidget* parent) {
  if (!isAutofillSelector()) {
    logger().info(QStringLiteral("not autofill: /"));
    return {};
  }
  const auto& l10n = AppLocalizations::of(this);
  QString html = l10n.autofillPrompt().toHtmlEscaped();
  auto* prompt = new password_list::AutofillPrompt(html, parent);
  setPrefixKey(prompt, {QStringLiteral("autofill"), html});
  return {prompt};
}

// Reports the first database that has changes but whose source cannot be written. Databases with a
// writable source are covered by the save button that updateAppBar() shows.
std::vector<QWidget*> PasswordListContent::buildListPrefix(QWidget* parent) {
  for (const auto& [source, file] : _bloc->openedFilesWithSources()) {
    if (!file->isDirty() || source->supportsWrite()) continue;
    KdbxBloc* bloc = _bloc;
    FileSourcePtr src = source;
    // The callback holds the bloc and its own copy of the source, since the loop's variables end
    // with this method. It does not need the page.
    auto* notice = new password_list::UnsupportedWrite(
        source, [bloc, src]() { fireAndForget(bloc->saveLocally(src)); }, parent);
    setPrefixKey(notice, {QStringLiteral("unsupportedWrite"), source->uuid(), notice->textLabel()->text(),
                          notice->pathLabel()->text(), pointerText(file.get())});
    return {notice};
  }
  return {};
}

void PasswordListContent::updateDismissedFiles(const AppData& appData) {
  // New settings (a theme, a text scale): the notices are made anew in them.
  ++_prefixGeneration;
  _dismissedLoaded = true;
  _dismissedBackupLocalFiles = appData.dismissedBackupLocalFiles();
  rebuild();
}

void PasswordListContent::updateAppBar() {
  // Leaving search mode from the search field gives the keyboard to the list.
  QWidget* focus = QApplication::focusWidget();
  // Worked out before the bars are exchanged, because hiding the search bar takes the focus from
  // its field. No focus at all counts as being in the search; a focus elsewhere is left alone.
  const bool keyboardInSearch = _barStack->currentWidget() == _searchBar && !_state->isSearching() &&
                                (!focus || _searchBar->isAncestorOf(focus));
  _barStack->setCurrentWidget(_state->isSearching() ? static_cast<QWidget*>(_searchBar) : _defaultBar);
  if (keyboardInSearch && _list->isVisible()) _list->setFocus(Qt::OtherFocusReason);
  bool canSave = false;
  for (const auto& record : _bloc->openedFiles().values()) {
    // One changed database with a writable source is enough to offer the button. Action and button
    // are both switched below, as the tool button is a widget with a visibility of its own.
    if (record.kdbxFile() && record.kdbxFile()->isDirty() && record.fileSource()->supportsWrite()) canSave = true;
  }
  _saveAction->setVisible(canSave);
  _saveButton->setVisible(canSave);
  _saveAction->setEnabled(!_saving);
}

void PasswordListContent::fillFilterMenu() {
  _filterMenu->clear();
  auto* group = new QActionGroup(_filterMenu);
  group->setExclusive(true);
  // A copy of the shared pointer, so the filter being compared stays the same one and alive while
  // the menu is filled.
  const GroupFilterPtr current = _state->filter();
  auto add = [&](const GroupFilterPtr& filter, const char* name) {
    // A group's name as the menu shows names (its start; "&" no shortcut).
    QAction* a =
        _filterMenu->addAction(filter->groups().empty() ? filter->name() : bounded_text::menuText(filter->name()));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    a->setChecked(filter == current);
    group->addAction(a);
    QPointer<PasswordListContent> self(this);
    connect(a, &QAction::triggered, this, [self, filter]() {
      if (!self) return;
      self->_state->setFilter(filter);
      logger().fine(QStringLiteral("onchanged - ") + filter->name());
    });
  };
  add(GroupFilter::defaultGroupFilter(), "filterDefault");
  add(GroupFilter::recycleBinGroupFilter(), "filterRecycleBin");
  // A filter of chosen groups gets an entry of its own. Otherwise no item of the exclusive group
  // would carry the check mark.
  if (current != GroupFilter::defaultGroupFilter() && current != GroupFilter::recycleBinGroupFilter()) {
    add(current, "filterCurrent");
  }
  const auto& l10n = AppLocalizations::of(this);
  QAction* customize = _filterMenu->addAction(IconFont::icon(AppIcon::folderOpen), l10n.filterCustomize());
  customize->setObjectName(QStringLiteral("filterCustomize"));
  connect(customize, &QAction::triggered, this, [this]() {
    logger().fine(QStringLiteral("onchanged - filterCustomize"));
    fireAndForget(customizeFilter());
  });
}

// Runs before each opening, because the default items are made from the databases open at that
// time and the cloud items come from their own menu object. Managing groups stays first and
// locking last.
void PasswordListContent::fillOverflowMenu() {
  const auto& l10n = AppLocalizations::of(this);
  std::vector<AppBarMenuEntry> entries;
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("manageGroups"), l10n.manageGroups(),
                                            IconFont::icon(kCategoryGlyph),
                                            [this]() { fireAndForget(manageGroups()); }));
  for (auto& e : buildZentrelCloudMenuItems()) entries.push_back(std::move(e));
  for (auto& e : AppBarMenu::createDefaultPopupMenuItems(this, _bloc->openedFiles())) entries.push_back(std::move(e));
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("lockFiles"), l10n.lockFiles(), IconFont::icon(kExitGlyph),
                                            [this]() { fireAndForget(lockFiles()); }));
  AppBarMenu::fillMenu(_overflowMenu, entries);
}

std::vector<AppBarMenuEntry> PasswordListContent::buildZentrelCloudMenuItems() {
  return _cloudMenu ? _cloudMenu->buildMenuItems(this) : std::vector<AppBarMenuEntry>();
}

// A negative count is taken as 0, which hides the badge. The badge is moved after setCount(),
// since its new width decides where it has to start: on a button 40 wide a badge of 18 goes to 22.
void PasswordListContent::setUnreadMessages(int count) {
  _unread = std::max(0, count);
  if (auto* badge = _overflowButton->findChild<QWidget*>(QStringLiteral("overflowBadge"))) {
    static_cast<MenuBadge*>(badge)->setCount(_unread);
    badge->move(_overflowButton->width() - badge->width(), 0);
    badge->raise();
  }
}

void PasswordListContent::updateAddButton() {
  // No button while searching or with a query, nor without entries: the empty page has its own
  // button for the first entry.
  const bool offered = !_state->allEntries().empty() && !_state->filterQuery() && !_state->isSearching() &&
                       !_hasAutofillMetadata;
  const auto& l10n = AppLocalizations::of(this);
  const auto& files = _state->files();
  // With one open database, or a filter of exactly one group, the place of a new entry is clear
  // and a click creates it directly. Two databases and a filter of three groups need the menu that
  // asks for the database.
  const bool plain = files.size() == 1 || _state->filter()->groups().size() == 1;
  if (plain || !offered) {
    if (_speedDialMenu) {
      // Closing comes first: it sends aboutToHide, and the handler below hides the scrim and
      // restores the plus icon. Setting the pointer to null then switches the button back to
      // creating directly.
      _speedDialMenu->close();
      _speedDialMenu->deleteLater();
      _speedDialMenu = nullptr;
    }
  } else {
    if (!_speedDialMenu) {
      _speedDialMenu = new QMenu(this);
      _speedDialMenu->setObjectName(QStringLiteral("speedDial"));
      connect(_speedDialMenu, &QMenu::aboutToShow, this, [this]() {
        _speedDialOpen = true;
        _addButton->setIcon(IconFont::icon(AppIcon::close, ThemeColor::onPrimary));
        _addButton->setToolTip(QString());
        // The scrim gets its geometry before it is shown. It is raised above the list, and the add
        // button is raised last so that it stays bright and on top.
        placeOverlays();
        _speedDialScrim->show();
        _speedDialScrim->raise();
        _addButton->raise();
      });
      connect(_speedDialMenu, &QMenu::aboutToHide, this, [this]() {
        _speedDialOpen = false;
        _addButton->setIcon(IconFont::icon(AppIcon::plus, ThemeColor::onPrimary));
        _addButton->setToolTip(AppLocalizations::of(this).addNewPassword());
        _speedDialScrim->hide();
      });
    }
    // The items are made anew on each call, as databases, names and colours can have changed. The
    // menu object and its two connections stay.
    _speedDialMenu->clear();
    int i = 0;
    for (const auto& record : _bloc->openedFiles().values()) {
      std::optional<QColor> color = record.openedFile() ? record.openedFile()->color() : std::nullopt;
      // The name as the characters it is made of (of a long one, its start);
      // an "&" in it is no shortcut mark.
      const QString name = bounded_text::menuText(record.fileSource()->displayName());
      QAction* a = _speedDialMenu->addAction(databaseIcon(*record.fileSource(), color), name);
      a->setObjectName(QStringLiteral("speedDial_") + QString::number(i++));
      const auto file = record.kdbxFile();
      // The lambda owns a reference to the database file, so the file exists for as long as the
      // menu item does.
      connect(a, &QAction::triggered, this, [this, file]() { createEntryIn(file, nullptr); });
    }
  }
  if (!_speedDialOpen) _addButton->setToolTip(l10n.addNewPassword());
  _addButton->setVisible(offered);
  placeOverlays();
}

void PasswordListContent::placeOverlays() {
  const QRect body = _overlay->geometry();
  // QRect::right() is one less than the true edge, hence the + 1. In a body 400 wide starting at
  // 0, the button of 56 goes to 399 + 1 - 16 - 56 = 328, which leaves a margin of 16.
  QRect button(body.right() + 1 - 16 - _addButton->width(), body.bottom() + 1 - 16 - _addButton->height(),
               _addButton->width(), _addButton->height());
  // A snack bar lifts the button above itself instead of covering it.
  if (SnackBar* bar = SnackBar::current(this); bar && bar->isVisible() && bar->parentWidget()) {
    // The bar lives in another widget, so its corner is translated into this page's coordinates
    // before the two rectangles are compared. The button moves when they overlap and then ends 8
    // pixels above the bar.
    const QRect shown(mapFrom(bar->parentWidget(), bar->geometry().topLeft()), bar->size());
    if (shown.intersects(button)) button.moveBottom(shown.top() - 8);
  }
  _addButton->move(button.topLeft());
  _addButton->raise();
  _speedDialScrim->setGeometry(body);
  if (_drawerPanel) _drawerPanel->setGeometry(rect());
  if (auto* badge = _overflowButton->findChild<QWidget*>(QStringLiteral("overflowBadge"))) {
    badge->move(_overflowButton->width() - badge->width(), 0);
  }
}

void PasswordListContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
  // A new width can wrap the notices differently, so row 0 has to be measured again.
  if (_prefix && !_state->allEntries().empty()) {
    emit _list->itemDelegate()->sizeHintChanged(_list->entryModel()->index(0, 0));
  }
}

// Watches three objects: the overflow button for its size, the drawer's panel for keys and
// presses, and the window for children that come and go. Returning true swallows the event; what
// is not handled goes on to the base class.
bool PasswordListContent::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _overflowButton && event->type() == QEvent::Resize) placeOverlays();
  if (_drawerPanel && watched == _drawerPanel && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys can carry the keypad modifier on some platforms. Without removing it, Alt+Left
    // would not compare equal there.
    const auto mods = key->modifiers() & ~Qt::KeypadModifier;
    if ((key->key() == Qt::Key_Escape && mods == Qt::NoModifier) ||
        (key->key() == Qt::Key_Left && mods == Qt::AltModifier)) {
      closeDrawer();
      return true;
    }
  }
  if (watched == _window && (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)) {
    // A snack bar came or went: place the add button once it has its place.
    QTimer::singleShot(0, this, [this]() { placeOverlays(); });
  }
  if (_drawerPanel && watched == _drawerPanel && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    auto* drawer = this->drawer();
    // The press position and the drawer's geometry are both in the panel's coordinates. Presses
    // inside the drawer go on as usual; those beside it close it.
    if (!drawer || !drawer->geometry().contains(me->position().toPoint())) {
      closeDrawer();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PasswordListContent::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page can be shown in another window than before. The filter then moves along, so that
  // snack bars are noticed in the window the page is in.
  if (_window != window()) {
    if (_window) _window->removeEventFilter(this);
    _window = window();
    _window->installEventFilter(this);
  }
  placeOverlays();
  // Connected once, on the first showing at which a keyboard handler can be found around the page.
  // Later showings keep that connection, and the destructor ends it.
  if (!_shortcuts) {
    if (auto* handler = KeyboardHandler::of(this)) {
      _shortcuts = connect(handler->events(), &KeyboardShortcutEvents::shortcut, this, &PasswordListContent::onShortcut);
    }
  }
}

// --- actions --------------------------------------------------------------------

void PasswordListContent::createEntryIn(std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxGroup> group) {
  // Without an open database there is nothing an entry could be created in.
  if (_state->files().empty()) return;
  const auto entry = _bloc->createEntry(std::move(file), std::move(group));
  // Sent before the entry is opened, so listeners know that it is new by the time its selection
  // reaches them.
  emit entryCreated(entry);
  onEntrySelected(entry, EntrySelectionType::activeOpen);
}

// The view model is taken by value, so the coroutine owns a reference and does not depend on the
// row, which a rebuild may replace. A missing password and an empty one give the same message and
// leave the clipboard untouched.
QCoro::Task<void> PasswordListContent::copyPassword(EntryViewModelPtr vm) {
  if (!vm) co_return;
  const auto value = vm->entry()->getString(kdbx::KdbxKeyCommon::password());
  const QString text = value ? value->getText() : QString();
  if (text.isEmpty()) {
    DialogUtils::showSnackBar(this, [](const AppLocalizations& l) { return l.copyPasswordNotExists(); });
    co_return;
  }
  // Marked as a secret, unlike the user name and the URL, and handed over together with the
  // database it came from.
  DatabaseClipboard::copy(text, DatabaseClipboard::Kind::secret, _bloc, vm->entry()->file().get());
  DialogUtils::showSnackBar(this, [](const AppLocalizations& l) { return l.doneCopiedPassword(); });
  if (Analytics* analytics = analyticsOf(_scope)) analytics->events().trackSwipeCopyPassword();
}

QCoro::Task<void> PasswordListContent::copyUsername(EntryViewModelPtr vm) {
  if (!vm) co_return;
  const auto value = vm->entry()->getString(kdbx::KdbxKeyCommon::userName());
  const QString text = value ? value->getText() : QString();
  if (text.isEmpty()) {
    DialogUtils::showSnackBar(this, [](const AppLocalizations& l) { return l.copyUsernameNotExists(); });
    co_return;
  }
  DatabaseClipboard::copy(text, DatabaseClipboard::Kind::plain, _bloc, vm->entry()->file().get());
  DialogUtils::showSnackBar(this, [](const AppLocalizations& l) { return l.doneCopiedUsername(); });
  if (Analytics* analytics = analyticsOf(_scope)) analytics->events().trackSwipeCopyUsername();
}

QCoro::Task<void> PasswordListContent::copyUrl(EntryViewModelPtr vm) {
  if (!vm) co_return;
  // The texts of the entry page's own copy of a standard field.
  const CommonFields common(AppLocalizations::of(this));
  const CommonField& url = common.url();
  // A message still on show is taken away first, so the answer to this copy is not kept waiting
  // behind it.
  SnackBar::hideCurrent(this);
  const auto value = url.stringValue(*vm->entry());
  if (!value) {
    DialogUtils::showSnackBar(this, [](const AppLocalizations& l) {
      return CommonFields(l).url().displayName + QStringLiteral(" is empty.");
    });
    co_return;
  }
  DatabaseClipboard::copy(*value, DatabaseClipboard::Kind::plain, _bloc, vm->entry()->file().get());
  DialogUtils::showSnackBar(
      this, [](const AppLocalizations& l) { return CommonFields(l).url().displayName + QStringLiteral(" copied."); });
}

void PasswordListContent::onSwiped(const EntryViewModelPtr& vm, bool towardsEnd) {
  // A swipe towards the end of the row copies the password, one towards its start the user name.
  // The context menu offers the same two actions.
  fireAndForget(towardsEnd ? copyPassword(vm) : copyUsername(vm));
}

void PasswordListContent::showContextMenu(const EntryViewModelPtr& vm, const QPoint& globalPos) {
  if (_contextMenu) _contextMenu->close();
  const auto& l10n = AppLocalizations::of(this);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("entryContextMenu"));
  // The menu is made for one use and deletes itself on closing. Its actions hold the view model,
  // so they act on the row that was clicked even if the list is rebuilt while the menu is open.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* password = menu->addAction(IconFont::icon(AppIcon::lock), l10n.swipeCopyPassword());
  password->setObjectName(QStringLiteral("swipeCopyPassword"));
  connect(password, &QAction::triggered, this, [this, vm]() { fireAndForget(copyPassword(vm)); });
  QAction* user = menu->addAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF007}), l10n.swipeCopyUsername());
  user->setObjectName(QStringLiteral("swipeCopyUsername"));
  connect(user, &QAction::triggered, this, [this, vm]() { fireAndForget(copyUsername(vm)); });
  _contextMenu = menu;
  popupMenuAt(menu, this, globalPos);
}

QCoro::Task<void> PasswordListContent::saveAll() {
  // A second press while a save is running does nothing. The flag also disables the action through
  // updateAppBar().
  if (_saving) co_return;
  QPointer<PasswordListContent> self(this);
  // Bloc and guarded page pointer are local copies: after the wait below the page may be gone, and
  // its members must not be touched before `self` has been tested.
  KdbxBloc* bloc = _bloc;
  _saving = true;
  updateAppBar();
  // Lifts the lock however the coroutine ends, by return or by exception. If the page was
  // destroyed in the meantime there is nothing to reset.
  struct Reset {
    QPointer<PasswordListContent> s;
    ~Reset() {
      if (s) {
        s->_saving = false;
        s->updateAppBar();
      }
    }
  } reset{self};
  // What is typed on the open entry pages of the databases saved now is part
  // of the save: once written, those pages hold nothing unsaved.
  // (A page on its way out, its route gone, is not one of them.)
  std::vector<QPointer<EntryDetailsScreen>> pages;
  if (QWidget* win = window()) {
    const std::vector<KdbxOpenedFile> saved = bloc->changedWritableFiles();
    for (auto* page : win->findChildren<EntryDetailsScreen*>()) {
      const Navigator* nav = Navigator::maybeOf(page);
      if (!nav || !nav->routeOf(page)) continue;
      const auto file = page->entry()->file();
      const bool isSaved = std::any_of(saved.begin(), saved.end(),
                                       [&](const KdbxOpenedFile& record) { return record.kdbxFile() == file; });
      if (!file || !isSaved) continue;
      // The form's contents must be in the entry before saveChangedFiles() writes the database.
      // The page is remembered through a QPointer, since the user can close it while the save
      // runs.
      page->commitForm();
      pages.emplace_back(page);
    }
  }
  QStringList names;
  // The language does not allow co_await inside a catch block, so the exception is kept here and
  // the failure dialog is awaited further down.
  std::exception_ptr failure;
  try {
    auto saving = bloc->saveChangedFiles();
    names = co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  // A page whose database was written is clean, also when a later database
  // of the loop failed (each page checks its own entry).
  for (const auto& page : pages) {
    if (page) page->databaseSaved();
  }
  if (failure) {
    // A save the file, its folder, its disk or its storage refuses ends the
    // loop and is told in words; a fault of the program reaches the global
    // handler.
    if (!ScreenTaskRunner::isExpectedFailure(failure)) std::rethrow_exception(failure);
    logger().warning(QStringLiteral("Error while saving database."), failure);
    if (!self) co_return;
    auto showing = DialogUtils::showFailureDialog(self, QStringLiteral("Error while saving"),
                                                  QStringLiteral("Unable to save file: ") +
                                                      ScreenTaskRunner::errorText(failure));
    co_await std::move(showing);
    co_return;
  }
  if (!self) co_return;
  DialogUtils::showSavedFiles(self, names);
}

QCoro::Task<void> PasswordListContent::lockFiles() {
  if (Analytics* analytics = analyticsOf(_scope)) analytics->events().trackActionPressed(QStringLiteral("lockFiles"));
  auto locking = UnsavedChanges::lockAll(this);
  co_await std::move(locking);
}

QCoro::Task<void> PasswordListContent::customizeFilter() {
  // The user may spend any amount of time in the group list, and this page can vanish meanwhile;
  // it is tested before the state is used again.
  QPointer<PasswordListContent> self(this);
  group_list::GroupListFlat::Args args;
  // The groups of the present filter are passed along, so the selection starts from what is being
  // shown.
  for (const auto& g : _state->filter()->groups()) args.initialSelection.push_back(g.group);
  args.mode = group_list::GroupListMode::multiSelectForFilter;
  auto waiting = Navigator::of(this).pushAndWait(group_list::GroupListFlat::route(args));
  const QVariant result = co_await std::move(waiting);
  if (!self) co_return;
  const auto groups = group_list::GroupListFlat::resultOf(result);
  // No result means that the choice was abandoned, and the filter stays. An empty selection is a
  // real answer and brings back the default filter.
  if (!groups) co_return;
  if (groups->empty()) {
    self->_state->setFilter(GroupFilter::defaultGroupFilter());
  } else {
    self->_state->createGroupFilter(*groups);
  }
}

QCoro::Task<void> PasswordListContent::manageGroups() {
  group_list::GroupListFlat::Args args;
  args.mode = group_list::GroupListMode::manage;
  auto waiting = Navigator::of(this).pushAndWait(group_list::GroupListFlat::route(args));
  co_await std::move(waiting);
}

// --- drawer ---------------------------------------------------------------------

group_list::PasswordListDrawer* PasswordListContent::drawer() const {
  // The panel is the drawer's parent, so the drawer is found among its children. Null while no
  // drawer is open.
  return _drawerPanel ? _drawerPanel->findChild<group_list::PasswordListDrawer*>() : nullptr;
}

void PasswordListContent::openDrawer() {
  // An earlier panel is put away first, so there is one drawer at most.
  closeDrawer();
  auto* panel = new Scrim(this);
  panel->setObjectName(QStringLiteral("drawerPanel"));
  // Closing waits for the next turn of the event loop, when the panel has finished handling the
  // press.
  panel->onPressed = [this]() { QTimer::singleShot(0, this, &PasswordListContent::closeDrawer); };
  group_list::GroupSet initial;
  for (const auto& g : _state->filter()->groups()) initial.push_back(g.group);
  auto* drawer = new group_list::PasswordListDrawer(_scope, initial, panel);
  drawer->setAutoFillBackground(true);
  // A selection takes effect at once, and the list changes behind the drawer while that stays
  // open.
  connect(drawer, &group_list::PasswordListDrawer::selectionChanged, this,
          [this](const group_list::GroupSet& groups) { _state->createGroupFilter(groups); });
  _drawerPanel = panel;
  // Recorded before focusInitial() moves the keyboard into the drawer; closeDrawer() gives it back
  // to this widget.
  _drawerReturnFocus = QApplication::focusWidget();
  // Escape and Alt+Left close the drawer (they reach the panel from inside).
  panel->installEventFilter(this);
  panel->setGeometry(rect());
  // The drawer is at most 304 wide and leaves 56 beside it to press on. A page 400 wide gives 304,
  // one 300 wide gives 244, and one narrower than 56 gives 0 instead of a negative width.
  drawer->setGeometry(0, 0, std::min(304, std::max(0, width() - 56)), height());
  panel->show();
  panel->raise();
  drawer->show();
  Navigator::focusInitial(drawer);
  // The back action (Alt+Left, the mouse's Back button) closes the drawer first.
  if (Navigator* nav = Navigator::maybeOf(this)) {
    QPointer<QWidget> open(panel);
    QPointer<PasswordListContent> self(this);
    // Both functions hold guarded pointers, since the navigator may ask after the panel or the
    // page has gone. The second one answers false if there was nothing to close.
    nav->addBackHandler(panel, Navigator::BackHandler{
                                   [open]() { return open && open->isVisible(); },
                                   [open, self]() {
                                     if (!open || !self || !open->isVisible()) return false;
                                     self->closeDrawer();
                                     return true;
                                   },
                               });
  }
}

void PasswordListContent::closeDrawer() {
  if (!_drawerPanel) return;
  QWidget* panel = _drawerPanel;
  // Cleared before the panel is hidden, so events sent by hiding find no open drawer in
  // eventFilter(), and a repeated call returns at once.
  _drawerPanel = nullptr;
  // Asked before hide(), which would itself move the focus away. If the user has already put the
  // keyboard elsewhere, it stays there.
  const bool focusInside = !QApplication::focusWidget() || panel->isAncestorOf(QApplication::focusWidget());
  panel->hide();
  panel->deleteLater();
  if (focusInside && _drawerReturnFocus && _drawerReturnFocus->isVisible()) {
    _drawerReturnFocus->setFocus(Qt::OtherFocusReason);
  }
}

// --- keys -----------------------------------------------------------------------

bool PasswordListContent::isFocusInForeignTextField() const {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return false;
  const bool textField = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                         qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus);
  if (!textField) return false;
  return focus != _searchBar->field();
}

void PasswordListContent::onShortcut(const KeyboardShortcut& event) {
  // A page that is covered or hidden may still be connected to the keyboard handler and must not
  // act on its keys.
  if (!isVisible()) return;
  switch (event.type) {
    case KeyboardShortcutType::copyPassword:
    case KeyboardShortcutType::copyUsername:
    case KeyboardShortcutType::copyUrl: copyFromList(event.type); return;
    default: break;
  }
  _state->handleShortcut(event, isFocusInForeignTextField());
}

void PasswordListContent::copyFromList(KeyboardShortcutType type) {
  // Only while the keyboard is on the list (its rows, its search field, its
  // bar): the user sees which row is meant. Elsewhere the key is the page's.
  QWidget* focus = Navigator::keyboardFocus(this);
  if (!focus || !isAncestorOf(focus)) return;
  if (focus == _searchBar->field()) {
    // Ctrl+C in the search field is the field's own (its selection, or
    // nothing); the other copy keys are the list's.
    if (type == KeyboardShortcutType::copyPassword) return;
  } else if (isFocusInForeignTextField()) {
    return;
  }
  // The selected entry goes first. If it is not among the rows, for instance because a search left
  // it out, the row with the list's highlight is taken; with neither, the view model is null and
  // nothing is copied.
  int row = _list->entryModel()->rowOf(_state->selectedEntry());
  if (row <= 0) row = _list->currentIndex().row();
  const auto vm = row > 0 ? _list->entryModel()->viewModel(row) : nullptr;
  if (!vm) return;
  switch (type) {
    case KeyboardShortcutType::copyPassword: fireAndForget(copyPassword(vm)); break;
    case KeyboardShortcutType::copyUsername: fireAndForget(copyUsername(vm)); break;
    default: fireAndForget(copyUrl(vm)); break;
  }
}

void PasswordListContent::ensureSelectedVisible() {
  const int row = _list->entryModel()->rowOf(_state->selectedEntry());
  // A selected entry that the filter or the search leaves out has no row, and the scroll position
  // stays.
  if (row <= 0) return;
  const QModelIndex index = _list->entryModel()->index(row, 0);
  _list->setCurrentIndex(index);
  _list->scrollTo(index);
}

// ---------------------------------------------------------------------------
// PasswordList

PasswordList::PasswordList(OnEntrySelected onSelected, QWidget* parent)
    : QWidget(parent), _onSelected(std::move(onSelected)) {
  setObjectName(QStringLiteral("passwordListPage"));
  // The widget may be made before it has a navigator around it. Then nothing is set up here, and
  // showEvent() tries again.
  if (Navigator* nav = Navigator::maybeOf(parent)) init(nav->scope());
}

PasswordList::PasswordList(const Scope& scope, OnEntrySelected onSelected, QWidget* parent)
    : QWidget(parent), _onSelected(std::move(onSelected)) {
  setObjectName(QStringLiteral("passwordListPage"));
  init(scope);
}

PasswordList::~PasswordList() = default;

void PasswordList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_scope) {
    if (Navigator* nav = Navigator::maybeOf(this)) init(nav->scope());
  }
}

void PasswordList::init(const Scope& scope) {
  // The constructors and showEvent() can both lead here, and the page must be built and subscribed
  // once.
  if (_scope) return;
  // Just the address is kept: the scope has to live as long as this page, which uses it again in
  // refresh() for each new content.
  _scope = &scope;
  _bloc = scope.get<KdbxBloc>().get();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _stack = new QStackedWidget(this);
  layout->addWidget(_stack);
  _emptyPage = new QWidget(_stack);
  _emptyPage->setObjectName(QStringLiteral("passwordListEmpty"));
  _emptyPage->setAutoFillBackground(true);
  setThemeColor(_emptyPage, ThemeColor::card, {QPalette::Window});
  auto* emptyLayout = new QVBoxLayout(_emptyPage);
  auto* open = new PrimaryButton(QString(), _emptyPage);
  open->setObjectName(QStringLiteral("openFile"));
  followLanguage(open, [this, open]() { open->setText(AppLocalizations::of(this).openFile()); });
  connect(open, &QPushButton::clicked, this, [this]() { SelectFileScreen::navigate(this); });
  emptyLayout->addStretch(1);
  emptyLayout->addWidget(open, 0, Qt::AlignCenter);
  emptyLayout->addStretch(1);
  _stack->addWidget(_emptyPage);
  // Subscribed after the stack and the empty page exist, because the listener leads to refresh(),
  // which switches between them.
  _filesSubscription = _bloc->openedFilesChanged().listen([this](const OpenedKdbxFiles&) { onFilesChanged(); });
  // With no value to report yet, the first refresh is made by hand, so the stack shows the right
  // page from the start.
  if (!_bloc->openedFilesChanged().hasValue()) onFilesChanged();
}

void PasswordList::setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry) {
  // Remembered even while no database is open; refresh() passes it on when it creates the content.
  _selected = std::move(entry);
  if (_content) _content->setSelectedEntry(_selected);
}

void PasswordList::onFilesChanged() {
  // The old subscriptions go first, so closed databases no longer cause refreshes and one that
  // stays open is not listened to twice.
  _dirtySubscriptions.clear();
  const auto files = _bloc->openedFilesKdbx();
  for (const auto& file : files) {
    _dirtySubscriptions.push_back(
        file->listenDirtyObjects([this](const kdbx::KdbxDirtySet&) { scheduleRefresh(); }));
  }
  refresh();
}

void PasswordList::scheduleRefresh() {
  // Gathers a burst of changes: ten edits in one turn of the event loop lead to a single refresh
  // in the next. The flag is lowered before refresh() runs, so changes made from then on schedule
  // another one.
  if (_refreshPending) return;
  _refreshPending = true;
  QTimer::singleShot(0, this, [this]() {
    _refreshPending = false;
    refresh();
  });
}

void PasswordList::refresh() {
  const auto files = _bloc->openedFilesKdbx();
  if (files.empty()) {
    // With the last database closed, the content goes together with its filter and search. It is
    // deleted later, as the call may come from one of its own events.
    if (_content) {
      _stack->removeWidget(_content);
      _content->deleteLater();
      _content = nullptr;
    }
    _stack->setCurrentWidget(_emptyPage);
    if (auto analytics = _scope->tryGet<Analytics>()) analytics->events().trackPasswordListEmpty();
    return;
  }
  // Existing content is reused and merely gets the new files, which keeps filter, search and
  // scroll position over a change in the databases.
  if (!_content) {
    _content = new PasswordListContent(*_scope, _onSelected, _stack);
    connect(_content, &PasswordListContent::entryCreated, this, &PasswordList::entryCreated);
    _stack->addWidget(_content);
    _content->setSelectedEntry(_selected);
  }
  _content->setFiles(files);
  _stack->setCurrentWidget(_content);
}

RoutePtr PasswordList::route() {
  return Route::page(QString::fromLatin1(kRouteName), [](const Scope& scope, QWidget* parent) -> QWidget* {
    // The callback is made before the page exists, so it receives a shared holder that is filled
    // afterwards. The QPointer inside turns null when the page is destroyed, and a late selection
    // is then ignored.
    auto holder = std::make_shared<QPointer<QWidget>>();
    auto* page = new PasswordList(
        scope,
        [holder](std::shared_ptr<kdbx::KdbxEntry> entry, EntrySelectionType type) {
          // On this route an entry opens as a page of its own, so moving the highlight without
          // opening must not push anything.
          if (!*holder || type != EntrySelectionType::activeOpen) return;
          Navigator::of(holder->data()).push(EntryDetailsScreen::route(std::move(entry)));
        },
        parent);
    *holder = page;
    return page;
  });
}

}  // namespace zentrel
