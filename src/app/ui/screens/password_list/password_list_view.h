#pragma once

// The rows of the password list: a model of the shown view models (row 0 is
// the place of the notices above the entries, the entries follow), the
// delegate that paints an entry row (stripe, icon, highlighted label, user
// name, group path, selection marks, the panel behind a swiped row) and the
// list view that turns clicks into selections and sideways drags into the
// two copy actions. A row's swipe offset belongs to its entry's UUID, so it
// survives a re-sort of the list.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include "app/ui/screens/password_list/entry_view_model.h"

class QVariantAnimation;

namespace kdbx {
class KdbxEntry;
}

namespace zentrel::password_list {

class PasswordListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  // Replaces the rows (a reset).
  void setEntries(std::vector<EntryViewModelPtr> entries);
  // Goes over to the new rows with row-wise changes: the view models both
  // lists hold stay where they are (both lists are in one order), the others
  // are removed and inserted in runs, and a view model replaced by one of the
  // same entry in the same place is a changed row. Falls back to a reset
  // when the lists have little in common.
  void updateEntries(std::vector<EntryViewModelPtr> entries);
  const std::vector<EntryViewModelPtr>& entries() const { return _entries; }
  // The view model of a list row (none for row 0).
  EntryViewModelPtr viewModel(int row) const;
  // The list row of the entry (identity), -1 when it is not shown.
  int rowOf(const std::shared_ptr<kdbx::KdbxEntry>& entry) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Row 0 (the room above the entries) is never the current row.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<EntryViewModelPtr> _entries;
};

// "📁️  G1 » G2": the group names below the root group; none for an entry
// directly in the root group.
std::optional<QString> groupPathLine(const EntryViewModel& viewModel);

// What the delegate needs from the screen at paint time.
struct PasswordTileContext {
  std::function<std::shared_ptr<kdbx::KdbxEntry>()> selectedEntry;
  std::function<std::optional<QString>()> filterQuery;
  std::function<int()> prefixHeight;
  std::function<qreal(const QString& uuid)> swipeOffset;
  // The row's website image when there is one to show (none: the icon).
  std::function<std::optional<QPixmap>(const EntryViewModel& vm, qreal devicePixelRatio)> websiteImage;
};

class PasswordEntryTile : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 76;
  static constexpr int kIconSize = 36;  // 1.5 times the icon size of 24
  static constexpr int kBorderWidth = 4;
  static constexpr QRgb kCopyPasswordColor = 0xFF40C4FF;
  static constexpr QRgb kCopyUsernameColor = 0xFFEEFF41;

  PasswordEntryTile(PasswordTileContext context, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The colour of a selected row's glyph and label.
  static QColor selectionColor(bool darkTheme);
  // Paints one entry row into `rect` (the tile moved by the swipe offset).
  void paintEntry(QPainter* painter, const QStyleOptionViewItem& option, const EntryViewModel& vm,
                  qreal offset) const;

 private:
  PasswordTileContext _context;
};

class PasswordListView : public QListView {
  Q_OBJECT
 public:
  explicit PasswordListView(QWidget* parent = nullptr);

  PasswordListModel* entryModel() const { return _model; }
  // The current sideways offset of the entry's row (0 at rest).
  qreal swipeOffset(const QString& uuid) const { return _offsets.value(uuid, 0.0); }
  // Called before the rows are painted.
  std::function<void()> onPaint;
  // Slides the row back to rest in 200 ms.
  void slideBack(const QString& uuid);
  // The share of the row width a drag must pass to copy.
  static constexpr qreal kSwipeThreshold = 0.4;
  static constexpr int kSlideBackMs = 200;
  // Space below the last row, clear of the add button.
  static constexpr int kBottomPadding = 88;
  // The notices above the entries: a widget of the view's own, laid over
  // row 0 (which takes its height) and scrolled with the rows. It is no
  // editor of a row, so no relayout of the rows touches it while it has the
  // keyboard. The caller keeps it alive; none takes it off (it is hidden).
  void setPrefixWidget(QWidget* widget);
  QWidget* prefixWidget() const { return _prefixWidget; }

 signals:
  void entryClicked(zentrel::password_list::EntryViewModelPtr vm);
  // towardsEnd: towards the end of the reading direction, to the right or,
  // right to left, to the left (the password); else the user name.
  void entrySwiped(zentrel::password_list::EntryViewModelPtr vm, bool towardsEnd);
  void entryContextMenu(zentrel::password_list::EntryViewModelPtr vm, const QPoint& globalPos);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void placePrefix();
  PasswordListModel* _model;
  QPointer<QWidget> _prefixWidget;
  QHash<QString, qreal> _offsets;
  QHash<QString, QPointer<QVariantAnimation>> _animations;
  EntryViewModelPtr _pressed;
  QPoint _pressPos;
  bool _dragging = false;
};

}  // namespace zentrel::password_list
