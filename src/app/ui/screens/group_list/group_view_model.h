#pragma once

// The groups of the open databases as one flat list in tree order
// (`GroupViewModel`, built by `createViewModels`), and the group list's
// selection model (`GroupFilter`): the directly selected groups and the
// groups they cover (their subtrees outside the recycle bin).

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QColor>
#include <QString>

#include "app/bloc/kdbx_bloc.h"
#include "app/ui/widgets/icon_font.h"

namespace kdbx {
class KdbxGroup;
}

namespace zentrel::group_list {

enum class GroupListMode { manage, multiSelectForFilter, singleSelect };

using GroupPtr = std::shared_ptr<kdbx::KdbxGroup>;
using GroupSet = std::vector<GroupPtr>;

class GroupViewModel {
 public:
  GroupViewModel(KdbxOpenedFile openedFile, GroupPtr group, int depth, bool inRecycleBin);

  const KdbxOpenedFile& openedFile() const { return _openedFile; }
  const GroupPtr& group() const { return _group; }
  int depth() const { return _depth; }
  bool inRecycleBin() const { return _inRecycleBin; }

  // A root group: the database name; others: their Name; "(Unnamed)" for
  // an empty or missing text. The name as rows show it: of a long one its
  // start (bounded_text::prefix).
  const QString& name() const { return _name; }
  // The glyph of IconID; without one the glyph of the database's source.
  IconGlyph icon() const { return _icon; }
  // The database's colour, or none.
  const std::optional<QColor>& color() const { return _color; }
  bool isRoot() const { return _isRoot; }

  // Same group object.
  friend bool operator==(const GroupViewModel& a, const GroupViewModel& b) { return a._group == b._group; }

 private:
  KdbxOpenedFile _openedFile;
  GroupPtr _group;
  int _depth;
  bool _inRecycleBin;
  QString _name;
  IconGlyph _icon;
  std::optional<QColor> _color;
  bool _isRoot;
};

using GroupViewModelPtr = std::shared_ptr<const GroupViewModel>;

// Without file or group: every open database's tree in the registry's
// order, each root at `depth`. Otherwise the group's own tree in its
// database, in pre-order; the recycle bin and everything below it are
// marked inRecycleBin.
std::vector<GroupViewModelPtr> createViewModels(const KdbxBloc& bloc, const std::optional<KdbxOpenedFile>& file,
                                                const GroupPtr& group, int depth = 0, bool inRecycleBin = false);

// The group's own tree in its database (what the overload above does with a file).
std::vector<GroupViewModelPtr> createViewModels(const KdbxOpenedFile& file, const GroupPtr& group, int depth = 0,
                                                bool inRecycleBin = false);

// The selection model over one list of view models.
class GroupFilter {
 public:
  explicit GroupFilter(std::vector<GroupViewModelPtr> viewModels);

  // Selects directly and covers the subtree (recycle-bin groups left out).
  void add(const GroupViewModelPtr& viewModel);
  void addAll(const std::vector<GroupViewModelPtr>& viewModels);
  // Unselects; the covered set is recomputed from the groups still selected,
  // so what another selected ancestor covers stays covered.
  void remove(const GroupViewModelPtr& viewModel);
  void clear();

  // StateError "no view model for group <group>" for a group not listed.
  const GroupViewModelPtr& vmByGroup(const kdbx::KdbxGroup& group) const;
  bool contains(const kdbx::KdbxGroup& group) const { return _byGroup.count(&group) != 0; }

  bool isSelected(const kdbx::KdbxGroup& group) const { return _selected.count(&group) != 0; }
  bool isCovered(const kdbx::KdbxGroup& group) const { return _covered.count(&group) != 0; }
  std::size_t selectedCount() const { return _selected.size(); }
  std::size_t coveredCount() const { return _covered.size(); }
  // The directly selected groups, in list order.
  GroupSet selectedGroups() const;
  const std::vector<GroupViewModelPtr>& viewModels() const { return _viewModels; }
  // Every listed group is directly selected.
  bool allSelected() const { return !_viewModels.empty() && _selected.size() == _viewModels.size(); }

  // A new model over new view models, selecting the groups of `selected`
  // that are listed there.
  static GroupFilter carriedOver(std::vector<GroupViewModelPtr> viewModels, const GroupSet& selected);

 private:
  void cover(const GroupViewModel& viewModel);

  std::vector<GroupViewModelPtr> _viewModels;
  std::unordered_map<const kdbx::KdbxGroup*, GroupViewModelPtr> _byGroup;
  std::unordered_set<const kdbx::KdbxGroup*> _selected;
  std::unordered_set<const kdbx::KdbxGroup*> _covered;
};

}  // namespace zentrel::group_list
