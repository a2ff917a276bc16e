/*
 * Draws the rows of a flat group list and turns mouse and keyboard input into requests for a
 * change. The model and the delegate read one borrowed `GroupFilter`, so the list shows nothing
 * until `setFilter` is called. A click goes from the delegate as a row number to
 * `GroupListFlatList`, which sends it on as a view model; keys take the same way out through its
 * event filter. That widget does not change the selection itself: the receiver changes the filter
 * and then calls `refresh()`. `GroupFilterFlatList` is such a receiver, one that owns its filter.
 */
#include "app/ui/screens/group_list/group_list_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/text_direction.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_list {
namespace {

const Logger& logger() {
  static const Logger l(QStringLiteral("zentrel.group_list"));
  return l;
}

constexpr int kSelectExtent = 24;
constexpr int kMoreExtent = 32;
constexpr IconGlyph kMoreGlyph{IconGlyph::Style::solid, 0xF142};  // three dots stacked

}  // namespace

// --- model --------------------------------------------------------------------

void GroupListModel::setFilter(const GroupFilter* filter) {
  // A full reset, since the new filter may hold quite different rows. The pointer is borrowed and
  // may be null, which gives an empty list.
  beginResetModel();
  _filter = filter;
  endResetModel();
}

// Reports changed data instead of a reset, so the view keeps its current row and scroll position.
// An empty list is left out because its last row would be -1, no valid index.
void GroupListModel::refresh() {
  if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1));
}

// The list is flat: a valid parent, that is a row, has no children. Depth is only painted, as an
// indent.
int GroupListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !_filter) return 0;
  return static_cast<int>(_filter->viewModels().size());
}

// The row is checked against the filter here because `viewModel` indexes its vector unchecked.
QVariant GroupListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !_filter || index.row() >= rowCount()) return {};
  const auto& vm = viewModel(index.row());
  if (role == Qt::DisplayRole) return vm->name();
  if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) return bounded_text::toolTip(vm->name());
  return {};
}

// --- tile ---------------------------------------------------------------------

GroupListTile::GroupListTile(GroupListMode mode, QObject* parent) : QStyledItemDelegate(parent), _mode(mode) {
  // The timer starts on a left press and is stopped by the release. If it runs out first, the
  // row's actions open while the button is still down, and `_longPressFired` makes the release
  // that follows do nothing more.
  _longPress.setSingleShot(true);
  _longPress.setInterval(kLongPressMs);
  connect(&_longPress, &QTimer::timeout, this, [this]() {
    if (_pressedRow < 0) return;
    _longPressFired = true;
    emit moreActions(_pressedRow);
  });
}

// The parts of a row are placed for left to right; right to left mirrors
// them within the row (the depth bar and the box at the right, the menu
// button at the left).
QRect GroupListTile::visualRect(const QRect& row, const QRect& logical) const {
  // The direction comes from the list widget given as parent, or from the application when the
  // parent is no widget. Mirroring twice gives the first rectangle back, which `iconRect` and
  // `paint` use to return to left-to-right coordinates.
  const auto* view = qobject_cast<const QWidget*>(parent());
  return QStyle::visualRect(view ? view->layoutDirection() : QGuiApplication::layoutDirection(), row, logical);
}

// 16 pixels for each level: depth 2 gives a bar 32 wide, depth 0 an empty one.
QRect GroupListTile::depthBarRect(const QRect& row, const GroupViewModel& vm) const {
  return visualRect(row, {row.left(), row.top(), vm.depth() * kIndentPerLevel, row.height()});
}

// Example for a row 300 wide starting at 0 and depth 2: left is 32 + 8 = 40, so the box covers 40
// to 63, or 236 to 259 right to left. In manage mode no box is painted and the width of 16 only
// keeps a gap before the icon.
QRect GroupListTile::selectRect(const QRect& row, const GroupViewModel& vm) const {
  const int left = row.left() + vm.depth() * kIndentPerLevel + 8;
  const int width = _mode == GroupListMode::manage ? 16 : kSelectExtent;
  return visualRect(row, {left, row.top() + (row.height() - kSelectExtent) / 2, width, kSelectExtent});
}

// `selectRect` is already mirrored, so it is mirrored back before the icon is placed after it, and
// the result is mirrored once. With the box at 40 to 63 the icon starts at 63 + 1 + 8 = 72; the +
// 1 is there because `QRect::right()` is the last pixel inside.
QRect GroupListTile::iconRect(const QRect& row, const GroupViewModel& vm) const {
  const QRect sel = visualRect(row, selectRect(row, vm));
  return visualRect(row, {sel.right() + 1 + 8, row.top() + (row.height() - kIconSize) / 2, kIconSize, kIconSize});
}

// Ends 4 pixels before the row's edge: in a row 300 wide it covers 264 to 295. Painting and hit
// testing both use this rectangle, so they must keep sharing it.
QRect GroupListTile::moreRect(const QRect& row) const {
  return visualRect(row, {row.right() + 1 - kMoreExtent - 4, row.top() + (row.height() - kMoreExtent) / 2,
                          kMoreExtent, kMoreExtent});
}

// At least 44 high, more only for a large font: a font height of 20 gives 36 and so 44, a height
// of 40 gives 56. The view uses uniform item sizes, so the height must not depend on the row.
QSize GroupListTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const int text = option.fontMetrics.height() + 16;
  return {200, std::max({text, kMoreExtent + 8, 44})};
}

// Null when the index comes from another kind of model, such as a proxy put in between; the row is
// then neither painted nor clickable.
const GroupFilter* GroupListTile::filterOf(const QModelIndex& index) const {
  const auto* model = qobject_cast<const GroupListModel*>(index.model());
  return model ? model->filter() : nullptr;
}

// A custom icon is used as it is; `color` tints only the glyph. When reading the custom icon
// throws, the row falls back to the glyph, so the exception does not leave painting.
QPixmap GroupListTile::iconPixmap(const GroupViewModel& vm, const QColor& color, qreal dpr) const {
  std::optional<kdbx::KdbxCustomIcon> custom;
  try {
    if (vm.group()->file()) custom = vm.group()->customIcon();
  } catch (const std::exception&) {
  }
  if (custom) {
    const QString key = custom->uuid.toString();
    // Decoding happens once for each UUID. An image that does not decode is stored as a null
    // pixmap, so later paints do not try it again.
    auto it = _customIcons.find(key);
    if (it == _customIcons.end()) {
      QImage image;
      QPixmap pm;
      if (image.loadFromData(custom->data)) {
        // Scaled in device pixels: at a ratio of 2 the image is fitted into 48 by 48, and the
        // ratio set on the pixmap makes it count as 24 by 24 when drawn.
        pm = QPixmap::fromImage(image.scaled(QSize(kIconSize, kIconSize) * dpr, Qt::KeepAspectRatio,
                                             Qt::SmoothTransformation));
        pm.setDevicePixelRatio(dpr);
      }
      it = _customIcons.insert(key, pm);
    }
    if (!it->isNull()) return *it;  // one that does not decode shows the glyph
  }
  return IconFont::pixmap(vm.icon(), kIconSize, color, dpr);
}

void GroupListTile::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const GroupFilter* filter = filterOf(index);
  if (!filter) return;
  // The row is not checked here; the view asks only for rows the model reported.
  const auto& vm = *filter->viewModels()[static_cast<std::size_t>(index.row())];
  const bool selected = filter->isSelected(*vm.group());
  const bool covered = filter->isCovered(*vm.group());
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  const ZentrelTheme& theme = currentTheme();
  const QColor tint = ThemeUtil::iconColor(theme, vm.color());
  const QRect row = option.rect;
  painter->save();
  if (option.state & QStyle::State_MouseOver) painter->fillRect(row, option.palette.color(QPalette::AlternateBase));

  if (vm.depth() > 0) {
    QRect bar = depthBarRect(row, vm);
    // Leaves 4 pixels free above and below, so a row 44 high gets a bar of 36. The minimum of 4
    // keeps the bar visible in a very low row.
    bar.setHeight(std::max(4, bar.height() - 8));
    bar.moveTop(row.top() + (row.height() - bar.height()) / 2);
    painter->fillRect(bar, tint);
  }
  if (_mode != GroupListMode::manage) {
    QStyleOptionButton box;
    box.rect = selectRect(row, vm);
    box.palette = option.palette;
    // In filter mode a covered group counts as chosen too, so its box is ticked but disabled. A
    // radio button shows only the direct selection and stays enabled even under a selected parent,
    // as each group can be picked by itself.
    const bool on = _mode == GroupListMode::multiSelectForFilter ? (selected || covered) : selected;
    const bool enabled = _mode == GroupListMode::singleSelect || selected || !covered;
    box.state = (on ? QStyle::State_On : QStyle::State_Off) | (enabled ? QStyle::State_Enabled : QStyle::State_None);
    // A box covered by its parent's selection looks disabled.
    if (!enabled) box.palette.setCurrentColorGroup(QPalette::Disabled);
    style->drawPrimitive(
        _mode == GroupListMode::multiSelectForFilter ? QStyle::PE_IndicatorCheckBox : QStyle::PE_IndicatorRadioButton,
        &box, painter, widget);
  }
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  painter->drawPixmap(iconRect(row, vm), iconPixmap(vm, tint, dpr));

  const QRect more = moreRect(row);
  // The icon goes back to left-to-right coordinates, the text is laid out between it and the
  // "more" button, and the result is mirrored once. In a row 300 wide at depth 2 the icon ends at
  // 95, so the text starts at 112 and is 264 - 8 - 112 = 144 wide.
  const QRect icon = visualRect(row, iconRect(row, vm));
  const QRect text = visualRect(
      row, QRect(icon.right() + 1 + 16, row.top(), visualRect(row, more).left() - 8 - (icon.right() + 1 + 16), row.height()));
  // The name is elided with the metrics of this same medium font; measuring with the normal weight
  // could let the text run past its space.
  QFont font = option.font;
  font.setWeight(QFont::Medium);
  painter->setFont(font);
  painter->setPen(option.palette.color(QPalette::Text));
  // In a narrow row the width can come out negative, so it is held at 0 for the elision.
  drawOwnDirectionText(painter, text, Qt::AlignLeft | Qt::AlignVCenter,
                       bounded_text::elided(QFontMetrics(font), vm.name(), Qt::ElideRight, std::max(0, text.width())));
  const int moreIcon = 18;
  // `QRect::center()` rounds down for an even size, which the + 1 makes up for: the button at 264
  // to 295 has its centre at 279, so the glyph covers 271 to 288 with 7 pixels on each side.
  painter->drawPixmap(QRect(more.center().x() - moreIcon / 2 + 1, more.center().y() - moreIcon / 2 + 1, moreIcon, moreIcon),
                      IconFont::pixmap(kMoreGlyph, moreIcon, option.palette.color(QPalette::Text), dpr));
  painter->restore();
  if (moreFocused && moreFocused()) {
    // The ring around the row's button that has the keyboard.
    QStyleOptionViewItem onMore = option;
    onMore.rect = more;
    drawRowFocus(painter, onMore);
  } else {
    drawRowFocus(painter, option);
  }
}

std::optional<bool> GroupListTile::rowValue(const GroupFilter& filter, int row) const {
  const auto& vm = *filter.viewModels()[static_cast<std::size_t>(row)];
  // A direct selection goes before covering, so a group that is both can still be cleared. In
  // filter mode the answer is the opposite of the present state; in the other modes it is `true`
  // even for a selected row, since a click there does not deselect.
  const bool selected = filter.isSelected(*vm.group());
  if (!selected && filter.isCovered(*vm.group())) return std::nullopt;
  return _mode == GroupListMode::multiSelectForFilter ? !selected : true;
}

bool GroupListTile::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  const GroupFilter* filter = filterOf(index);
  if (!filter || !index.isValid()) return false;
  const int row = index.row();
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() != Qt::LeftButton) return false;
      // Remembered so that only a release on the same row counts as a click.
      _pressedRow = row;
      _longPressFired = false;
      _longPress.start();
      return true;
    }
    // The second press of a double click arrives as this event, not as a press, so `_pressedRow`
    // stays -1 and the release after it is ignored. A double click thus changes a row once instead
    // of toggling it back.
    case QEvent::MouseButtonDblClick:
      return true;
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(event);
      _longPress.stop();
      const bool wasPressed = _pressedRow == row;
      // Cleared before any signal goes out, as a receiver may run code that leads back here.
      _pressedRow = -1;
      if (me->button() != Qt::LeftButton || !wasPressed) return false;
      if (_longPressFired) {
        _longPressFired = false;
        return true;
      }
      const auto& vm = *filter->viewModels()[static_cast<std::size_t>(row)];
      const QPoint pos = me->position().toPoint();
      // The "more" button is tested first, since the rest of the row counts as a click on the row.
      // After an `emit` nothing more is read from the filter, which the receiver may have changed;
      // keep it that way.
      if (moreRect(option.rect).contains(pos)) {
        emit moreActions(row);
        return true;
      }
      if (_mode == GroupListMode::singleSelect && selectRect(option.rect, vm).contains(pos)) {
        emit changed(row, true);  // the radio button always answers
        return true;
      }
      // A covered row gives no value: the click is taken but nothing is sent.
      if (const auto value = rowValue(*filter, row)) emit changed(row, *value);
      return true;
    }
    default:
      return false;
  }
}

// --- list ---------------------------------------------------------------------

GroupListFlatList::GroupListFlatList(GroupListMode mode, QWidget* parent) : QWidget(parent), _mode(mode) {
  setObjectName(QStringLiteral("groupListFlatList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QLabel* description = nullptr;
  if (mode == GroupListMode::multiSelectForFilter) {
    _header = new QWidget(this);
    _header->setObjectName(QStringLiteral("groupListHeader"));
    auto* h = new QVBoxLayout(_header);
    h->setContentsMargins(16, 16, 16, 0);
    description = new QLabel(_header);
    description->setObjectName(QStringLiteral("groupFilterDescription"));
    description->setWordWrap(true);
    h->addWidget(description);
    _selectAll = new LinkButton(QString(), _header);
    _selectAll->setObjectName(QStringLiteral("groupFilterSelectAll"));
    connect(_selectAll, &QPushButton::clicked, this, [this]() {
      const GroupFilter* f = filter();
      // Asks for the opposite of the present state: with all groups selected it sends `false`,
      // otherwise, also with no filter, `true`.
      emit changedAll(!(f && f->allSelected()));
    });
    h->addWidget(_selectAll, 0, Qt::AlignLeft);
    layout->addWidget(_header);
  }
  _view = new QListView(this);
  _view->setObjectName(QStringLiteral("groupListView"));
  _view->setUniformItemSizes(true);
  _view->setMouseTracking(true);
  // The filter holds the selection, not the view. The view still has a current row, which the
  // keyboard handling relies on.
  _view->setSelectionMode(QAbstractItemView::NoSelection);
  _view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _view->setContextMenuPolicy(Qt::DefaultContextMenu);
  // Both are watched because keys and focus changes reach the view, while the context menu event
  // of a right click reaches its viewport.
  _view->viewport()->installEventFilter(this);
  _view->installEventFilter(this);
  _model = new GroupListModel(this);
  _tile = new GroupListTile(mode, this);
  // The focus is asked for at paint time, so the ring is not drawn on the button while the list
  // lacks the keyboard.
  _tile->moreFocused = [this]() { return _moreFocused && _view->hasFocus(); };
  _view->setModel(_model);
  _view->setItemDelegate(_tile);
  layout->addWidget(_view, 1);
  connect(_tile, &GroupListTile::changed, this, [this](int row, bool value) {
    if (!filter() || row < 0 || row >= _model->rowCount()) return;
    // A copy of the pointer, so that the signal's argument does not refer into the filter's
    // vector, which a receiver may replace while the signal runs.
    const GroupViewModelPtr vm = _model->viewModel(row);
    emit changed(vm, value);
  });
  connect(_tile, &GroupListTile::moreActions, this, [this](int row) {
    if (!filter() || row < 0 || row >= _model->rowCount()) return;
    const GroupViewModelPtr vm = _model->viewModel(row);
    emit moreActions(vm);
  });
  if (_header) {
    // The description exists whenever the header does, as both are made only in filter mode.
    followLanguage(_header, [this, description]() {
      description->setText(AppLocalizations::of(this).groupFilterDescription());
      refreshSelectAll();
    });
  }
}

bool GroupListFlatList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _view) {
    switch (event->type()) {
      case QEvent::KeyPress:
        return rowKey(static_cast<QKeyEvent*>(event));
      case QEvent::ContextMenu: {
        // The Menu key (or Shift+F10) on the list: the current row's actions.
        auto* ce = static_cast<QContextMenuEvent*>(event);
        // Only a menu asked for by key is answered with the current row; others go on to the view.
        if (ce->reason() != QContextMenuEvent::Keyboard) return false;
        const QModelIndex current = _view->currentIndex();
        if (!current.isValid() || !filter()) return false;
        ce->accept();
        emit moreActions(_model->viewModel(current.row()));
        return true;
      }
      case QEvent::FocusOut:
        // Coming back to the list then starts on the row, not on its button. The event itself is
        // passed on, as the view needs it too.
        setMoreFocused(false);
        return false;
      default:
        return false;
    }
  }
  if (watched == _view->viewport() && event->type() == QEvent::ContextMenu) {
    auto* ce = static_cast<QContextMenuEvent*>(event);
    const QModelIndex index = _view->indexAt(ce->pos());
    if (index.isValid()) {
      const GroupViewModelPtr vm = _model->viewModel(index.row());
      emit moreActions(vm);
    }
    // Taken also below the last row, where no menu opens.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Returns true when the key is used up here; false hands it to the list view for its own
// navigation.
bool GroupListFlatList::rowKey(QKeyEvent* key) {
  const QModelIndex current = _view->currentIndex();
  if (!current.isValid() || !filter()) return false;
  // Keys of the number pad carry this modifier, so without masking it Enter there would count as a
  // modified key and do nothing here.
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  const bool rightToLeft = _view->layoutDirection() == Qt::RightToLeft;
  const int towardsMore = rightToLeft ? Qt::Key_Left : Qt::Key_Right;
  const int towardsRow = rightToLeft ? Qt::Key_Right : Qt::Key_Left;
  if (modifiers != Qt::NoModifier) {
    setMoreFocused(false);
    return false;
  }
  const int row = current.row();
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      key->accept();
      // A held key is used up but acts once; otherwise holding Space would toggle the row again
      // and again.
      if (key->isAutoRepeat()) return true;
      if (_moreFocused) {
        emit moreActions(_model->viewModel(row));
        return true;
      }
      // Choosing one group, the key answers as the row's radio button
      // does (also on a row that a click on its text leaves alone).
      if (_mode == GroupListMode::singleSelect) {
        emit changed(_model->viewModel(row), true);
      } else if (const auto value = _tile->rowValue(*filter(), row)) {
        emit changed(_model->viewModel(row), *value);
      }
      return true;
    }
    default:
      // Used up even when the button already has the ring, so the list does not react to it.
      if (key->key() == towardsMore) {
        setMoreFocused(true);
        return true;
      }
      if (key->key() == towardsRow && _moreFocused) {
        setMoreFocused(false);
        return true;
      }
      // Up, Down and the other keys go to the list: the ring back on a row.
      setMoreFocused(false);
      // The ring was taken back before the view handles the key, so the row repainted is still the
      // old current row.
      return false;
  }
}

// Only the current row can show the ring, so only that row is repainted.
void GroupListFlatList::setMoreFocused(bool on) {
  if (_moreFocused == on) return;
  _moreFocused = on;
  const QModelIndex current = _view->currentIndex();
  if (current.isValid()) _view->update(current);
}

void GroupListFlatList::setFilter(const GroupFilter* filter) {
  // Read before the model is reset and put back after it, so that a rebuilt list does not jump to
  // the top.
  const int scroll = _view->verticalScrollBar()->value();
  _model->setFilter(filter);
  _view->verticalScrollBar()->setValue(scroll);
  refresh();
}

void GroupListFlatList::refresh() {
  _model->refresh();
  _view->viewport()->update();
  refreshSelectAll();
}

// Does nothing outside filter mode, where there is no link. Without a filter the link offers to
// select all, in line with what its click sends.
void GroupListFlatList::refreshSelectAll() {
  if (!_selectAll) return;
  const auto& l10n = AppLocalizations::of(this);
  const GroupFilter* f = filter();
  _selectAll->setText(f && f->allSelected() ? l10n.groupFilterDeselectAll() : l10n.groupFilterSelectAll());
}

QRect GroupListFlatList::rowRect(int row) const { return _view->visualRect(_model->index(row)); }

// Needs a filter and a listed row: the view model is looked up unchecked, so a -1 from `rowOf`
// must not be passed on.
QRect GroupListFlatList::selectRect(int row) const {
  return _tile->selectRect(rowRect(row), *_model->viewModel(row));
}

QRect GroupListFlatList::moreRect(int row) const { return _tile->moreRect(rowRect(row)); }

int GroupListFlatList::rowOf(const kdbx::KdbxGroup& group) const {
  if (!filter()) return -1;
  const auto& vms = filter()->viewModels();
  for (std::size_t i = 0; i < vms.size(); ++i) {
    // Compares addresses, so another object for the same group is not found.
    if (vms[i]->group().get() == &group) return static_cast<int>(i);
  }
  return -1;
}

// --- drawer list ----------------------------------------------------------------

GroupFilterFlatList::GroupFilterFlatList(GroupSet initialSelection, QWidget* parent)
    : QWidget(parent), _initialSelection(std::move(initialSelection)) {
  setObjectName(QStringLiteral("groupFilterFlatList"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _list = new GroupListFlatList(GroupListMode::multiSelectForFilter, this);
  layout->addWidget(_list);
  connect(_list, &GroupListFlatList::changed, this, [this](const GroupViewModelPtr& vm, bool value) {
    // There is no filter until the first `setViewModels`. After that the order matters: the filter
    // changes first, then the rows and the link repaint, then the new selection is announced.
    if (!_filter) return;
    value ? _filter->add(vm) : _filter->remove(vm);
    _list->refresh();
    emit selectionChanged(_filter->selectedGroups());
  });
  connect(_list, &GroupListFlatList::changedAll, this, [this](bool value) {
    if (!_filter) return;
    logger().fine(QStringLiteral("changedAll: ") + (value ? QStringLiteral("true") : QStringLiteral("false")));
    value ? _filter->addAll(_filter->viewModels()) : _filter->clear();
    _list->refresh();
    emit selectionChanged(_filter->selectedGroups());
  });
  connect(_list, &GroupListFlatList::moreActions, this, [this](const GroupViewModelPtr& vm) {
    if (onMoreActions) onMoreActions(vm);
  });
}

void GroupFilterFlatList::setViewModels(std::vector<GroupViewModelPtr> viewModels) {
  // Copied before the old filter goes away. The initial selection counts only for the first call;
  // later calls carry over what is selected now, even when that is nothing.
  const GroupSet selected = _filter ? _filter->selectedGroups() : _initialSelection;
  auto next = std::make_unique<GroupFilter>(GroupFilter::carriedOver(std::move(viewModels), selected));
  // The list must point to the new filter before the old one is destroyed by the assignment below,
  // or its model would hold a dangling pointer. Moving the `unique_ptr` leaves the filter at the
  // same address. No `selectionChanged` is sent from here.
  _list->setFilter(next.get());
  _filter = std::move(next);
}

}  // namespace zentrel::group_list
