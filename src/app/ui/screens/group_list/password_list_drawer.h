#pragma once

// The password list's drawer: a "Zentrel" header above the group tree of
// all open databases with check boxes; every tick reports the directly
// selected groups. Each new drawer reports that it was opened.

#include <QWidget>

#include "app/ui/navigation/scope.h"
#include "app/ui/screens/group_list/group_view_model.h"

namespace zentrel::group_list {

class GroupFilterFlatList;
class GroupListBuilder;

class PasswordListDrawer : public QWidget {
  Q_OBJECT
 public:
  PasswordListDrawer(const Scope& scope, GroupSet initialSelection, QWidget* parent = nullptr);

  GroupFilterFlatList* filterList() const { return _list; }

 signals:
  void selectionChanged(const zentrel::group_list::GroupSet& groups);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const Scope& _scope;
  GroupListBuilder* _builder;
  GroupFilterFlatList* _list;
  bool _openReported = false;
};

}  // namespace zentrel::group_list
