/*
 * Flattens the group trees of open databases into row data and keeps a selection over the result.
 * createViewModels hands each tree to walk, which makes one GroupViewModel per group; name, icon
 * and colour are worked out once in its constructor, so a later change to the group shows only in
 * a newly built list. GroupFilter indexes such a list by group address. Its sets hold bare
 * pointers, which stay valid because the view models it keeps share ownership of the groups.
 */
#include "app/ui/screens/group_list/group_view_model.h"

#include "app/bloc/app_data.h"
#include "app/utils/bounded_text.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_list {
namespace {

// The name a row shows. The root's is the database's name, which names the
// file like a file name does: as the characters it is made of (marks that
// turn the reading direction show as marks, as wherever a database or file
// is named). Of a long name (megabytes from a file) the row keeps what a
// line shows.
QString nameOf(const KdbxOpenedFile& file, kdbx::KdbxGroup& group, bool isRoot) {
  std::optional<QString> name;
  // A name that can't be read must not cost the whole list: the exception leaves `name` unset and
  // the row shows "(Unnamed)".
  try {
    name = isRoot ? file.kdbxFile()->meta()->databaseName().get() : group.name().get();
  } catch (const std::exception&) {
  }
  if (!name || name->isEmpty()) return QStringLiteral("(Unnamed)");
  if (isRoot) return bounded_text::name(*name);
  return name->size() > bounded_text::kLineChars ? bounded_text::prefix(*name) : *name;
}

// An icon whose read throws counts as no icon and falls back to the glyph of the file source, too.
IconGlyph iconOf(const KdbxOpenedFile& file, kdbx::KdbxGroup& group) {
  std::optional<kdbx::KdbxIcon> icon;
  try {
    icon = group.icon().get();
  } catch (const std::exception&) {
  }
  if (icon) return PredefinedIcons::iconFor(*icon);
  return FileSourceIconUi::iconData(file.fileSource()->displayIcon());
}

// Pre-order: a parent is pushed before its children. A root at depth 0 with children A (holding
// A1) and B gives root 0, A 1, A1 2, B 1.
void walk(const KdbxOpenedFile& file, const std::shared_ptr<kdbx::KdbxGroup>& recycleBin, const GroupPtr& group,
          int depth, bool inRecycleBin, std::vector<GroupViewModelPtr>& out) {
  const bool inBin = inRecycleBin || group == recycleBin;
  out.push_back(std::make_shared<const GroupViewModel>(file, group, depth, inBin));
  for (const auto& child : group->groups()) walk(file, recycleBin, child, depth + 1, inBin, out);
}

}  // namespace

GroupViewModel::GroupViewModel(KdbxOpenedFile openedFile, GroupPtr group, int depth, bool inRecycleBin)
    : _openedFile(std::move(openedFile)), _group(std::move(group)), _depth(depth), _inRecycleBin(inRecycleBin) {
  // Must come before nameOf, which takes _isRoot. The body reads the members because the
  // parameters have been moved from.
  _isRoot = !_group->parent();
  _name = nameOf(_openedFile, *_group, _isRoot);
  _icon = iconOf(_openedFile, *_group);
  _color = _openedFile.openedFile() ? _openedFile.openedFile()->color() : std::nullopt;
}

std::vector<GroupViewModelPtr> createViewModels(const KdbxBloc& bloc, const std::optional<KdbxOpenedFile>& file,
                                                const GroupPtr& group, int depth, bool inRecycleBin) {
  std::vector<GroupViewModelPtr> out;
  // Both are needed to pick one tree: a file without a group, or a group without a file, lists
  // every open database.
  if (!file || !group) {
    for (const auto& opened : bloc.openedFiles().values()) {
      const auto& kdbxFile = opened.kdbxFile();
      if (!kdbxFile || kdbxFile->isDisposed()) continue;
      walk(opened, kdbxFile->recycleBin(), kdbxFile->rootGroup(), depth, inRecycleBin, out);
    }
    return out;
  }
  return createViewModels(*file, group, depth, inRecycleBin);
}

std::vector<GroupViewModelPtr> createViewModels(const KdbxOpenedFile& file, const GroupPtr& group, int depth,
                                                bool inRecycleBin) {
  std::vector<GroupViewModelPtr> out;
  // The file must still have its kdbxFile and the group must not be null; neither is checked here.
  walk(file, file.kdbxFile()->recycleBin(), group, depth, inRecycleBin, out);
  return out;
}

// --- GroupFilter -------------------------------------------------------------

GroupFilter::GroupFilter(std::vector<GroupViewModelPtr> viewModels) : _viewModels(std::move(viewModels)) {
  _byGroup.reserve(_viewModels.size());
  // emplace keeps the first view model of a group. allSelected() compares set and list sizes, so
  // it counts on each group being listed once.
  for (const auto& vm : _viewModels) _byGroup.emplace(vm->group().get(), vm);
}

const GroupViewModelPtr& GroupFilter::vmByGroup(const kdbx::KdbxGroup& group) const {
  auto it = _byGroup.find(&group);
  if (it == _byGroup.end()) throw kdbx::StateError(QStringLiteral("no view model for group ") + group.toString());
  return it->second;
}

void GroupFilter::cover(const GroupViewModel& viewModel) {
  // Sub-groups left out of the list (the subtree of a group being moved)
  // are skipped.
  for (const auto& g : viewModel.group()->getAllGroups()) {
    auto it = _byGroup.find(g.get());
    // The bin flag comes from the listed view model, so selecting a group inside the recycle bin
    // selects it but covers nothing there.
    if (it != _byGroup.end() && !it->second->inRecycleBin()) _covered.insert(g.get());
  }
}

void GroupFilter::add(const GroupViewModelPtr& viewModel) {
  // The lookup throws for an unlisted group before either set changes. In addAll, the groups added
  // before the throw stay selected.
  _selected.insert(vmByGroup(*viewModel->group())->group().get());
  cover(*viewModel);
}

void GroupFilter::addAll(const std::vector<GroupViewModelPtr>& viewModels) {
  for (const auto& vm : viewModels) add(vm);
}

void GroupFilter::remove(const GroupViewModelPtr& viewModel) {
  _selected.erase(viewModel->group().get());
  // Covered groups don't record who covers them, so the set is rebuilt. With A and its child B
  // selected, removing A leaves only B's subtree covered.
  _covered.clear();
  for (const auto& vm : _viewModels) {
    if (_selected.count(vm->group().get())) cover(*vm);
  }
}

void GroupFilter::clear() {
  _selected.clear();
  _covered.clear();
}

GroupSet GroupFilter::selectedGroups() const {
  GroupSet out;
  out.reserve(_selected.size());
  // _selected has no order of its own, so the list is walked to get one.
  for (const auto& vm : _viewModels) {
    if (_selected.count(vm->group().get())) out.push_back(vm->group());
  }
  return out;
}

GroupFilter GroupFilter::carriedOver(std::vector<GroupViewModelPtr> viewModels, const GroupSet& selected) {
  GroupFilter filter(std::move(viewModels));
  for (const auto& g : selected) {
    // Groups that are null or gone from the new list are dropped; without the contains check
    // vmByGroup would throw.
    if (g && filter.contains(*g)) filter.add(filter.vmByGroup(*g));
  }
  return filter;
}

}  // namespace zentrel::group_list
