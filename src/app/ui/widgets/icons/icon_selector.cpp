/*
 * Lets the user pick an icon for a group or an entry. The form field opens the dialog as a
 * navigator route and waits for it; the dialog wraps the grid, which holds the current selection.
 * On confirmation the dialog copies that selection out and the waiting coroutine hands it back to
 * the field, which shows it and then reports it. The grid is rebuilt from the file's custom icons
 * and the standard ones whenever its contents or geometry change, while a mere change of selection
 * only restyles the tiles. A newly added custom icon goes into the file at once, not when the
 * dialog is confirmed.
 */
#include "app/ui/widgets/icons/icon_selector.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/storage/file_source_local.h"
#include "app/ui/widgets/screen_task.h"
#include "app/theme.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icons/centered_icon.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/file_dialogs.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {
namespace {

const Logger& logger() {
  static const Logger l(QStringLiteral("zentrel.icon_selector"));
  return l;
}

// Data that cannot be decoded gives a null pixmap, which callers test for to show the fallback
// glyph. The longer side becomes `size`: a 100 by 50 image at 48 turns into 48 by 24.
QPixmap imagePixmap(const QByteArray& data, int size) {
  QImage image;
  if (!image.loadFromData(data)) return {};
  return QPixmap::fromImage(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// A custom icon's tile: its image is read and scaled when the tile is first
// painted (a database of a hundred thousand icons opens the grid at once).
class CustomIconTile : public QToolButton {
 public:
  CustomIconTile(QByteArray data, int size, QWidget* parent)
      : QToolButton(parent), _data(std::move(data)), _size(size) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!_read) {
      // Set first, because setIcon asks for another paint, and that one must not decode again.
      _read = true;
      const QPixmap pm = imagePixmap(_data, _size);
      setIcon(pm.isNull() ? IconFont::icon(PredefinedIcons::fallback()) : QIcon(pm));
      // The bytes are not needed once the pixmap exists, so the tile lets go of them.
      _data = QByteArray();
    }
    QToolButton::paintEvent(event);
  }

 private:
  QByteArray _data;
  int _size;
  bool _read = false;
};

QSize screenSizeOf(const QWidget* widget) {
  // The application's window is the "screen" the grid is sized from: the
  // first shown window up the parents (a dialog being built is not shown
  // yet; the window it opens over is).
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->isWindow() && w->isVisible() && !w->size().isEmpty()) return w->size();
  }
  // A null widget skips the loop above and ends up here with the primary screen; the fixed size
  // serves when there is no screen at all.
  QScreen* screen = widget && widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->size() : QSize(1000, 700);
}

}  // namespace

// --- IconSelector ----------------------------------------------------------------

namespace {
// The focus ring is drawn this far around a tile.
constexpr int kRingRoom = 4;
}  // namespace

// A 1000 by 700 window gives 800 by 560 and 800 / 80 = 10 columns. Below 80 pixels of width the
// division gives 0, so one column is the minimum.
IconSelector::Geometry IconSelector::geometryFor(QSize screenSize) {
  const int width = static_cast<int>(screenSize.width() * 0.8);
  const int height = static_cast<int>(screenSize.height() * 0.8);
  return {width, height, std::max(1, width / kTileExtent)};
}

IconSelector::IconSelector(SelectedIcon initialSelection, std::shared_ptr<kdbx::KdbxFile> file, QWidget* parent)
    : QWidget(parent), _selection(std::move(initialSelection)), _file(std::move(file)) {
  setObjectName(QStringLiteral("iconSelector"));
  IconFont::loadFonts();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  _grid = new QWidget(scroll);
  _gridLayout = new QGridLayout(_grid);
  // Room for the keyboard's focus ring around every tile: it never lies on a
  // neighbour (the selected one's light fill would hide it).
  _gridLayout->setSpacing(kRingRoom);
  _gridLayout->setContentsMargins(kRingRoom, kRingRoom, kRingRoom, kRingRoom);
  scroll->setWidget(_grid);
  layout->addWidget(scroll);
  // Measured from the parent, as this widget is still being built and is not shown.
  _geometry = geometryFor(screenSizeOf(parent));
  rebuild();
}

QSize IconSelector::sizeHint() const {
  // The tiles' columns with the focus ring's room between and around them,
  // beside the vertical scroll bar.
  const int rings = (std::max(1, _geometry.columns) + 1) * kRingRoom;
  // For 10 columns the rings add 11 * 4 = 44, which is just what placeTiles takes off again, so
  // the hinted width holds the 10 columns. Past the cap of 1200 fewer fit: a 1600 pixel window has
  // 16 columns by geometry, but 15 are placed.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  return {std::min(_geometry.width, 1200) + rings + bar, std::min(_geometry.height, 900)};
}

QSize IconSelector::minimumSizeHint() const { return {3 * kTileExtent, 2 * kTileExtent}; }

// Replaces the tiles, so pointers taken earlier from tiles(), addTile() or moreTile() must not be
// used afterwards.
void IconSelector::setScreenSize(QSize screenSize) {
  _geometry = geometryFor(screenSize);
  rebuild();
}

QToolButton* IconSelector::makeTile(const QString& name) {
  auto* tile = new QToolButton(_grid);
  tile->setObjectName(name);
  tile->setAutoRaise(true);
  tile->setCheckable(true);
  tile->setFocusPolicy(Qt::StrongFocus);
  return tile;
}

// Makes the tiles anew from _file, _selection, _customShown and _geometry, which must be up to
// date before the call. The old tiles go through deleteLater because a rebuild can start from the
// click of one of them, the more tile, whose signal is still being delivered.
void IconSelector::rebuild() {
  for (auto* tile : _tiles) tile->deleteLater();
  _tiles.clear();
  _tileIcons.clear();
  if (_moreTile) _moreTile->deleteLater();
  _moreTile = nullptr;
  // Normally 80. A geometry narrower than one tile shrinks it, so a width of 60 gives 60, but
  // never below 40.
  const int tileSize = std::max(40, std::min(kTileExtent, _geometry.width / std::max(1, _geometry.columns)));
  // sizeHint depends on the geometry, so the surrounding layout has to ask for it again.
  updateGeometry();

  auto* add = makeTile(QStringLiteral("iconTileAdd"));
  add->setCheckable(false);
  add->setToolTip(QStringLiteral("Add custom icon"));
  add->setIcon(IconFont::icon(PredefinedIcons::addIcon(), palette().color(QPalette::Highlight)));
  connect(add, &QToolButton::clicked, this, [this]() { fireAndForget(addCustomIcon()); });
  // The add tile has no entry in _tileIcons. That is why the icon of tile t is found at t - 1
  // throughout.
  _tiles.push_back(add);

  if (_file) {
    const auto& customs = _file->meta()->customIcons();
    // Clamped to 0 before the cast, since a negative count would become a huge unsigned one.
    const std::size_t shown = std::min(customs.size(), static_cast<std::size_t>(std::max(0, _customShown)));
    // The selected icon shows also where it lies beyond them.
    std::optional<std::size_t> selected;
    if (const auto* c = std::get_if<SelectedIconCustom>(&_selection)) {
      // The search starts after the shown icons, because a selected one among those gets its tile
      // anyway.
      for (std::size_t n = shown; n < customs.size(); ++n) {
        if (customs[n].uuid == c->custom.uuid) {
          selected = n;
          break;
        }
      }
    }
    const auto addCustom = [&](std::size_t n) {
      const kdbx::KdbxCustomIcon& custom = customs[n];
      // An 80 pixel tile keeps a 64 pixel image, which the button then draws at its icon size of
      // 40.
      auto* tile = new CustomIconTile(custom.data, tileSize - 16, _grid);
      tile->setObjectName(QStringLiteral("iconTileCustom%1").arg(n));
      tile->setAutoRaise(true);
      tile->setCheckable(true);
      tile->setFocusPolicy(Qt::StrongFocus);
      _tileIcons.push_back(SelectedIconCustom{custom});
      // The handler keeps an index, not a reference: _tileIcons still grows while tiles are being
      // added, and growing can move its elements.
      const std::size_t index = _tileIcons.size() - 1;
      connect(tile, &QToolButton::clicked, this, [this, index]() {
        logger().fine(QStringLiteral("Selected custom icon."));
        select(_tileIcons[index]);
      });
      _tiles.push_back(tile);
    };
    for (std::size_t n = 0; n < shown; ++n) addCustom(n);
    if (selected) addCustom(*selected);
    // With 450 icons, 200 shown and the selected one at place 300, this is 450 - 200 - 1 = 249. It
    // cannot go below zero, as `selected` is set only when an icon lies beyond the shown ones.
    const std::size_t hidden = customs.size() - shown - (selected ? 1 : 0);
    if (hidden > 0) {
      _moreTile = makeTile(QStringLiteral("iconTileMore"));
      _moreTile->setCheckable(false);
      _moreTile->setToolButtonStyle(Qt::ToolButtonTextOnly);
      _moreTile->setText(QStringLiteral("More\n(%1)").arg(QLocale().toString(static_cast<qulonglong>(hidden))));
      _moreTile->setToolTip(QStringLiteral("Show more custom icons"));
      connect(_moreTile, &QToolButton::clicked, this, &IconSelector::showMoreCustomIcons);
    }
  }
  // In that example it is 1 + 200 + 1 = 202; without a file it is 1, the add tile alone.
  _customEnd = _tiles.size();
  for (int n = 0; n < PredefinedIcons::kCount; ++n) {
    const auto icon = static_cast<kdbx::KdbxIcon>(n);
    auto* tile = makeTile(QStringLiteral("iconTilePredefined%1").arg(n));
    tile->setToolTip(kdbx::KdbxIcons::name(icon));
    _tileIcons.push_back(SelectedIconPredefined{icon});
    const std::size_t index = _tileIcons.size() - 1;
    connect(tile, &QToolButton::clicked, this, [this, index, icon]() {
      logger().fine(QStringLiteral("Selected icon ") + kdbx::KdbxIcons::toString(icon));
      select(_tileIcons[index]);
    });
    _tiles.push_back(tile);
  }
  for (QToolButton* tile : _tiles) {
    tile->setFixedSize(tileSize, tileSize);
    tile->setIconSize(QSize(tileSize / 2, tileSize / 2));
  }
  // The more tile is not in _tiles, so the loop above does not reach it.
  if (_moreTile) _moreTile->setFixedSize(tileSize, tileSize);
  // No layout has 0 columns, so this makes placeTiles lay out the new tiles even when the column
  // count stays the same.
  _placedColumns = 0;
  placeTiles();
  updateTiles();
}

void IconSelector::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeTiles();
}

void IconSelector::placeTiles() {
  if (_tiles.empty()) return;
  int columns = std::max(1, _geometry.columns);
  // Before the grid is shown its width means nothing yet, so the geometry's columns stand; the
  // resize event corrects them later.
  if (isVisible()) {
    // The room beside the vertical scroll bar.
    const int room = width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 2 * kRingRoom;
    // Adding one gap to the room makes up for the last tile having none after it. With 836 pixels
    // of room and 80 pixel tiles it is 840 / 84 = 10 columns.
    columns = std::clamp((room + kRingRoom) / std::max(1, _tiles.front()->width() + kRingRoom), 1, columns);
  }
  // Resizing that leaves the column count alone must not take the layout apart each time.
  if (columns == _placedColumns) return;
  _placedColumns = columns;
  // The tiles in order, the more tile after the custom icons.
  std::vector<QToolButton*> placed(_tiles.begin(), _tiles.begin() + static_cast<std::ptrdiff_t>(_customEnd));
  if (_moreTile) placed.push_back(_moreTile);
  placed.insert(placed.end(), _tiles.begin() + static_cast<std::ptrdiff_t>(_customEnd), _tiles.end());
  for (QToolButton* tile : placed) _gridLayout->removeWidget(tile);
  for (std::size_t t = 0; t < placed.size(); ++t) {
    // Filled row by row: with 10 columns, place 12 is row 1, column 2.
    _gridLayout->addWidget(placed[t], static_cast<int>(t) / columns, static_cast<int>(t) % columns);
    // Shown now (the layout would show it later), so that it can take the
    // keyboard at once.
    if (_grid->isVisible()) placed[t]->show();
  }
}

void IconSelector::showMoreCustomIcons() {
  const std::size_t count = _file ? _file->meta()->customIcons().size() : 0;
  // The first icon that comes follows the add tile and the icons shown so far.
  const std::size_t first = 1 + std::min(count, static_cast<std::size_t>(std::max(0, _customShown)));
  // `first` is taken before this line, while _customShown still tells the old count. From 200
  // shown it is 201, the tile that holds custom icon 200 after the rebuild, even if an extra
  // selected tile stood there before.
  _customShown += kCustomIconsPage;
  rebuild();
  // The keyboard goes on with it.
  if (first < _customEnd) _tiles[first]->setFocus(Qt::TabFocusReason);
}

void IconSelector::updateTiles() {
  const QColor primary = palette().color(QPalette::Highlight);
  // The selected tile's fill is light in both themes: its glyph is the
  // light theme's text colour, opaque, so that it keeps 3:1 on the fill
  // also where the pressed button's fill is a shade darker.
  const QColor onSelected = themeColor(zentrelLightTheme(), ThemeColor::onCard);
  for (std::size_t t = 1; t < _tiles.size(); ++t) {
    const SelectedIcon& icon = _tileIcons[t - 1];
    const bool selected = icon == _selection;
    QToolButton* tile = _tiles[t];
    // A click on a checkable button toggles it, so clicking the selected tile again would uncheck
    // it; this puts the mark back.
    tile->setChecked(selected);
    // Only standard icons are recoloured. A custom tile sets its own image when it is painted.
    if (const auto* p = std::get_if<SelectedIconPredefined>(&icon)) {
      tile->setIcon(IconFont::icon(PredefinedIcons::iconFor(p->icon), selected ? onSelected : primary));
    }
    QPalette pal = tile->palette();
    // The tile keeps its palette between calls, so the plain button colour must be restored when
    // it loses the selection.
    pal.setColor(QPalette::Button, selected ? primary.lighter(170) : palette().color(QPalette::Button));
    tile->setPalette(pal);
    tile->setAutoFillBackground(selected);
  }
}

QToolButton* IconSelector::predefinedTile(kdbx::KdbxIcon icon) const {
  for (std::size_t t = 1; t < _tiles.size(); ++t) {
    if (_tileIcons[t - 1] == SelectedIcon(SelectedIconPredefined{icon})) return _tiles[t];
  }
  return nullptr;
}

// Emits selectionChanged even if the icon was selected already. An icon without a tile in the grid
// is still taken as the selection, but no tile is marked.
void IconSelector::select(const SelectedIcon& icon) {
  _selection = icon;
  updateTiles();
  emit selectionChanged();
}

QCoro::Task<void> IconSelector::addCustomIcon() {
  // One addition at a time: a second call while a file is being picked returns at once and does
  // not emit addFinished.
  if (_adding) co_return;
  _adding = true;
  QPointer<IconSelector> self(this);
  // Runs on each way out after this point, early returns and exceptions included, so the add tile
  // works again. The flag is cleared before the signal, so that a listener can start the next
  // addition.
  struct Done {
    QPointer<IconSelector> s;
    ~Done() {
      if (s) {
        s->_adding = false;
        emit s->addFinished();
      }
    }
  } done{self};

  auto dialogs = Navigator::of(this).scope().get<FileDialogs>();
  OpenFileRequest request;
  request.typeGroupLabel = QStringLiteral("images");
  request.extensions = {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("jpeg"), QStringLiteral("gif")};
  auto picking = dialogs->openFile(this, request);
  const std::optional<QString> path = co_await std::move(picking);
  // The selector can be destroyed while the file dialog is open, so its pointer is checked before
  // any member is used.
  if (!self || !path) co_return;
  auto reading = readChosenFile(QPointer<QWidget>(self.data()), *path, QStringLiteral("adding the icon"));
  const std::optional<QByteArray> read = co_await std::move(reading);
  if (!read) co_return;
  const QByteArray& bytes = *read;
  const QString name = QFileInfo(*path).fileName();
  const auto& l10n = AppLocalizations::of(this);
  // Other programs expect PNG data in the database: the name and the content
  // must both say PNG.
  QImage probe;
  // The file dialog also offers jpg, jpeg and gif. Such a choice ends here with the alert and
  // leaves the database's icons as they were.
  if (!name.toLower().endsWith(QStringLiteral(".png")) || !probe.loadFromData(bytes, "PNG")) {
    auto alert = DialogUtils::showSimpleAlertDialog(this, std::nullopt, l10n.notPngError(),
                                                    QStringLiteral("customIconPngError"));
    co_await std::move(alert);
    co_return;
  }
  if (bytes.size() > kSizeWarningBytes) {
    auto confirming = DialogUtils::showConfirmDialog(
        this, ConfirmDialogParams{std::nullopt, l10n.iconPngSizeWarning(), QStringLiteral("Ok"), QStringLiteral("Cancel"), {}});
    const bool confirmed = co_await std::move(confirming);
    if (!self || !confirmed) co_return;
  }
  kdbx::KdbxCustomIcon icon{kdbx::KdbxUuid::random(), bytes, std::nullopt, std::nullopt};
  _file->meta()->addCustomIcon(icon);
  // Set before the rebuild, which gives the selected icon a tile even when it lies beyond the
  // shown ones. The rebuild also marks it, so select() is not needed.
  _selection = SelectedIconCustom{icon};
  rebuild();
  emit selectionChanged();
}

// --- IconSelectorDialog ------------------------------------------------------

IconSelectorDialog::IconSelectorDialog(SelectedIcon initialSelection, std::shared_ptr<kdbx::KdbxFile> file,
                                       QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("iconSelectorDialog"));
  auto* layout = new QVBoxLayout(this);
  _selector = new IconSelector(std::move(initialSelection), std::move(file), this);
  layout->addWidget(_selector, 1);
  auto* buttons = new QDialogButtonBox(this);
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("iconSelectorCancel"));
  auto* select = buttons->addButton(QStringLiteral("Select icon"), QDialogButtonBox::AcceptRole);
  select->setObjectName(QStringLiteral("iconSelectorSelect"));
  select->setDefault(true);
  // Both buttons go through finish(), so that the route is popped rather than just the dialog
  // closed.
  connect(cancel, &QPushButton::clicked, this, [this]() { finish(false); });
  connect(select, &QPushButton::clicked, this, [this]() { finish(true); });
  layout->addWidget(buttons);
}

// The result is stored and announced before the route is popped, because show() copies it from the
// dialog in the handler of `chosen`. A cancel passes an invalid QVariant. Without a navigator, or
// when it does not pop the route, the dialog closes as a plain QDialog.
void IconSelectorDialog::finish(bool select) {
  if (select) {
    _result = _selector->selection();
    emit chosen();
  }
  const QVariant value = select ? QVariant(true) : QVariant();
  if (Navigator* nav = Navigator::maybeOf(this)) {
    if (nav->popRouteOf(this, value)) return;
  }
  select ? accept() : reject();
}

QCoro::Task<std::optional<SelectedIcon>> IconSelectorDialog::show(QWidget* context, SelectedIcon initialSelection,
                                                                  std::shared_ptr<kdbx::KdbxFile> file) {
  // Shared by the coroutine and the dialog's handler, so the choice can still be read when the
  // dialog is gone.
  auto chosen = std::make_shared<std::optional<SelectedIcon>>();
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [initialSelection, file, chosen](const Scope&, QWidget* parent) {
    auto* dialog = new IconSelectorDialog(initialSelection, file, parent);
    QObject::connect(dialog, &IconSelectorDialog::chosen, dialog, [dialog, chosen]() { *chosen = dialog->result(); });
    return dialog;
  });
  auto waiting = Navigator::of(context).pushAndWait(route);
  const QVariant result = co_await std::move(waiting);
  // Cancelling gives an invalid value; only true, sent by "Select icon", lets the choice through.
  if (!result.isValid() || !result.toBool()) co_return std::nullopt;
  co_return *chosen;
}

// --- IconSelectorFormField ---------------------------------------------------

IconSelectorFormField::IconSelectorFormField(SelectedIcon initialValue, std::shared_ptr<kdbx::KdbxFile> file,
                                             Callback onSaved, Callback onChanged, QWidget* parent)
    : QFrame(parent), _value(std::move(initialValue)), _file(std::move(file)), _onSaved(std::move(onSaved)),
      _onChanged(std::move(onChanged)) {
  setObjectName(QStringLiteral("iconSelectorFormField"));
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* area = new QWidget(this);
  area->setFixedSize(64, 64);
  _stack = new QStackedLayout(area);
  auto* glyphHolder = new QWidget(area);
  auto* glyphLayout = new QVBoxLayout(glyphHolder);
  glyphLayout->setContentsMargins(0, 0, 0, 0);
  _glyph = new CenteredIcon(PredefinedIcons::fallback(), themeColor(ThemeColor::primary), 48, glyphHolder);
  _glyph->setObjectName(QStringLiteral("iconFieldGlyph"));
  glyphLayout->addWidget(_glyph, 0, Qt::AlignCenter);
  _image = new QLabel(area);
  _image->setObjectName(QStringLiteral("iconFieldImage"));
  _image->setAlignment(Qt::AlignCenter);
  // The order fixes the page numbers showValue uses: 0 for the glyph, 1 for the image.
  _stack->addWidget(glyphHolder);
  _stack->addWidget(_image);
  outer->addWidget(area);
  // CenteredIcon stores a plain colour, so the glyph must be given the theme's colour again after
  // a switch.
  followTheme(this, [this]() { showValue(); });
}

// Changes the display only. The `changed` signal and the onChanged callback belong to choose(), so
// setting a value from code does not report it as the user's.
void IconSelectorFormField::setValue(const SelectedIcon& value) {
  _value = value;
  showValue();
}

void IconSelectorFormField::showValue() {
  if (const auto* c = std::get_if<SelectedIconCustom>(&_value)) {
    const QPixmap pm = imagePixmap(c->custom.data, 48);
    if (!pm.isNull()) {
      _image->setPixmap(pm);
      _stack->setCurrentIndex(1);
      return;
    }
    // The custom image could not be decoded. The value stays the custom icon, and just the display
    // falls back.
    _glyph->setIcon(PredefinedIcons::fallback(), themeColor(ThemeColor::primary));
  } else {
    const auto& p = std::get<SelectedIconPredefined>(_value);
    _glyph->setIcon(PredefinedIcons::iconFor(p.icon), themeColor(ThemeColor::primary));
  }
  _stack->setCurrentIndex(0);
}

void IconSelectorFormField::save() {
  if (_onSaved) _onSaved(_value);
}

QCoro::Task<void> IconSelectorFormField::choose() {
  // Further clicks or key presses while the dialog is open do nothing.
  if (_open) co_return;
  _open = true;
  QPointer<IconSelectorFormField> self(this);
  std::optional<SelectedIcon> chosen;
  try {
    auto showing = IconSelectorDialog::show(this, _value, _file);
    chosen = co_await std::move(showing);
  } catch (...) {
    // Without this an exception would leave _open set, and the field could not open the dialog
    // again. The exception goes on to the caller.
    if (self) self->_open = false;
    throw;
  }
  if (!self) co_return;
  // Cleared before the listeners run, so one of them may open the dialog again.
  _open = false;
  if (!chosen) co_return;
  setValue(*chosen);
  emit changed(_value);
  if (_onChanged) _onChanged(_value);
}

void IconSelectorFormField::mouseReleaseEvent(QMouseEvent* event) {
  // The release must fall inside the field, so a press can be called off by dragging the pointer
  // away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    fireAndForget(choose());
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void IconSelectorFormField::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    fireAndForget(choose());
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace zentrel
