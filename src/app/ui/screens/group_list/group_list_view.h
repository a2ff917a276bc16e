#pragma once

// The group list itself: a header (in filter mode the description and the
// select-all link) above a list view whose delegate (`GroupListTile`)
// paints each row - depth bar, check box or radio button, icon, name and a
// "more" button - and turns clicks into changes. Rows are painted on demand.
// `GroupListFlatList` shows a selection model; `GroupFilterFlatList` is the
// drawer's list with its own model.

#include <functional>
#include <memory>
#include <optional>

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include "app/ui/screens/group_list/group_view_model.h"

class QKeyEvent;
class QLabel;
class QListView;
class QPushButton;

namespace zentrel::group_list {

class GroupListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit GroupListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void setFilter(const GroupFilter* filter);
  const GroupFilter* filter() const { return _filter; }
  const GroupViewModelPtr& viewModel(int row) const { return _filter->viewModels()[static_cast<std::size_t>(row)]; }
  // Repaints every row (after a selection change).
  void refresh();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  const GroupFilter* _filter = nullptr;
};

// The row delegate.
class GroupListTile : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kIndentPerLevel = 16;
  static constexpr int kIconSize = 24;
  static constexpr int kLongPressMs = 500;

  GroupListTile(GroupListMode mode, QObject* parent = nullptr);

  // Whether the keyboard is on the "more" button of the current row (the
  // ring is drawn around the button instead of the row).
  std::function<bool()> moreFocused;
  // What a click on the row (not on its box or its button) asks for: none
  // when the row does not react (a covered row of the filter).
  std::optional<bool> rowValue(const GroupFilter& filter, int row) const;

  // The parts of a row, inside the row's rectangle.
  QRect depthBarRect(const QRect& row, const GroupViewModel& vm) const;
  QRect selectRect(const QRect& row, const GroupViewModel& vm) const;
  QRect iconRect(const QRect& row, const GroupViewModel& vm) const;
  QRect moreRect(const QRect& row) const;
  // A rectangle placed for left to right, as the row's direction shows it.
  QRect visualRect(const QRect& row, const QRect& logical) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 signals:
  // The row's selection control or the row itself asks for a new value.
  void changed(int row, bool value);
  void moreActions(int row);

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  const GroupFilter* filterOf(const QModelIndex& index) const;
  QPixmap iconPixmap(const GroupViewModel& vm, const QColor& color, qreal dpr) const;

  GroupListMode _mode;
  QTimer _longPress;
  int _pressedRow = -1;
  bool _longPressFired = false;
  mutable QHash<QString, QPixmap> _customIcons;  // by UUID; null: does not decode
};

class GroupListFlatList : public QWidget {
  Q_OBJECT
 public:
  GroupListFlatList(GroupListMode mode, QWidget* parent = nullptr);

  // Shows the model (the caller keeps it alive until the next call).
  void setFilter(const GroupFilter* filter);
  const GroupFilter* filter() const { return _model->filter(); }
  GroupListMode mode() const { return _mode; }

  QListView* listView() const { return _view; }
  GroupListTile* tile() const { return _tile; }
  // The header's select-all link (filter mode only).
  QPushButton* selectAllButton() const { return _selectAll; }
  // Rectangles of a row's parts in the list view's viewport.
  QRect rowRect(int row) const;
  QRect selectRect(int row) const;
  QRect moreRect(int row) const;
  // The row of a group, -1 when not listed.
  int rowOf(const kdbx::KdbxGroup& group) const;
  // Repaints after the model changed.
  void refresh();
  // The keyboard is on the current row's "more" button (Right from the
  // row, Left right to left; the other way, Up or Down go back to the row).
  bool isMoreFocused() const { return _moreFocused; }
  // "Select All" or "Deselect All", as the filter stands.
  void refreshSelectAll();

 signals:
  void changed(const zentrel::group_list::GroupViewModelPtr& viewModel, bool value);
  void changedAll(bool value);
  void moreActions(const zentrel::group_list::GroupViewModelPtr& viewModel);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The keys of the row with the focus: Return, Enter and Space do what a
  // click does (on the row, or on its "more" button while that has the
  // keyboard), the Menu key and Shift+F10 open the row's actions.
  bool rowKey(QKeyEvent* key);
  void setMoreFocused(bool on);

  GroupListMode _mode;
  bool _moreFocused = false;
  QListView* _view;
  GroupListModel* _model;
  GroupListTile* _tile;
  QWidget* _header = nullptr;
  QPushButton* _selectAll = nullptr;
};

// The drawer's group tree: the list in filter mode over its own model,
// rebuilt over every new list of view models carrying the selection over.
class GroupFilterFlatList : public QWidget {
  Q_OBJECT
 public:
  GroupFilterFlatList(GroupSet initialSelection, QWidget* parent = nullptr);

  // New view models (the first call selects the initial selection).
  void setViewModels(std::vector<GroupViewModelPtr> viewModels);
  const GroupFilter* filter() const { return _filter.get(); }
  GroupListFlatList* list() const { return _list; }
  // Opens the action menu of a row (the owner connects it).
  std::function<void(const GroupViewModelPtr&)> onMoreActions;

 signals:
  // The directly selected groups after each change.
  void selectionChanged(const zentrel::group_list::GroupSet& groups);

 private:
  GroupSet _initialSelection;
  std::unique_ptr<GroupFilter> _filter;
  GroupListFlatList* _list;
};

}  // namespace zentrel::group_list
