/*
 * Shows the password entries as rows and turns mouse and keyboard input on them into signals. Row
 * 0 is reserved for the notices widget, so the entry at position i stands in row i + 1; the model
 * answers null for row 0 and for rows outside the list, which is how painting, clicks, swipes and
 * menus pass over them. The delegate paints from the view model and asks the callbacks of its
 * context for the selection, search text and drag offset. The view keeps drag offsets by entry
 * uuid and emits clicks, swipes and menu requests without acting on the entries itself.
 */
#include "app/ui/screens/password_list/password_list_view.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QVariantAnimation>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/text_direction.h"
#include "kdbx/kdbx_entry.h"

namespace zentrel::password_list {

// --- model ----------------------------------------------------------------------

void PasswordListModel::setEntries(std::vector<EntryViewModelPtr> entries) {
  // The new list must be swapped in between the two reset calls. A reset also makes the view drop
  // its current index, which is why updateEntries() prefers changes row by row.
  beginResetModel();
  _entries = std::move(entries);
  endResetModel();
}

// Works in two phases: first the steps are planned without touching the model, then they are
// applied in order. Going from A, B, C to A, B', D, where B' is a new view model of B's entry,
// gives keep, replace, remove, insert. Both lists must be sorted by compareTo(), otherwise the
// walk finds needless removals and insertions.
void PasswordListModel::updateEntries(std::vector<EntryViewModelPtr> next) {
  if (_entries.empty() || next.empty()) {
    setEntries(std::move(next));
    return;
  }
  // Both lists are in the list's order: one walk over both finds the rows
  // to keep, to replace (another view model of the same entry in the same
  // place), to remove and to insert.
  enum class Op { keep, replace, remove, insert };
  struct Step {
    Op op;
    std::size_t count;
  };
  std::vector<Step> steps;
  // Neighbouring rows with the same operation join into one step, so 100 new rows in a row cost
  // one insert notification, not 100.
  const auto add = [&](Op op) {
    if (!steps.empty() && steps.back().op == op) {
      ++steps.back().count;
    } else {
      steps.push_back(Step{op, 1});
    }
  };
  std::size_t i = 0, j = 0, kept = 0;
  while (i < _entries.size() || j < next.size()) {
    if (i < _entries.size() && j < next.size()) {
      const EntryViewModelPtr& a = _entries[i];
      const EntryViewModelPtr& b = next[j];
      if (a == b) {
        add(Op::keep);
        ++i, ++j, ++kept;
      } else if (a->entry() == b->entry()) {
        add(Op::replace);
        ++i, ++j;
      } else if (a->compareTo(*b) < 0) {
        // The old row sorts before the next new one, so it has no partner further on in the new
        // list.
        add(Op::remove);
        ++i;
      } else {
        // This also takes a tie between two different entries. An entry met at different points of
        // the two lists ends up as an insertion and a removal.
        add(Op::insert);
        ++j;
      }
    } else if (i < _entries.size()) {
      add(Op::remove);
      ++i;
    } else {
      add(Op::insert);
      ++j;
    }
  }
  // Row-wise changes pay for themselves while they are few.
  if (steps.size() > 64 && kept < _entries.size() / 2) {
    setEntries(std::move(next));
    return;
  }
  std::size_t at = 0;  // position in the list as changed so far
  std::size_t from = 0;  // position in the new list
  for (const Step& step : steps) {
    const auto first = static_cast<std::ptrdiff_t>(at);
    const auto count = static_cast<std::ptrdiff_t>(step.count);
    // Model rows are one ahead of list positions because of the notices in row 0: a step of 2 at
    // position 4 covers rows 5 and 6.
    const int row = static_cast<int>(at) + 1;
    switch (step.op) {
      case Op::keep:
        at += step.count;
        from += step.count;
        break;
      case Op::replace:
        std::copy(next.begin() + static_cast<std::ptrdiff_t>(from), next.begin() + static_cast<std::ptrdiff_t>(from) + count,
                  _entries.begin() + first);
        emit dataChanged(index(row), index(row + static_cast<int>(count) - 1));
        at += step.count;
        from += step.count;
        break;
      case Op::remove:
        // Neither position advances after a removal: the following rows move up to the same place,
        // and the removed ones do not occur in the new list. The view has to be told before the
        // erase, while the rows still exist.
        beginRemoveRows(QModelIndex(), row, row + static_cast<int>(count) - 1);
        _entries.erase(_entries.begin() + first, _entries.begin() + first + count);
        endRemoveRows();
        break;
      case Op::insert:
        // Inserted rows count in both lists, so both positions move past them.
        beginInsertRows(QModelIndex(), row, row + static_cast<int>(count) - 1);
        _entries.insert(_entries.begin() + first, next.begin() + static_cast<std::ptrdiff_t>(from),
                        next.begin() + static_cast<std::ptrdiff_t>(from) + count);
        endInsertRows();
        at += step.count;
        from += step.count;
        break;
    }
  }
}

EntryViewModelPtr PasswordListModel::viewModel(int row) const {
  // Also catches the row -1 of an invalid index, so callers can pass the result of indexAt() or
  // currentIndex() without checking it. With three entries, rows 1 to 3 give entries 0 to 2.
  if (row < 1 || row > static_cast<int>(_entries.size())) return nullptr;
  return _entries[static_cast<std::size_t>(row - 1)];
}

// Searches by entry object, not by uuid or title, and goes through the whole list in the worst
// case. Returns -1 for a null or unlisted entry.
int PasswordListModel::rowOf(const std::shared_ptr<kdbx::KdbxEntry>& entry) const {
  if (!entry) return -1;
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    if (_entries[i]->entry() == entry) return static_cast<int>(i) + 1;
  }
  return -1;
}

int PasswordListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent has no children. Without entries there is still one row,
  // the notices.
  return parent.isValid() ? 0 : static_cast<int>(_entries.size()) + 1;
}

QVariant PasswordListModel::data(const QModelIndex& index, int role) const {
  const auto vm = viewModel(index.row());
  if (!vm) return {};
  // The delegate does not paint from these roles; they serve accessibility and the base view's
  // search by typed letters.
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    return vm->label().value_or(AppLocalizations::of(this).noTitle());
  }
  return {};
}

Qt::ItemFlags PasswordListModel::flags(const QModelIndex& index) const {
  // Without flags the notices' row cannot be selected or become the current row by keyboard.
  if (index.row() == 0) return Qt::NoItemFlags;
  return QAbstractListModel::flags(index);
}

std::optional<QString> groupPathLine(const EntryViewModel& viewModel) {
  const auto& names = viewModel.groupNames();
  // The first name is left out of the line, so an entry with only that one gets no line at all.
  // Names A, B, C give "B » C" after the folder sign.
  if (names.size() < 2) return std::nullopt;
  // No more of the names than the line shows (a group's name may be
  // megabytes long; the line is drawn at every paint).
  QString line = QStringLiteral("\U0001F4C1\uFE0F  ");
  // Ends as soon as the line is longer than what is shown, so deeper groups are not even read.
  for (std::size_t i = 1; i < names.size() && line.size() <= bounded_text::kLineChars; ++i) {
    if (i > 1) line += QStringLiteral(" \u00BB ");
    const QString name = names[i].value_or(QString());
    line += QStringView(name).left(bounded_text::cutAfter(name, bounded_text::kLineChars + 1));
  }
  return line;
}

// --- delegate -------------------------------------------------------------------

namespace {

constexpr IconGlyph kAccountGlyph{IconGlyph::Style::solid, 0xF007};

QFont sizedFont(const QFont& base, int pixelSize, bool bold = false) {
  QFont f = base;
  // Scales with the text size setting: 10 at a factor of 1.25 is 12.5 and becomes 13. The lower
  // bound of 1 is there because Qt rejects a pixel size of 0.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize * currentTextScale()))));
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  return f;
}

// Draws the text (highlighted pieces bold green) from the leading edge of the
// rectangle (the right one right to left), on its vertical centre, elided at
// its end.
void drawHighlighted(QPainter* painter, const QRect& rect, const QString& whole, const std::optional<QString>& query,
                     const QFont& font, const QColor& color, Qt::LayoutDirection direction) {
  const bool rightToLeft = direction == Qt::RightToLeft;
  // A row shows the start of a long value: only that is laid out, on one
  // line (a title of two lines is one line, cut at its end).
  const QString text = bounded_text::oneLine(whole.size() > bounded_text::kLineChars ? bounded_text::prefix(whole) : whole);
  const auto spans = highlightFilterQuery(text, query);
  QString shown;
  QList<QTextLayout::FormatRange> formats;
  // The pieces are joined into one string and each highlight is noted by its position in it.
  // Pieces "my ", "git" (highlighted) and "hub" give one range with start 3 and length 3; the
  // start must be taken before the piece is appended.
  if (spans) {
    for (const auto& span : *spans) {
      if (span.highlighted && !span.text.isEmpty()) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(shown.size());
        range.length = static_cast<int>(span.text.size());
        range.format.setFontWeight(kHighlightWeight);
        range.format.setForeground(QColor::fromRgba(kHighlightColor));
        formats << range;
      }
      shown += span.text;
    }
  } else {
    shown = text;
  }
  const QFontMetrics metrics(font);
  if (formats.isEmpty()) {
    painter->setFont(font);
    painter->setPen(color);
    // AlignAbsolute stops Qt from swapping left and right for right-to-left text; the side has
    // already been chosen here.
    drawOwnDirectionText(painter, rect, Qt::AlignAbsolute | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                         metrics.elidedText(shown, Qt::ElideRight, rect.width()));
    return;
  }
  QTextLayout layout(shown, font);
  const auto lay = [&]() {
    layout.setText(shown);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine l = layout.createLine();
    // A width far beyond any row keeps the text on one line, so naturalTextWidth() gives its full
    // width.
    if (l.isValid()) l.setLineWidth(1e6);
    layout.endLayout();
    return l;
  };
  QTextLine line = lay();
  if (line.isValid() && line.naturalTextWidth() > rect.width()) {
    // Too long: cut where the rest and an ellipsis fit (room for a bold
    // one), like the plain text, never through a letter.
    const QString ellipsis = QStringLiteral("\u2026");
    QFont bold = font;
    bold.setWeight(QFont::Bold);
    const qreal room = std::max<qreal>(0, rect.width() - QFontMetricsF(bold).horizontalAdvance(ellipsis));
    // CursorOnCharacter gives the character lying under that position; cutting before it drops a
    // letter that fits only in part.
    const int cut = line.xToCursor(room, QTextLine::CursorOnCharacter);
    shown = shown.left(cut) + ellipsis;
    QList<QTextLayout::FormatRange> kept;
    for (QTextLayout::FormatRange range : std::as_const(formats)) {
      // Ranges are trimmed to the cut: start 3, length 6 and a cut at 5 leave length 2. A range
      // that begins at or after the cut gets no positive length and is dropped.
      range.length = std::min(range.start + range.length, cut) - range.start;
      if (range.length > 0) kept << range;
    }
    formats = kept;
    line = lay();
  }
  painter->save();
  painter->setClipRect(rect);
  painter->setPen(color);
  const qreal top = rect.top() + (rect.height() - metrics.height()) / 2.0;
  // QRect::right() is the last pixel inside, hence the + 1. A rectangle from 10 to 109 and a text
  // 60 wide start at 50; a wider text never starts left of the rectangle.
  const qreal left = rightToLeft ? std::max<qreal>(rect.left(), rect.right() + 1 - line.naturalTextWidth()) : rect.left();
  layout.draw(painter, QPointF(left, top));
  painter->restore();
}

}  // namespace

PasswordEntryTile::PasswordEntryTile(PasswordTileContext context, QObject* parent)
    : QStyledItemDelegate(parent), _context(std::move(context)) {}

QColor PasswordEntryTile::selectionColor(bool darkTheme) {
  return darkTheme ? PrimarySwatch::shade(100) : PrimarySwatch::shade(700);
}

QSize PasswordEntryTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The height is asked for at layout time, so a change in the notices' height shows only after
  // the view lays out its rows again.
  if (index.row() == 0) return {option.rect.width(), _context.prefixHeight ? _context.prefixHeight() : 0};
  return {option.rect.width(), kRowHeight};
}

void PasswordEntryTile::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const PasswordListModel*>(index.model());
  const auto vm = model ? model->viewModel(index.row()) : nullptr;
  // Nothing is painted for row 0; the notices are a real widget lying on top of it.
  if (!vm) return;
  const qreal offset = _context.swipeOffset ? _context.swipeOffset(vm->uuidText()) : 0.0;
  paintEntry(painter, option, *vm, offset);
  drawRowFocus(painter, option);
}

// Paints in layers, each over the last: the swipe panel, the opaque tile moved by the offset, the
// stripes, the icon and the texts. It needs no model index, only the view model, the option and
// the offset.
void PasswordEntryTile::paintEntry(QPainter* painter, const QStyleOptionViewItem& option, const EntryViewModel& vm,
                                   qreal offset) const {
  const QWidget* widget = option.widget;
  const ZentrelTheme& theme = themeOf(widget);
  const auto& l10n = AppLocalizations::of(widget ? static_cast<const QObject*>(widget) : qApp);
  const QRect row = option.rect;
  // Right to left the row is mirrored: the stripe, the icon and the texts
  // start at the right, the path line stands at the left.
  const Qt::LayoutDirection direction = option.direction;
  const bool rightToLeft = direction == Qt::RightToLeft;
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  painter->save();
  painter->setClipRect(row);
  // Each text in its own direction: a Latin title ends in "…" at its end
  // in a right-to-left window too.
  painter->setLayoutDirection(Qt::LayoutDirectionAuto);

  // The panel behind a dragged row: a drag towards the end of the reading
  // direction copies the password, towards its start the user name; the
  // panel's label stands in the part the row uncovers.
  if (offset != 0.0) {
    const bool towardsEnd = rightToLeft ? offset < 0 : offset > 0;
    const QColor panel = QColor::fromRgba(towardsEnd ? kCopyPasswordColor : kCopyUsernameColor);
    painter->fillRect(row, panel);
    const QString label = towardsEnd ? l10n.swipeCopyPassword() : l10n.swipeCopyUsername();
    const QFont font = sizedFont(option.font, 12);
    const int labelWidth = QFontMetrics(font).horizontalAdvance(label) + 8;
    // At least as wide as the icon, so a short label does not push the icon out of the panel's
    // margin.
    const int width = std::max(labelWidth, 24);
    // A row dragged right uncovers its left side, and the other way round. With the row's right
    // edge at 399 and a width of 60, the left edge is 323.
    const int left = offset > 0 ? row.left() + 16 : row.right() - 16 - width;
    const QRect iconRect(left + (width - 24) / 2, row.top() + row.height() / 2 - 22, 24, 24);
    painter->drawPixmap(iconRect, IconFont::pixmap(towardsEnd ? IconFont::glyph(AppIcon::lock) : kAccountGlyph, 24,
                                                   Qt::black, dpr));
    painter->setFont(font);
    painter->setPen(Qt::black);
    drawOwnDirectionText(painter, QRect(left, iconRect.bottom() + 2, width, 18), Qt::AlignCenter, label);
  }

  // From here on positions are measured from the moved tile, while the clip stays on the row, so
  // whatever slides out of the row is cut off.
  const QRect tile = row.translated(static_cast<int>(std::lround(offset)), 0);
  const bool selected = _context.selectedEntry && _context.selectedEntry() == vm.entry();
  const QColor base = option.palette.color(QPalette::Base);
  painter->fillRect(tile, selected ? theme.selectedRowColor : base);
  const auto& fileColor = vm.fileColor();
  // Positions are worked out left to right and mirrored within the tile only here. In a tile from
  // 0 to 399, a stripe 4 wide at 0 moves to 396. Each rectangle must pass through this once, not
  // twice.
  const auto place = [&](const QRect& r) { return QStyle::visualRect(direction, tile, r); };
  if (fileColor) painter->fillRect(place(QRect(tile.left(), tile.top(), kBorderWidth, tile.height())), *fileColor);
  if (selected) {
    painter->fillRect(place(QRect(tile.right() + 1 - kBorderWidth, tile.top(), kBorderWidth, tile.height())),
                      theme.colorScheme.primary);
  }

  const std::optional<QColor> selColor =
      selected ? std::optional<QColor>(selectionColor(theme.isDarkTheme())) : std::nullopt;
  const int left = tile.left() + kBorderWidth + 12;
  const QRect iconRect(left, tile.top() + (tile.height() - kIconSize) / 2, kIconSize, kIconSize);
  const auto website = _context.websiteImage ? _context.websiteImage(vm, dpr) : std::nullopt;
  painter->drawPixmap(place(iconRect), website ? *website : EntryIcon::defaultIconPixmap(vm, selColor, theme, kIconSize, dpr));

  const int textLeft = iconRect.right() + 1 + 16;
  // Room for the selection stripe is kept on unselected rows too, so the texts do not shift when a
  // row is selected.
  const int textRight = tile.right() - kBorderWidth - 12;
  const int textWidth = std::max(0, textRight - textLeft);
  const auto query = _context.filterQuery ? _context.filterQuery() : std::nullopt;
  const QColor textColor = option.palette.color(QPalette::Text);
  const QColor caption = option.palette.color(QPalette::PlaceholderText);

  const QFont titleFont = sizedFont(option.font, 16);
  const QFont userFont = sizedFont(option.font, 12);
  const QFont pathFont = sizedFont(option.font, 10);
  const int titleH = QFontMetrics(titleFont).height();
  const int userH = QFontMetrics(userFont).height();
  const int pathH = QFontMetrics(pathFont).height();
  auto path = groupPathLine(vm);
  // The lines are centred as one block. Heights of 20, 15 and 12 make 49 with the gap of 2;
  // without a path line the block is 37 and moves down a little.
  const int total = titleH + 2 + userH + (path ? pathH : 0);
  int y = tile.top() + (tile.height() - total) / 2;

  const QRect titleRect(textLeft, y, textWidth, titleH);
  if (vm.label()) {
    drawHighlighted(painter, place(titleRect), *vm.label(), query, titleFont, selColor.value_or(textColor),
                    direction);
  } else {
    // No query is passed for a placeholder, so a search for a word in it does not highlight it.
    drawHighlighted(painter, place(titleRect), l10n.noTitle(), std::nullopt, titleFont, selColor.value_or(textColor),
                    direction);
  }
  y += titleH + 2;
  const QRect userRect(textLeft, y, textWidth, userH);
  std::optional<QString> user;
  if (const auto value = vm.entry()->getString(kdbx::KdbxKeyCommon::userName())) {
    const QString text = value->getText();
    // An empty user name counts as a missing one and gets the placeholder.
    if (!text.isEmpty()) user = text;
  }
  if (user) {
    drawHighlighted(painter, place(userRect), *user, query, userFont, caption, direction);
  } else {
    drawHighlighted(painter, place(userRect), l10n.noUsername(), std::nullopt, userFont, caption, direction);
  }
  y += userH;
  if (path) {
    const QRect pathRect = place(QRect(textLeft, y, textWidth, pathH));
    *path = bounded_text::oneLine(path->size() > bounded_text::kLineChars ? bounded_text::prefix(*path) : *path);
    const int advance = QFontMetrics(pathFont).horizontalAdvance(*path);
    const Qt::Alignment start = Qt::AlignAbsolute | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    const Qt::Alignment end = Qt::AlignAbsolute | (rightToLeft ? Qt::AlignLeft : Qt::AlignRight);
    painter->setFont(pathFont);
    painter->setPen(caption);
    // A path that fits stands at the trailing edge, away from the start of the title.
    if (advance <= textWidth) {
      drawOwnDirectionText(painter, pathRect, end | Qt::AlignVCenter, *path);
    } else {
      // Too long: the line starts at the leading edge and fades out at the
      // other.
      painter->save();
      painter->setClipRect(pathRect);
      drawOwnDirectionText(painter, pathRect, start | Qt::AlignVCenter, *path);
      painter->restore();
      // The fade covers the last 32 pixels: with a text width of 200, from 168 to 200. A narrower
      // text area fades over its whole width.
      const int fade = std::min(32, textWidth);
      const QRect fadeRect = place(QRect(textLeft + textWidth - fade, pathRect.top(), fade, pathRect.height()));
      QLinearGradient gradient(rightToLeft ? fadeRect.topRight() : fadeRect.topLeft(),
                               rightToLeft ? fadeRect.topLeft() : fadeRect.topRight());
      // The fade must end in the colour the tile was filled with, or a visible block would stand
      // at the end of the line.
      QColor from = selected ? theme.selectedRowColor : base;
      QColor to = from;
      from.setAlpha(0);
      gradient.setColorAt(0, from);
      gradient.setColorAt(1, to);
      painter->fillRect(fadeRect, gradient);
    }
  }
  painter->restore();
}

// --- view -----------------------------------------------------------------------

void PasswordListView::paintEvent(QPaintEvent* event) {
  // Runs before the rows are drawn, at every paint, so it has to be quick.
  if (onPaint) onPaint();
  QListView::paintEvent(event);
}

PasswordListView::PasswordListView(QWidget* parent) : QListView(parent), _model(new PasswordListModel(this)) {
  setObjectName(QStringLiteral("passwordList"));
  setModel(_model);
  // Row 0 has the notices' height; with uniform sizes Qt would measure one row and use it for them
  // all.
  setUniformItemSizes(false);
  // The selected row comes from the delegate's context, not from Qt's selection model. The current
  // index still exists and marks the row for the keyboard.
  setSelectionMode(QAbstractItemView::NoSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  // Room below the last row, so the add button (56 high, 16 from the edge)
  // never covers the last row's path line; the room has the rows' background.
  setViewportMargins(0, 0, 0, kBottomPadding);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void PasswordListView::setPrefixWidget(QWidget* widget) {
  if (_prefixWidget == widget) {
    placePrefix();
    return;
  }
  // Rows that have moved to another parent, such as the view without entries, are left visible
  // there.
  if (_prefixWidget && _prefixWidget->parentWidget() == viewport()) _prefixWidget->hide();
  _prefixWidget = widget;
  if (!widget) return;
  widget->setParent(viewport());
  placePrefix();
  // Moving the widget to the viewport hides it, so it is shown again, after it has its place.
  widget->show();
}

void PasswordListView::placePrefix() {
  if (!_prefixWidget || _prefixWidget->parentWidget() != viewport()) return;
  const QRect row = visualRect(_model->index(0, 0));
  // Row 0 has the notices' height for the viewport's width; before the rows
  // are laid out it has no place yet, and the notices wait above the view.
  if (row.isValid()) {
    _prefixWidget->setGeometry(row);
  } else {
    _prefixWidget->setGeometry(0, -_prefixWidget->height(), viewport()->width(), _prefixWidget->height());
  }
}

void PasswordListView::updateGeometries() {
  // The base class goes first: row 0's rectangle is only right once the scroll ranges have been
  // updated.
  QListView::updateGeometries();
  placePrefix();
}

void PasswordListView::scrollContentsBy(int dx, int dy) {
  // The viewport's children move with its content; the notices are placed
  // again so that they stand exactly on row 0.
  QListView::scrollContentsBy(dx, dy);
  placePrefix();
}

void PasswordListView::mousePressEvent(QMouseEvent* event) {
  // The base handler is not called, so Qt neither moves the current index nor starts a selection
  // of its own; the focus has to be taken by hand.
  setFocus(Qt::MouseFocusReason);
  _dragging = false;
  _pressed = nullptr;
  if (event->button() != Qt::LeftButton) {
    event->accept();
    return;
  }
  const QModelIndex index = indexAt(event->position().toPoint());
  // Null on the notices' row and below the last entry, which makes the move and release handlers
  // do nothing. Holding the view model keeps it alive if the list changes during the press.
  _pressed = _model->viewModel(index.row());
  _pressPos = event->position().toPoint();
  event->accept();
}

void PasswordListView::mouseMoveEvent(QMouseEvent* event) {
  if (!_pressed || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint delta = event->position().toPoint() - _pressPos;
  if (!_dragging) {
    // A swipe starts only when the movement is long enough and not mainly vertical. With a start
    // distance of 10, (12, 5) starts one and (12, 20) does not. Once started, this is not checked
    // again.
    if (std::abs(delta.x()) < QApplication::startDragDistance() || std::abs(delta.x()) < std::abs(delta.y())) return;
    _dragging = true;
    // A slide back still running for this row would keep overwriting the offset set by the drag.
    if (auto anim = _animations.take(_pressed->uuidText())) anim->stop();
  }
  const qreal width = viewport()->width();
  _offsets[_pressed->uuidText()] = std::clamp<qreal>(delta.x(), -width, width);
  viewport()->update();
}

void PasswordListView::mouseReleaseEvent(QMouseEvent* event) {
  const EntryViewModelPtr pressed = std::exchange(_pressed, nullptr);
  if (!pressed || event->button() != Qt::LeftButton) return;
  if (_dragging) {
    _dragging = false;
    const qreal offset = swipeOffset(pressed->uuidText());
    if (std::abs(offset) >= kSwipeThreshold * viewport()->width()) {
      // The flag follows the reading direction, as in the delegate: in a right-to-left window a
      // drag to the left goes towards the end.
      emit entrySwiped(pressed, isRightToLeft() ? offset < 0 : offset > 0);
    }
    // The row returns whether or not the swipe was long enough to count.
    slideBack(pressed->uuidText());
    return;
  }
  const auto released = _model->viewModel(indexAt(event->position().toPoint()).row());
  // Entries are compared, not view models: if the model replaced the row's view model during the
  // press, the click still counts and carries the new one.
  if (released && released->entry() == pressed->entry()) emit entryClicked(released);
}

// Qt sends this in place of a second press, so nothing is marked as pressed and the release after
// it emits no click. A double click therefore opens the entry once.
void PasswordListView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void PasswordListView::slideBack(const QString& uuid) {
  const qreal from = swipeOffset(uuid);
  // At most one animation runs per entry; a second one would fight over the same offset.
  if (auto old = _animations.take(uuid)) old->stop();
  if (from == 0.0) {
    _offsets.remove(uuid);
    return;
  }
  auto* anim = new QVariantAnimation(this);
  anim->setStartValue(from);
  anim->setEndValue(0.0);
  anim->setDuration(kSlideBackMs);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  connect(anim, &QVariantAnimation::valueChanged, this, [this, uuid](const QVariant& v) {
    _offsets[uuid] = v.toReal();
    viewport()->update();
  });
  connect(anim, &QVariantAnimation::finished, this, [this, uuid]() {
    // A finished animation deletes itself, so its map entry has to go with it. Stopping one early
    // does not emit finished, which is why the callers that stop one take it out of the map first.
    _offsets.remove(uuid);
    _animations.remove(uuid);
    viewport()->update();
  });
  _animations.insert(uuid, anim);
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void PasswordListView::keyPressEvent(QKeyEvent* event) {
  // The copy keys copy the selected row's secret (the keyboard handler
  // publishes them), never the row's label.
  if (event->matches(QKeySequence::Copy)) {
    // An ignored key event goes on to the parent widget instead of ending here.
    event->ignore();
    return;
  }
  // Return, Enter and Space on the row with the focus do what a click on
  // it does.
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      modifiers == Qt::NoModifier) {
    // A held key opens the entry once; its repeats are still accepted, so they go nowhere else.
    if (!event->isAutoRepeat()) {
      if (const auto vm = _model->viewModel(currentIndex().row())) emit entryClicked(vm);
    }
    event->accept();
    return;
  }
  // Up, Down and Escape are the list's shortcuts (the keyboard handler
  // publishes them); the view's own cursor does not move.
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Escape:
      event->ignore();
      return;
    default:
      // Other keys, such as Page Down or typed letters, keep the base view's behaviour and may
      // move the current index.
      QListView::keyPressEvent(event);
  }
}

void PasswordListView::contextMenuEvent(QContextMenuEvent* event) {
  EntryViewModelPtr vm;
  QPoint global = event->globalPos();
  if (event->reason() == QContextMenuEvent::Mouse) {
    vm = _model->viewModel(indexAt(event->pos()).row());
  } else {
    // Opened by the keyboard, the menu belongs to the current row and appears at its centre, as
    // the mouse may be anywhere.
    vm = _model->viewModel(currentIndex().row());
    if (vm) global = viewport()->mapToGlobal(visualRect(currentIndex()).center());
  }
  if (!vm) return;
  event->accept();
  emit entryContextMenu(vm, global);
}

}  // namespace zentrel::password_list
