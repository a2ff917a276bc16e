#pragma once

// The group list screen: the groups of all open databases (or of one
// database below a root group) to filter the password list by, to pick one
// group (a move target), or to manage them. Its route completes with the
// directly selected groups, or without result when closed.
//
//   auto picked = co_await GroupListFlat::pickGroup(this, entry->parent());
//   if (picked) file->move(entry, *picked);

#include <memory>
#include <optional>

#include <QMetaType>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/group_list/group_view_model.h"

class QAction;

namespace zentrel {
class AppBar;
}

namespace zentrel::group_list {

class GroupListBuilder;
class GroupListFlatList;

class GroupListFlat : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/group_list_flat/}";

  struct Args {
    GroupSet initialSelection;
    GroupListMode mode = GroupListMode::multiSelectForFilter;
    // Only this group's subtree, in its own database.
    GroupPtr rootGroup;
    // Left out of the list with its whole subtree (a group that is moved).
    GroupPtr excludedSubtree;
  };

  GroupListFlat(const Scope& scope, Args args, QWidget* parent = nullptr);
  ~GroupListFlat() override;

  static RoutePtr route(Args args);
  // The groups a finished route gave; none when it was closed without choosing.
  static std::optional<GroupSet> resultOf(const QVariant& result);
  // The single-select list of the database of `current` (its root and
  // subtree), `current` preselected; the chosen group, none when closed.
  // With `excludedSubtree` that group and its sub-groups are not offered.
  static QCoro::Task<GroupPtr> pickGroup(QWidget* context, GroupPtr current, GroupPtr excludedSubtree = nullptr);

  GroupListMode mode() const { return _args.mode; }
  const GroupFilter* filter() const { return _filter.get(); }
  GroupListFlatList* list() const { return _list; }
  AppBar* appBar() const { return _appBar; }
  QAction* saveAction() const { return _save; }
  QAction* confirmAction() const { return _confirm; }
  QAction* closeAction() const { return _close; }

  // Closes the screen with the directly selected groups.
  void popResult();
  // Saves every dirty database that can be written, in the registry's
  // order, then tells which were saved.
  QCoro::Task<void> saveAll();

 private:
  void rebuild();
  void onChanged(const GroupViewModelPtr& vm, bool value);
  void updateSaveAction();
  static QCoro::Task<void> openEditor(QPointer<GroupListFlat> self, GroupPtr group);

  const Scope& _scope;
  Args _args;
  KdbxBloc* _bloc;
  GroupListBuilder* _builder;
  std::unique_ptr<GroupFilter> _filter;
  bool _initialized = false;
  AppBar* _appBar;
  GroupListFlatList* _list;
  QAction* _close;
  QAction* _save;
  QWidget* _saveButton;
  QAction* _confirm = nullptr;
  bool _saving = false;
};

}  // namespace zentrel::group_list

Q_DECLARE_METATYPE(zentrel::group_list::GroupSet)
