/*
 * Builds the start page for opening a database: action cards, cloud providers and recent files,
 * each leading to the credentials screen. The constructor resolves its services from the scope,
 * takes the known app data and builds the content once; later data replaces only the recent list.
 * The first show and later changes of data or language run dependenciesChanged, which starts the
 * quick unlock check and the Linux permission check. The open actions are coroutines that hold the
 * screen through a QPointer and test it after waiting, since the user may leave in the meantime.
 */
#include "app/ui/screens/select_file_screen/select_file_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QEvent>
#include <QFileInfo>
#include <QFuture>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTextOption>
#include <QPainterPath>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "app/bloc/app_data.h"
#include "app/bloc/deps.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/onboarding/onboarding.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/screens/select_file_screen/open_file_bottom_sheet.h"
#include "app/ui/screens/select_file_screen/select_url_dialog.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/bidi_text.h"
#include "app/utils/file_dialogs.h"
#include "app/utils/path_utils.h"
#include "app/ui/dialogs/platform_clients.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/text_direction.h"
#include "base/async.h"
#include "base/cancellation.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "plugins/document_picker/document_picker.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"
#include "plugins/secure_store/secure_store.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.select_file_screen");
  return l;
}

constexpr IconGlyph kHddGlyph{IconGlyph::Style::regular, 0xf0a0};
constexpr IconGlyph kRouteGlyph{IconGlyph::Style::solid, 0xf4d7};
constexpr IconGlyph kFileCodeGlyph{IconGlyph::Style::regular, 0xf1c9};
constexpr IconGlyph kFolderPlusGlyph{IconGlyph::Style::solid, 0xf65e};

// The primary colour with its HSL lightness lowered by 0.1 (not below 0).
QColor darken(const QColor& color) {
  // A lightness of 0.45 becomes 0.35, and 0.05 stops at 0. Hue, saturation and alpha are carried
  // over unchanged.
  QColor hsl = color.toHsl();
  const double l = std::max(0.0, hsl.hslSaturationF() >= 0 ? hsl.lightnessF() - 0.1 : 0.0);
  return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), l, hsl.alphaF()).toRgb();
}

// Lays its items out in rows that wrap, centred, with fixed gaps.
class WrapBox : public QWidget {
 public:
  WrapBox(int gap, QWidget* parent) : QWidget(parent), _gap(gap) {
    // Layouts read the height for a width from the size policy: without it
    // the box would claim the height of one card per row at any width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void add(QWidget* w) {
    // Makes the box the owner of the item, so cards may be created without a parent.
    w->setParent(this);
    _items.push_back(w);
    // setParent hides a widget, so it has to be shown again explicitly.
    w->show();
    relayout(width());
    // Tells the surrounding layout that the size hints have changed; relayout alone moves only the
    // items inside the box.
    updateGeometry();
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layoutFor(width, false); }
  // The size with all items in a single row: three cards of 120 with gaps of 16 ask for 392. The
  // first item adds no gap, because w is still 0.
  QSize sizeHint() const override {
    int w = 0;
    int h = 0;
    for (QWidget* item : _items) {
      w += item->sizeHint().width() + (w ? _gap : 0);
      h = std::max(h, item->sizeHint().height());
    }
    return {w, h};
  }
  // The widest card and the tallest: the height the width really needs
  // comes from heightForWidth.
  QSize minimumSizeHint() const override {
    int w = 0;
    int h = 0;
    for (QWidget* item : _items) {
      w = std::max(w, item->sizeHint().width());
      h = std::max(h, item->sizeHint().height());
    }
    return {w, h};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(width()); }
  // Switching between left to right and right to left changes no size and so brings no resize
  // event; the items must be mirrored here.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) relayout(width());
  }

 private:
  void relayout(int width) { layoutFor(width, true); }
  // Measuring and placing share this one pass, so the height reported for a width is the height
  // the items then take. With apply false nothing moves. At width 400 with a gap of 16, three
  // cards of 120 fill 392; a fourth would need 528 and opens a second row. The first row then
  // starts at x = 4 and the second at 140.
  int layoutFor(int width, bool apply) const {
    // Rows of items, each centred.
    std::vector<std::vector<QWidget*>> rows(1);
    int rowWidth = 0;
    for (QWidget* item : _items) {
      const int w = item->sizeHint().width();
      // The first item of a row is never wrapped, so an item wider than the box still gets a row
      // of its own and no empty row is left before it.
      if (!rows.back().empty() && rowWidth + _gap + w > width) {
        rows.emplace_back();
        rowWidth = 0;
      }
      rowWidth += (rows.back().empty() ? 0 : _gap) + w;
      rows.back().push_back(item);
    }
    int y = 0;
    for (const auto& row : rows) {
      if (row.empty()) continue;
      int total = 0;
      int height = 0;
      for (QWidget* item : row) {
        total += item->sizeHint().width() + (total ? _gap : 0);
        height = std::max(height, item->sizeHint().height());
      }
      // A row wider than the box starts at the edge instead of at a negative position.
      int x = std::max(0, (width - total) / 2);
      for (QWidget* item : row) {
        // Right to left, the first card stands at the right.
        const QRect place(x, y, item->sizeHint().width(), height);
        // visualRect mirrors within the given bounds. Only their width matters for that, so the
        // height is just a large number that contains the rows.
        if (apply) item->setGeometry(QStyle::visualRect(layoutDirection(), QRect(0, 0, width, 1 << 20), place));
        x += item->sizeHint().width() + _gap;
      }
      y += height + _gap;
    }
    // Drops the gap added after the last row; without items the height is 0 rather than negative.
    return std::max(0, y - _gap);
  }

  int _gap;
  std::vector<QWidget*> _items;
};

// A task that is finished at once, for a caller that must return a task but has nothing left to
// do.
QCoro::Task<void> nothing() { co_return; }

// Takes every item out of the layout; widgets (also those of nested layouts)
// are deleted later.
void clearLayout(QLayout* layout) {
  // takeAt passes ownership of the item to the caller, and the loop ends when the layout is empty.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden now, because the deletion waits for the event loop and the old widget would be seen
      // over its replacement until then. The delay also keeps a widget alive while one of its own
      // signal handlers is still running.
      w->hide();
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    // For a nested layout the item is the layout itself, emptied just before, so this deletes it
    // as well. For a widget it frees only the wrapper.
    delete item;
  }
}

}  // namespace

// --- SelectFileAction -----------------------------------------------------------------

SelectFileAction::SelectFileAction(IconGlyph glyph, const QString& label, std::optional<QColor> background,
                                   QWidget* parent)
    : QPushButton(parent), _glyph(glyph), _label(new QLabel(label, this)), _background(std::move(background)) {
  setCursor(Qt::PointingHandCursor);
  // A label may hold a line break for its look on the card; the accessible name reads as one line.
  setAccessibleName(QString(label).replace(u'\n', u' '));
  auto* column = new QVBoxLayout(this);
  // The top margin leaves room for the glyph, which paintEvent draws from y = 12 to 36, with 8
  // pixels to spare above the text.
  column->setContentsMargins(8, 44, 8, 12);
  _label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  _label->setWordWrap(true);
  _label->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = _label->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.9);
  _label->setFont(f);
  // Inside a button a label takes the button's text role: bind both.
  setThemeColor(_label, ThemeColor::onPrimary, {QPalette::WindowText, QPalette::ButtonText, QPalette::Text});
  column->addWidget(_label);
  setMinimumSize(120, 96);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::MinimumExpanding);
}

QString SelectFileAction::label() const { return _label->text(); }

// The accessible name is a separate copy of the text and must change with it.
void SelectFileAction::setLabel(const QString& label) {
  _label->setText(label);
  setAccessibleName(QString(label).replace(u'\n', u' '));
}

QSize SelectFileAction::sizeHint() const {
  // 104 is the card's width of 120 less the side margins of 8 each. A label 34 high needs 44 + 34
  // + 12 = 90 and gets the minimum of 96; one 51 high gives 107. These numbers must stay in step
  // with the margins and minimum size set in the constructor.
  const int h = 44 + _label->heightForWidth(104) + 12;
  return {120, std::max(96, h)};
}

// Paints the whole button without calling the base class, so the states for pressed, hovered and
// focused have to be drawn here.
void SelectFileAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor primary = palette().color(QPalette::Highlight);
  // A background of the card's own wins over both variants of the theme's primary colour.
  QColor bg = _background.value_or(_darkerPrimary ? darken(primary) : primary);
  // Pressed is tested first, since the mouse is usually over a pressed button too and the lighter
  // hover colour would otherwise win.
  if (isDown()) bg = bg.darker(115);
  else if (underMouse() || hasFocus()) bg = bg.lighter(108);
  QPainterPath path;
  // The extra pixel left free at the bottom takes the shade, which is the same shape moved down by
  // one. It is filled first, so the card covers all but its lower edge.
  path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -2), 8, 8);
  QColor shade = palette().color(QPalette::Shadow);
  shade.setAlpha(40);
  p.fillPath(path.translated(0, 1), shade);
  p.fillPath(path, bg);
  // On the dark page a darkened fill alone does not reach 3:1: the card
  // takes the theme's outline there.
  if (currentTheme().isDarkTheme()) {
    p.setPen(QPen(themeColor(ThemeColor::outline), 1));
    p.drawPath(path);
  }
  QColor glyphColor(Qt::white);
  glyphColor.setAlphaF(0.8);
  // Rendered at the screen's pixel ratio to stay sharp, then placed in logical pixels: on a card
  // 120 wide the glyph starts at x = 48.
  const QPixmap pm = IconFont::pixmap(_glyph, 24, glyphColor, devicePixelRatioF());
  p.drawPixmap(QPoint((width() - 24) / 2, 12), pm);
}

// --- OpenedFileTile -------------------------------------------------------------------

// A file's name and path as the characters they are made of (a name from a
// server, or a file made elsewhere, may hold marks that turn the reading
// direction or break the line), and of a long one no more than the row
// shows: taken once, not at every paint.
OpenedFileTile::OpenedFileTile(FileSourcePtr fileSource, std::optional<QColor> color, QWidget* parent)
    : QPushButton(parent),
      _fileSource(std::move(fileSource)),
      _color(std::move(color)),
      _name(bounded_text::name(_fileSource->displayName())),
      _path(bounded_text::path(_fileSource->displayPath())) {
  setObjectName(QStringLiteral("openedFileTile"));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // Accessible name and tool tip come from the prepared strings, not directly from the file
  // source, so they are bounded like the painted text.
  setAccessibleName(bounded_text::toolTip(_name));
  setToolTip(bounded_text::toolTip(_path));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize OpenedFileTile::sizeHint() const {
  // Two text lines plus 20 pixels of padding: a line spacing of 16 gives a height of 52. The
  // path's smaller font fits in a line of the same spacing.
  return {300, fontMetrics().lineSpacing() * 2 + 20};
}

void OpenedFileTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (isDown() || underMouse() || hasFocus()) p.fillRect(rect(), palette().color(QPalette::Midlight));
  const QColor iconColor = ThemeUtil::iconColor(currentTheme(), _color);
  const int iconSize = 24;
  const QPixmap pm =
      IconFont::pixmap(FileSourceIconUi::iconData(_fileSource->displayIcon()), iconSize, iconColor, devicePixelRatioF());
  // The icon leads: on the left, on the right in right-to-left languages.
  const QRect iconRect = QStyle::visualRect(layoutDirection(), rect(),
                                            QRect(8, (height() - iconSize) / 2, iconSize, iconSize));
  p.drawPixmap(iconRect.topLeft(), pm);
  // Text starts after margin, icon and gap at x = 40, so a tile 300 wide leaves 252 pixels for it.
  // The lower bound of 10 keeps the width positive in a very narrow tile.
  const int x = 8 + iconSize + 8;
  const int w = std::max(10, width() - x - 8);
  const QFontMetrics fm = fontMetrics();
  // Centres the two lines as one block: at a height of 52 and a spacing of 16 they start at y =
  // 10.
  const int top = (height() - fm.lineSpacing() * 2) / 2;
  // The side is already chosen from the layout direction; AlignAbsolute keeps Qt from swapping
  // left and right a second time.
  const Qt::Alignment leading =
      Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
  p.setPen(palette().color(QPalette::WindowText));
  drawOwnDirectionText(&p, QStyle::visualRect(layoutDirection(), rect(), QRect(x, top, w, fm.lineSpacing())), leading,
                       bounded_text::elided(fm, _name, Qt::ElideRight, w));
  QFont small = font();
  // Set after the name is drawn, as the name uses the tile's normal font.
  small.setPointSizeF(small.pointSizeF() * 0.85);
  p.setFont(small);
  p.setPen(themeColor(ThemeColor::caption));
  // A path reads left to right in every language.
  QTextOption pathOption(leading);
  pathOption.setTextDirection(Qt::LeftToRight);
  pathOption.setWrapMode(QTextOption::NoWrap);
  // Measured with the small font's metrics, because those of the normal font would cut the path
  // too early. Eliding in the middle keeps both its beginning and the file name at its end
  // visible.
  p.drawText(QStyle::visualRect(layoutDirection(), rect(), QRect(x, top + fm.lineSpacing(), w, fm.lineSpacing())),
             bounded_text::elided(QFontMetrics(small), _path, Qt::ElideMiddle, w), pathOption);
}

// --- SelectFileScreen -----------------------------------------------------------------

SelectFileScreen::SelectFileScreen(const Scope& scope, QWidget* parent)
    : QWidget(parent), _tasks(new ScreenTaskRunner(this)) {
  setObjectName(QStringLiteral("selectFileScreen"));
  // A service given directly in the scope has priority over the one in Deps. Both may be missing,
  // so later code tests the blocs before using them.
  auto deps = scope.tryGet<Deps>();
  _kdbxBloc = scope.tryGet<KdbxBloc>();
  if (!_kdbxBloc && deps) _kdbxBloc = deps->kdbxBloc();
  _appDataBloc = scope.tryGet<AppDataBloc>();
  if (!_appDataBloc && deps) _appDataBloc = deps->appDataBloc();
  _fileDialogs = scope.tryGet<FileDialogs>();
  // The native dialogs stand in when the scope has none, so openLocalFile can use the pointer
  // without a test.
  if (!_fileDialogs) _fileDialogs = std::make_shared<NativeFileDialogs>();
  _documentPicker = documentPickerFrom(scope);
  _scopedBookmarks = scopedBookmarksFrom(scope);

  // The screen's own registry of cloud providers.
  std::shared_ptr<Env> env = scope.tryGet<Env>();
  if (!env) env = Env::value();
  // Factories found in the scope replace the default set of providers; otherwise the bloc picks
  // its own. It must exist before buildContent, which creates a card for each of its providers and
  // resolves recent files through it.
  if (auto factories = scope.tryGet<CloudStorageProviderFactories>()) {
    _cloudStorageBloc = std::make_shared<CloudStorageBloc>(env, PathUtils::instance(), *factories);
  } else {
    _cloudStorageBloc = std::make_shared<CloudStorageBloc>(env, PathUtils::instance());
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* appBar = new AppBar(QString(), this);
  appBar->setObjectName(QStringLiteral("selectFileAppBar"));
  outer->addWidget(appBar);
  // The menu builder and the actions it returns may run after the screen has gone, so they hold
  // this guarded pointer instead of a plain one.
  QPointer<SelectFileScreen> self(this);
  AppBarMenu::createOverflowMenuButton(appBar, this, [self](QWidget* context) {
    std::vector<AppBarMenuEntry> entries;
    if (!self) return entries;
    const AppLocalizations& l = AppLocalizations::of(context);
    entries.push_back(AppBarMenuEntry::action(QStringLiteral("tour"), l.onboardingBackToOnboarding(),
                                              IconFont::icon(kRouteGlyph), [self]() {
                                                if (self) self->backToOnboarding();
                                              },
                                              l.onboardingBackToOnboardingSubtitle()));
    entries.push_back(AppBarMenuEntry::action(QStringLiteral("downloadFromUrl"), l.loadFromRemoteUrl(),
                                              IconFont::icon(kFileCodeGlyph), [self]() {
                                                if (self) self->openFromUrl();
                                              }));
    return entries;
  });

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content sits in the scroll area while the progress overlay wraps that area, so progress
  // covers the page and leaves the app bar free.
  _content = new QWidget(scroll);
  _content->setObjectName(QStringLiteral("selectFileBody"));
  scroll->setWidget(_content);
  _contentLayout = new QVBoxLayout(_content);
  _contentLayout->setContentsMargins(0, 0, 0, 16);
  _contentLayout->setSpacing(0);
  outer->addWidget(new ProgressOverlay(_tasks, scroll, this), 1);

  // Data that is already known is taken before the content is built, so the recent files are there
  // from the start: the stream's current value first, then the last one the store holds.
  _appDataStream = scope.tryStream<AppData>();
  if (_appDataStream && _appDataStream->hasValue()) _appData = _appDataStream->value();
  if (!_appData && _appDataBloc && _appDataBloc->store().lastKnown()) _appData = *_appDataBloc->store().lastKnown();
  buildContent();

  if (_appDataStream) {
    // A value equal to the one shown is dropped; otherwise a stream that repeats its current value
    // would rebuild the list and start the checks again for nothing.
    _appDataSubscription = _appDataStream->listen([this](const AppData& data) {
      if (_appData && *_appData == data) return;
      _appData = data;
      rebuildRecentFiles();
      dependenciesChanged();
    });
  } else if (_appDataBloc) {
    // The same handling for a screen whose scope has no stream but where a bloc is known; its
    // store then reports the changes.
    _appDataSubscription = _appDataBloc->store().changes().listen([this](const AppData& data) {
      if (_appData && *_appData == data) return;
      _appData = data;
      rebuildRecentFiles();
      dependenciesChanged();
    });
  }
  // The texts are set in place (each part of the content follows the
  // language itself), so the keyboard stays where it is.
  followLanguage(this, [this, appBar, first = true]() mutable {
    appBar->setTitle(AppLocalizations::of(this).selectKeepassFile());
    if (!first) dependenciesChanged();
    first = false;
  });
}

SelectFileScreen::~SelectFileScreen() { *_alive = false; }

RoutePtr SelectFileScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new SelectFileScreen(scope, parent); });
}

// Prefers the root navigator and falls back to the nearest one. The predicate accepts no route, so
// every earlier route is removed and this screen is left alone on the stack.
void SelectFileScreen::navigate(const QWidget* context) {
  Navigator* nav = Navigator::rootOf(context);
  if (!nav) nav = Navigator::maybeOf(context);
  if (nav) nav->pushAndRemoveUntil(route(), [](const Route&) { return false; });
}

void SelectFileScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The screen can be hidden and shown again, for example around a covering route; only the first
  // time counts as its start.
  if (_shownOnce) return;
  _shownOnce = true;
  dependenciesChanged();
}

void SelectFileScreen::dependenciesChanged() {
  // Changes that arrive before the first show are not lost, because showEvent makes the same call
  // later.
  if (!_shownOnce) return;
  // After the next frame has been drawn.
  QPointer<SelectFileScreen> self(this);
  // The timer lets the current call finish first. The check may put up progress and replace this
  // screen, which should not happen in the middle of a show event or a data update.
  QTimer::singleShot(0, this, [self]() {
    if (self) self->checkQuickUnlock();
  });
  // Unlike quick unlock, which makes one attempt per screen, this check is repeated on each call.
  linuxAppArmorCheck();
}

void SelectFileScreen::buildContent() {
  // Everything below the app bar, built from the current texts.
  clearLayout(_contentLayout);
  // Together with the stretch at the end this centres the content vertically while the page is
  // taller than it needs.
  _contentLayout->addStretch(1);

  // Built in any case and merely hidden, so the asynchronous check only has to switch its
  // visibility.
  _appArmorBox = new QWidget(_content);
  _appArmorBox->setObjectName(QStringLiteral("appArmorWarning"));
  {
    auto* column = new QVBoxLayout(_appArmorBox);
    column->setContentsMargins(16, 16, 16, 0);
    auto* text = new QLabel(QStringLiteral("Zentrel requires permission to communicate with Secret Service to store "
                                           "credentials for cloud storage.\nPlease run the following command:"),
                            _appArmorBox);
    text->setObjectName(QStringLiteral("appArmorMessage"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    QFont f = text->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    text->setFont(f);
    setThemeColor(text, ThemeColor::error);
    column->addWidget(text);
    auto* command = new LinkButton(QString::fromLatin1(kAppArmorCommand), _appArmorBox,
                                   IconFont::glyph(AppIcon::copy));
    command->setObjectName(QStringLiteral("appArmorCommand"));
    command->setFont(AppFonts::monospace());
    column->addWidget(command, 0, Qt::AlignHCenter);
    connect(command, &QPushButton::clicked, this, [this]() {
      if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromLatin1(kAppArmorCommand));
      SnackBar::hideCurrent(this);
      SnackBar::show(this, [](const AppLocalizations& l) { return l.copiedToClipboard(); });
      // Asks again after copying; linuxAppArmorCheck hides the box itself as soon as the refusal
      // is gone.
      linuxAppArmorCheck();
    });
  }
  // Takes over the last known state, as a box built later gets no word from a check that has
  // already ended.
  _appArmorBox->setVisible(_appArmorError);
  _contentLayout->addWidget(_appArmorBox);

  _contentLayout->addSpacing(16);
  auto* label = new QLabel(_content);
  followLanguage(label, [this, label]() { label->setText(AppLocalizations::of(this).selectKeepassFileLabel()); });
  label->setObjectName(QStringLiteral("selectKeepassFileLabel"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setContentsMargins(16, 0, 16, 0);
  _contentLayout->addWidget(label);
  _contentLayout->addSpacing(8);

  auto* cards = new WrapBox(16, _content);
  cards->setObjectName(QStringLiteral("selectFileActions"));
  // Created without a parent or text: the box adopts the card in add, and the first run of the
  // language handler sets the label.
  auto* local = new SelectFileAction(kHddGlyph, QString());
  followLanguage(local, [this, local]() { local->setLabel(AppLocalizations::of(this).openLocalFile()); });
  local->setObjectName(QStringLiteral("openLocalFile"));
  cards->add(local);
  connect(local, &QPushButton::clicked, this, [this]() { openLocalFile(); });
  for (const CloudStorageProviderPtr& provider : _cloudStorageBloc->providers()) {
    auto* card = new SelectFileAction(FileSourceIconUi::iconData(provider->displayIcon()), QString());
    // The name is copied into the handler, so a later change of language needs no access to the
    // provider.
    followLanguage(card, [this, card, name = provider->displayName()]() {
      card->setLabel(AppLocalizations::of(this).loadFrom(name));
    });
    card->setObjectName(QStringLiteral("loadFrom_") + provider->id());
    cards->add(card);
    // The connection keeps no provider alive; a click after the provider has gone does nothing.
    std::weak_ptr<CloudStorageProvider> weak = provider;
    connect(card, &QPushButton::clicked, this, [this, weak]() {
      if (auto p = weak.lock()) openCloudStorage(p);
    });
  }
  auto* create = new SelectFileAction(kFolderPlusGlyph, QString());
  // Sets this card apart from those that open an existing file by the darker variant of the
  // primary colour.
  create->setDarkerPrimary(true);
  followLanguage(create, [this, create]() { create->setLabel(AppLocalizations::of(this).createNewFile()); });
  create->setObjectName(QStringLiteral("createNewFile"));
  cards->add(create);
  connect(create, &QPushButton::clicked, this, [this]() { createNewFile(); });
  auto* cardsRow = new QHBoxLayout();
  cardsRow->setContentsMargins(16, 0, 16, 0);
  cardsRow->addWidget(cards, 1);
  _contentLayout->addLayout(cardsRow);

  _contentLayout->addSpacing(16);
  _recentBox = new QWidget(_content);
  _recentBox->setObjectName(QStringLiteral("recentFiles"));
  _recentBox->setMaximumWidth(400);
  _recentLayout = new QVBoxLayout(_recentBox);
  _recentLayout->setContentsMargins(0, 0, 0, 0);
  _recentLayout->setSpacing(0);
  auto* recentRow = new QHBoxLayout();
  recentRow->addStretch(1);
  // Stretches of 1, 4 and 1 give the list four sixths of the width: 400 of 600 pixels. On a wider
  // page its maximum width holds it at 400 and the rest goes equally to both sides.
  recentRow->addWidget(_recentBox, 4);
  recentRow->addStretch(1);
  _contentLayout->addLayout(recentRow);
  _contentLayout->addStretch(1);
  // Needs _recentLayout, and with it the first list is filled from the data the constructor found.
  rebuildRecentFiles();
}

// Replaces the whole list, caption included, rather than comparing old and new entries. Without a
// layout there is nothing to fill yet.
void SelectFileScreen::rebuildRecentFiles() {
  if (!_recentLayout) return;
  clearLayout(_recentLayout);
  auto* caption = new QLabel(_recentBox);
  followLanguage(caption, [this, caption]() { caption->setText(AppLocalizations::of(this).labelLastOpenFiles()); });
  caption->setObjectName(QStringLiteral("labelLastOpenFiles"));
  caption->setAlignment(Qt::AlignCenter);
  _recentLayout->addWidget(caption);
  const std::vector<OpenedFile> empty;
  // The reference binds to either side without copying the vector, which is why the empty one is a
  // named variable that lives as long as the reference.
  const std::vector<OpenedFile>& files = _appData ? _appData->previousFiles() : empty;
  int shown = 0;
  // Walks from the end and stops after five records: of seven stored ones it takes the seventh
  // down to the third.
  for (auto it = files.rbegin(); it != files.rend() && shown < 5; ++it) {
    const OpenedFile record = *it;
    FileSourcePtr source;
    // A record may fail to turn into a source. Catching that here costs the list only this entry,
    // where an exception let through would end the rebuild half done.
    try {
      source = record.toFileSource(*_cloudStorageBloc);
    } catch (const std::exception& e) {
      logger().warning(QStringLiteral("Skipping recent file that cannot be opened: ") + record.toString(), e);
    }
    // Counted before the test for a source, so the limit applies to records looked at, not to
    // tiles shown.
    ++shown;
    if (!source) continue;
    // The caption is the layout's first item. A count above one means a tile is already there, so
    // the line stands between tiles and not under the caption.
    if (_recentLayout->count() > 1) {
      auto* line = new QFrame(_recentBox);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Sunken);
      _recentLayout->addWidget(line);
    }
    auto* tile = new OpenedFileTile(source, record.color(), _recentBox);
    _recentLayout->addWidget(tile);
    // The handler keeps its own copy of the record, because the vector it came from can be
    // replaced before the click.
    connect(tile, &QPushButton::clicked, this, [this, record]() { loadAndGoToCredentials(record); });
  }
  // Goes by the stored records, so the notice is not shown when records exist but give no tile.
  if (files.empty()) {
    auto* none = new QLabel(_recentBox);
    followLanguage(none, [this, none]() { none->setText(AppLocalizations::of(this).noFilesHaveBeenOpenYet()); });
    none->setObjectName(QStringLiteral("noFilesHaveBeenOpenYet"));
    none->setAlignment(Qt::AlignCenter);
    _recentLayout->addWidget(none);
  }
}

std::vector<OpenedFileTile*> SelectFileScreen::recentTiles() const {
  std::vector<OpenedFileTile*> out;
  if (!_recentLayout) return out;
  for (int i = 0; i < _recentLayout->count(); ++i) {
    // The cast gives null for the caption, the separating lines and items without a widget, which
    // leaves the tiles in their displayed order.
    if (auto* tile = qobject_cast<OpenedFileTile*>(_recentLayout->itemAt(i)->widget())) out.push_back(tile);
  }
  return out;
}

void SelectFileScreen::pushCredentials(FileSourcePtr source) {
  if (Navigator* nav = Navigator::maybeOf(this)) nav->push(CredentialsScreen::route(std::move(source)));
}

// Loads the file before anything is pushed, so a file that cannot be read is reported on this page
// instead of on the credentials screen. The record is turned into a source again here, since the
// tile's source is not passed along.
void SelectFileScreen::loadAndGoToCredentials(const OpenedFile& record) {
  const FileSourcePtr source = record.toFileSource(*_cloudStorageBloc);
  QPointer<SelectFileScreen> self(this);
  QPointer<ScreenTaskRunner> tasks = _tasks;
  _tasks->start(AppLocalizations::of(this).loadingFile(), [self, source, tasks]() -> QCoro::Task<void> {
    // The failure is stored rather than handled in the catch block, so success and failure both
    // pass the line that removes the cancel action.
    std::exception_ptr failure;
    // "Cancel" aborts the load; the screen is as it was before.
    if (tasks) tasks->setCancelAction([source]() { source->cancelLoads(); });
    try {
      auto reading = source->contentPreCache();
      co_await reading;
    } catch (...) {
      failure = std::current_exception();
    }
    // Loading is over at this point; a cancel action left in place would still refer to it while
    // the credentials screen is open.
    if (tasks) tasks->setCancelAction(nullptr);
    // The user's own cancellation gets no dialog. It is thrown on unchanged, so the task runner
    // can recognise it.
    if (failure && isCancellation(failure)) {
      logger().fine(QStringLiteral("Loading cancelled: ") + source->displayName());
      std::rethrow_exception(failure);
    }
    // Logged even when the screen has gone; only the dialog needs the screen as its context.
    if (failure) {
      logger().fine(QStringLiteral("Error while trying to load file source ") + source->toString(), failure);
      if (self) {
        // Shown, not awaited: the task fails right away, and its own report
        // only logs while this dialog is open. A file that is gone or
        // refused, or a server's error status, is told in words; only an
        // internal fault gets the error dialog with its ways to report it.
        const QString title = QStringLiteral("Error while opening file.");
        const QString message = QStringLiteral("Unable to open ") + source->userText() + QStringLiteral(".\n") +
                                ScreenTaskRunner::errorText(failure);
        fireAndForget(ScreenTaskRunner::isExpectedFailure(failure)
                          ? DialogUtils::showFailureDialog(self, title, message)
                          : DialogUtils::showErrorDialog(self, title, message));
      }
      // Ends the task as failed, so the code below pushes credentials only for content that was
      // read.
      std::rethrow_exception(failure);
    }
    if (!self) co_return;
    Navigator* nav = Navigator::maybeOf(self);
    if (!nav) co_return;
    // Kept in a variable because it is needed twice: to push it, and to wait until it has been
    // popped. The task therefore lasts as long as the credentials screen and does not end with the
    // push.
    RoutePtr credentials = CredentialsScreen::route(source);
    nav->push(credentials);
    auto ended = credentials->popped();
    co_await ended;
  });
}

void SelectFileScreen::openLocalFile() {
  // The mobile flow first looks through the application's documents folder and has its own picker;
  // other platforms go straight to the file dialog.
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) {
    fireAndForget(openIosAndAndroidLocalFilePicker());
    return;
  }
  QPointer<SelectFileScreen> self(this);
  std::shared_ptr<FileDialogs> dialogs = _fileDialogs;
  std::shared_ptr<ScopedBookmarks> bookmarks = _scopedBookmarks;
  // The coroutine takes parameters and captures nothing. The lambda object is a temporary that
  // ends with this statement, so captures would dangle after the first wait, while parameters are
  // copied into the coroutine's frame.
  fireAndForget([](auto self, auto dialogs, auto bookmarks) -> QCoro::Task<void> {
    auto picking = dialogs->openFile(self, OpenFileRequest{});
    const std::optional<QString> path = co_await picking;
    // No path means the dialog was cancelled. The screen is tested too, because it may have been
    // destroyed while the dialog was open.
    if (!path || !self) co_return;
    std::optional<QString> bookmark;
    // On macOS a sandboxed application loses access to a chosen file when it quits; a bookmark,
    // stored with the source, can restore it later.
    if (ZentrelPlatform::isMacOS()) {
      auto bookmarking = bookmarks->bookmark(*path);
      bookmark = co_await bookmarking;
      if (!self) co_return;
    }
    self->pushCredentials(std::make_shared<FileSourceLocal>(*path, AppDataBloc::createUuid(), std::nullopt, bookmark));
  }(self, dialogs, bookmarks));
}

// Searches on a pool thread, because walking a large folder tree would block the window. The
// directory is copied into the job, which touches nothing of the screen.
QCoro::Task<bool> SelectFileScreen::containsKdbxFiles(QString directory) {
  QFuture<bool> listing = QtConcurrent::run([directory]() {
    // A missing folder, or a path that is not a folder, counts as having no such files.
    if (!QFileInfo(directory).isDir()) return false;
    // Files only, stopping at the first match.
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      if (it.next().endsWith(QLatin1String("kdbx"))) return true;
    }
    return false;
  });
  const bool found = co_await listing;
  co_return found;
}

// Chooses between two flows: with a database in the documents folder the user gets the sheet with
// both ways, otherwise the system's picker opens directly, as the sheet's first row would have
// nothing to offer.
QCoro::Task<void> SelectFileScreen::openIosAndAndroidLocalFilePicker() {
  QPointer<SelectFileScreen> self(this);
  auto locating = PathUtils::instance().getAppDocDirectory(false);
  const QString documents = co_await locating;
  auto searching = containsKdbxFiles(documents);
  const bool found = co_await searching;
  if (!self) co_return;
  if (found) {
    Navigator* nav = Navigator::maybeOf(self);
    if (!nav) co_return;
    // The sheet calls this when its second row is clicked. It goes through the guarded pointer,
    // and nothing() supplies a finished task if the screen has gone by then.
    auto showing = nav->pushAndWait(OpenFileBottomSheet::route([self]() -> QCoro::Task<void> {
      return self ? self->openDocumentPicker() : nothing();
    }));
    // Waits until the sheet's route ends, so the task covers the whole visit, including the
    // screens its rows push.
    co_await showing;
    co_return;
  }
  logger().fine(QStringLiteral("No kdbx files found, open DocumentPicker"));
  // Reached only with the screen alive, tested right after the search, so the member call is valid
  // here.
  auto picking = openDocumentPicker();
  co_await picking;
}

QCoro::Task<void> SelectFileScreen::openDocumentPicker() {
  QPointer<SelectFileScreen> self(this);
  // Held by the coroutine itself, so the picker outlives the screen if that is closed while the
  // picker is open.
  std::shared_ptr<DocumentPicker> picker = _documentPicker;
  // The picker calls the reader with a description of the document and the path of a copy. The
  // reader's result is true after the credentials screen was opened and has ended, and false when
  // the file could not be read or there was no place to show it.
  std::function<QCoro::Task<bool>(FileInfo, QString)> reader = [self](FileInfo info,
                                                                     QString copy) -> QCoro::Task<bool> {
    // Read off the window's thread, bounded like every call into the file
    // system of an open: a copy that cannot be read, or whose disk does not
    // answer, is told in words and the screen stays as it was.
    auto job = [copy]() { return FileSourceLocal::readWholeFile(copy); };
    QByteArray bytes;
    // As in loadAndGoToCredentials, the failure is carried out of the catch block and sorted
    // afterwards.
    std::exception_ptr failure;
    try {
      QCoro::Task<QByteArray> reading =
          FileSourceLocal::onDisk(copy, 0, FileSystemException::Stopped::reading, std::move(job));
      bytes = co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Only expected failures are explained here. A cancellation or an internal fault goes on
      // through the picker to whoever awaits it.
      if (isCancellation(failure) || !ScreenTaskRunner::isExpectedFailure(failure)) std::rethrow_exception(failure);
      logger().fine(QStringLiteral("Unable to read the picked file ") + copy, failure);
      if (self) {
        // Not opened: this source exists only to word the message, built with the document's
        // description so that userText has more to go on than the path of the copy.
        const FileSourceLocal picked(copy, QString(), std::nullopt, std::nullopt, info.toJsonString());
        const QString message = QStringLiteral("Unable to open ") + picked.userText() + QStringLiteral(".\n") +
                                ScreenTaskRunner::errorText(failure);
        fireAndForget(DialogUtils::showFailureDialog(self, QStringLiteral("Error while opening file."), message));
      }
      co_return false;
    }
    Navigator* nav = self ? Navigator::maybeOf(self) : nullptr;
    if (!nav) co_return false;
    // The bytes just read travel with the source as its content, together with the picker's
    // description of the document.
    auto source = std::make_shared<FileSourceLocal>(copy, AppDataBloc::createUuid(), std::nullopt, std::nullopt,
                                                    info.toJsonString(),
                                                    FileContent(bytes, FileMetadata{}, FileContentSource::origin));
    // The picker removes its copy only after this screen has ended.
    RoutePtr credentials = CredentialsScreen::route(source);
    nav->push(credentials);
    auto ended = credentials->popped();
    co_await ended;
    co_return true;
  };
  // The reader and the picker are locals of this coroutine, and awaiting here keeps both alive
  // until the picker has finished with them.
  auto opening = picker->openFile<bool>(reader);
  co_await opening;
}

void SelectFileScreen::openFromUrl() {
  QPointer<SelectFileScreen> self(this);
  // Passes the pointer as a parameter for the same reason as in openLocalFile: a capture would not
  // survive the first wait.
  fireAndForget([](auto self) -> QCoro::Task<void> {
    Navigator* nav = Navigator::maybeOf(self);
    if (!nav) co_return;
    auto asking = nav->pushAndWait(SelectUrlDialog::route());
    const QVariant result = co_await asking;
    const FileSourcePtr source = SelectUrlDialog::resultSource(result);
    // A dialog closed without a valid address yields no source, and the page stays as it was.
    if (!source || !self) co_return;
    self->pushCredentials(source);
  }(self));
}

void SelectFileScreen::openCloudStorage(std::shared_ptr<CloudStorageProvider> provider) {
  QPointer<SelectFileScreen> self(this);
  fireAndForget([](auto self, auto provider) -> QCoro::Task<void> {
    Navigator* nav = Navigator::maybeOf(self);
    if (!nav) co_return;
    // The selector is opened with an open configuration, so its answer is expected as a load
    // result. Anything else, such as the invalid variant of a dismissed selector, ends the flow at
    // the type test below.
    auto selecting =
        nav->pushAndWait(CloudStorageSelector::route(provider, QVariant::fromValue(CloudStorageOpenConfig{})));
    const QVariant result = co_await selecting;
    // The selector answers the file source of the chosen cloud file.
    if (!self || result.metaType() != QMetaType::fromType<CloudStorageSelectorLoadResult>()) co_return;
    const FileSourcePtr source = result.value<CloudStorageSelectorLoadResult>().fileSource;
    // Even an answer of the right type may hold no source, so it is tested before the push.
    if (source) self->pushCredentials(source);
  }(self, provider));
}

void SelectFileScreen::createNewFile() {
  if (Navigator* nav = Navigator::maybeOf(this)) nav->push(CreateFile::route());
}

void SelectFileScreen::backToOnboarding() {
  if (Navigator* nav = Navigator::maybeOf(this)) {
    // The predicate matches no route, so onboarding starts with an empty stack and there is no way
    // back to this page.
    nav->pushAndRemoveUntil(OnboardingScreen::route(), [](const Route&) { return false; });
  }
}

// Runs as a screen task, so progress and a cancel button are available while files are reopened.
// The bloc is copied into the task and stays valid if the screen is destroyed during the wait.
void SelectFileScreen::checkQuickUnlock() {
  QPointer<SelectFileScreen> self(this);
  std::shared_ptr<KdbxBloc> bloc = _kdbxBloc;
  _tasks->start(AppLocalizations::of(this).quickUnlockingFiles(), [self, bloc]() -> QCoro::Task<void> {
    if (!self) co_return;
    // Each change of data or language comes through here again; the flag limits the screen to one
    // attempt.
    if (self->_quickUnlockAttempted) {
      logger().fine(QStringLiteral("_checkQuickUnlock already did quick unlock. skipping."));
      co_return;
    }
    // Set before the first wait, so a second check that starts while files are being reopened
    // already sees it.
    self->_quickUnlockAttempted = true;
    QPointer<ScreenTaskRunner> tasks = self->_tasks;
    tasks->setProgressLabel(QStringLiteral("Quick unlocking files ..."));
    if (!bloc) co_return;
    // Files that are open already make the attempt needless. It still counts as made, since the
    // flag is set above.
    if (!bloc->openedFiles().isEmpty()) {
      logger().fine(QStringLiteral("We already have files open. Not attempting quick unlock."));
      co_return;
    }
    // Shared between the cancel button and the reopening, so whichever of them ends last still has
    // a valid object.
    auto cancellation = std::make_shared<Cancellation>();
    if (tasks) tasks->setCancelAction([cancellation]() { cancellation->cancel(); });
    auto reopening = bloc->reopenQuickUnlock(
        [tasks](const QString& label) {
          if (tasks) tasks->setProgressLabel(label);
        },
        cancellation);
    const int opened = co_await reopening;
    // Asked separately from the count, because a file opened by quick unlock may have been closed
    // again by the time this runs.
    const bool anyOpen = !bloc->openedFilesKdbx().empty();
    logger().info(QStringLiteral("opened ") + QString::number(opened) + QStringLiteral(" files with quick unlock. ") +
                  (bloc->openedFiles().isEmpty() ? QStringLiteral("false") : QStringLiteral("true")));
    // Moves on only when this attempt opened something that is still open and the screen still
    // exists; otherwise the user goes on choosing a file here.
    if (opened > 0 && anyOpen && self) {
      Navigator* nav = Navigator::maybeOf(self);
      // Replaces the screen's own route rather than the current one, so a route that was pushed on
      // top in the meantime is not the one exchanged.
      Route* own = nav ? nav->routeOf(self) : nullptr;
      if (own) nav->replace(own, MainAppScaffold::route());
    }
  });
}

void SelectFileScreen::linuxAppArmorCheck() {
  // AppArmor exists only on Linux, so elsewhere the secure store is not asked at all.
  if (!ZentrelPlatform::isLinux()) return;
  QPointer<SelectFileScreen> self(this);
  fireAndForget([](auto self) -> QCoro::Task<void> {
    // Stays false when the store cannot be reached, so that case also clears a warning shown
    // earlier.
    bool denied = false;
    try {
      auto checking = SecureStore::instance().linuxCheckAppArmorError();
      denied = co_await checking;
    } catch (const SecureStoreUnavailableException& e) {
      // Not a sandbox refusal: there is no store to be refused by.
      logger().warning(QStringLiteral("The credential store cannot be reached; nothing is stored in it."), e);
    }
    // An unchanged answer needs no update. The member is stored along with the box's visibility
    // because buildContent reads it when it creates the box.
    if (!self || denied == self->_appArmorError) co_return;
    self->_appArmorError = denied;
    if (self->_appArmorBox) self->_appArmorBox->setVisible(denied);
  }(self));
}

}  // namespace zentrel
