#pragma once

// Keeps the view models of the group list current: it follows the set of
// open databases and the changed-objects stream of each of them and builds
// the view models anew after every change ("Rebuilding flat group list.").

#include <memory>
#include <vector>

#include <QObject>

#include "app/ui/screens/group_list/group_view_model.h"
#include "base/value_stream.h"

namespace zentrel::group_list {

class GroupListBuilder : public QObject {
  Q_OBJECT
 public:
  // With a root group only its subtree, in its own database.
  GroupListBuilder(KdbxBloc* bloc, GroupPtr rootGroup = nullptr, QObject* parent = nullptr);

  const std::vector<GroupViewModelPtr>& viewModels() const { return _viewModels; }
  KdbxBloc* bloc() const { return _bloc; }
  // Builds now (also done after every change).
  void rebuild();

 signals:
  void rebuilt();

 private:
  void followFiles(const OpenedKdbxFiles& files);

  KdbxBloc* _bloc;
  GroupPtr _rootGroup;
  std::vector<GroupViewModelPtr> _viewModels;
  Subscription _openedFiles;
  std::vector<Subscription> _dirty;
};

}  // namespace zentrel::group_list
