#pragma once

// The action menu of a group row ("Create Subgroup", "Edit", "Delete") and
// the actions themselves. Deleting moves an empty group into the recycle
// bin and offers "Undo"; a group that still holds groups or entries is
// refused with an alert.

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/ui/screens/group_list/group_view_model.h"

class QWidget;

namespace zentrel::group_list {

inline constexpr const char* kGroupActionsRoute = "/dialog/groupActions";

// The actions the menu offers for the group, in order: "create" unless in a
// recycle bin, "edit", "delete" unless a root group or in a recycle bin.
QStringList groupActionNames(const GroupViewModel& vm);

// Shows the menu and runs the chosen action.
QCoro::Task<void> showGroupActions(QWidget* context, GroupViewModelPtr vm);
// Runs one action by name; StateError "Invalid action <name>" for others.
QCoro::Task<void> runGroupAction(QWidget* context, GroupViewModelPtr vm, QString action);

}  // namespace zentrel::group_list
