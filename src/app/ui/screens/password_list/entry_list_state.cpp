#include "app/ui/screens/password_list/entry_list_state.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <QElapsedTimer>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "base/logging.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_node_index.h"
#include "plugins/autofill/autofill_bridge.h"

namespace zentrel::password_list {

namespace {
const Logger& logger() {
  static const Logger l("password_list");
  return l;
}
}  // namespace

EntryListState::EntryListState(const KdbxBloc* bloc, QObject* parent)
    : QObject(parent), _bloc(bloc), _filter(GroupFilter::defaultGroupFilter()) {}

void EntryListState::setFiles(std::vector<std::shared_ptr<kdbx::KdbxFile>> files) {
  _files = std::move(files);
  updateAllEntries();
}

const std::vector<EntryViewModelPtr>& EntryListState::shownEntries() const {
  return _filtered ? *_filtered : _allEntries;
}

namespace {

// A value that changes whenever the group or one of its ancestors changes,
// moves or is replaced; made once per group and pass.
class GroupStamps {
 public:
  // Changes with the names and the places of the group and its ancestors
  // (what the view models show of them).
  std::uint64_t of(const kdbx::KdbxGroup* group) {
    if (!group) return 0;
    const auto it = _stamps.find(group);
    if (it != _stamps.end()) return it->second;
    const auto parent = group->parent();
    std::uint64_t h = of(parent.get());
    h = (h ^ reinterpret_cast<std::uintptr_t>(group)) * 0x100000001b3ULL;
    const auto name = const_cast<kdbx::KdbxGroup*>(group)->name().get();
    h = (h ^ (name ? qHash(*name) + 1 : 0)) * 0x100000001b3ULL;
    _stamps.emplace(group, h);
    return h;
  }
  const std::shared_ptr<const EntryViewModel::GroupPath>& pathOf(const kdbx::KdbxGroup* group) {
    auto& path = _paths[group];
    if (!path) path = EntryViewModel::GroupPath::of(group);
    return path;
  }

 private:
  std::unordered_map<const kdbx::KdbxGroup*, std::uint64_t> _stamps;
  std::unordered_map<const kdbx::KdbxGroup*, std::shared_ptr<const EntryViewModel::GroupPath>> _paths;
};

}  // namespace

void EntryListState::updateAllEntries() {
  QElapsedTimer timer;
  timer.start();
  // Once per database: its place in the registry's order and its colour.
  struct FileInfo {
    int order = 0;
    std::optional<QColor> color;
  };
  std::unordered_map<const kdbx::KdbxFile*, FileInfo> files;
  for (std::size_t i = 0; i < _files.size(); ++i) {
    FileInfo info;
    info.order = static_cast<int>(i);
    if (_bloc) {
      const KdbxOpenedFile record = _bloc->fileForKdbxFile(*_files[i]);
      if (record.openedFile()) info.color = record.openedFile()->color();
    }
    files.emplace(_files[i].get(), std::move(info));
  }
  const bool sameFilter = _madeFilter == _filter;
  if (!sameFilter) _made.clear();
  GroupStamps groups;
  std::unordered_map<const kdbx::KdbxEntry*, Made> made;
  std::vector<EntryViewModelPtr> added;
  const auto entries = _filter->getEntries(_files);
  made.reserve(entries.size());
  for (const auto& entry : entries) {
    // An entry listed twice is one row: the first one stays.
    if (made.count(entry.get())) continue;
    Made m;
    m.entryModifications = kdbx::modificationCount(*entry);
    const auto parent = entry->parent();
    m.parent = parent.get();
    m.groupStamp = groups.of(m.parent);
    const auto file = entry->file();
    const auto fileIt = files.find(file.get());
    const FileInfo info = fileIt != files.end() ? fileIt->second : FileInfo{};
    const auto before = _made.find(entry.get());
    if (before != _made.end() && before->second.entryModifications == m.entryModifications &&
        before->second.parent == m.parent && before->second.groupStamp == m.groupStamp &&
        before->second.vm->fileColor() == info.color && before->second.vm->registryOrder() == info.order) {
      m.vm = before->second.vm;
    } else {
      auto vm = std::make_shared<EntryViewModel>(entry, info.color, groups.pathOf(m.parent));
      vm->setRegistryOrder(info.order);
      m.vm = vm;
      added.push_back(m.vm);
    }
    made.emplace(entry.get(), std::move(m));
  }
  std::sort(added.begin(), added.end(), EntryViewModelLess{});
  std::vector<EntryViewModelPtr> models;
  if (sameFilter && !_allEntries.empty()) {
    // The kept view models are in order already: drop the others, merge in
    // the new ones.
    std::vector<EntryViewModelPtr> kept;
    kept.reserve(made.size());
    for (const auto& vm : _allEntries) {
      const auto it = made.find(vm->entry().get());
      if (it != made.end() && it->second.vm == vm) kept.push_back(vm);
    }
    if (added.empty()) {
      models = std::move(kept);
    } else {
      models.reserve(kept.size() + added.size());
      std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(models),
                 EntryViewModelLess{});
    }
  } else {
    models = std::move(added);
  }
  _made = std::move(made);
  _madeFilter = _filter;
  _allEntries = std::move(models);
  logger().finer(QStringLiteral("Updated all entries: ") + QString::number(_allEntries.size()) +
                 QStringLiteral(" in ") + QString::number(timer.elapsed()) + QStringLiteral("ms"));
  emit changed();
}

void EntryListState::setFilter(GroupFilterPtr filter) {
  _filter = filter ? std::move(filter) : GroupFilter::defaultGroupFilter();
  updateAllEntries();
}

void EntryListState::createGroupFilter(const std::vector<std::shared_ptr<kdbx::KdbxGroup>>& groups) {
  if (groups.empty()) {
    setFilter(GroupFilter::defaultGroupFilter());
    return;
  }
  _filtered.reset();
  _searchText.clear();
  emit searchTextReplaced(_searchText);
  setFilter(GroupFilter::forGroups(groups));
}

int EntryListState::updateFilterQuery(const QString& query) {
  logger().info(QStringLiteral("query changed to ") + query);
  _searchText = query;
  auto result = filterEntries(_allEntries, query);
  if (!_mounted) {
    logger().log(LogLevel::SEVERE, QStringLiteral("No longer mounted after updating filter query."), std::nullopt,
                 QStringLiteral("EntryListState::updateFilterQuery"));
    return 0;
  }
  const int count = static_cast<int>(result.size());
  _query = query;
  _filtered = std::move(result);
  if (count > 0) {
    const bool selectedShown =
        _selected && std::any_of(_filtered->begin(), _filtered->end(),
                                 [&](const EntryViewModelPtr& vm) { return vm->entry() == _selected; });
    if (!selectedShown) select(_filtered->front()->entry(), EntrySelectionType::passiveHighlight);
  }
  emit changed();
  return count;
}

void EntryListState::cancelFilter() {
  _query.reset();
  _filtered.reset();
  emit changed();
}

void EntryListState::startSearch() {
  const bool eitherNone = !_query || !_filtered;
  if (!_query) _query = QString();
  if (eitherNone) _filtered = _allEntries;
  emit changed();
  emit searchFocusRequested();
}

void EntryListState::enterSearchMode() {
  _filtered = _allEntries;
  emit changed();
  emit searchFocusRequested();
}

void EntryListState::setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry) {
  if (_selected == entry) return;
  _selected = std::move(entry);
  emit changed();
}

void EntryListState::select(const std::shared_ptr<kdbx::KdbxEntry>& entry, EntrySelectionType type) {
  _selected = entry;
  emit entrySelected(entry, type);
}

void EntryListState::selectNextEntry(int step) {
  const auto& list = shownEntries();
  if (list.empty()) return;
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const EntryViewModelPtr& vm) { return _selected && vm->entry() == _selected; });
  std::size_t next = 0;
  if (it != list.end()) {
    const auto n = static_cast<long>(list.size());
    const long at = static_cast<long>(it - list.begin());
    next = static_cast<std::size_t>(((at + step) % n + n) % n);
  }
  select(list[next]->entry(), EntrySelectionType::passiveHighlight);
  emit changed();
}

void EntryListState::handleShortcut(const KeyboardShortcut& event, bool focusInForeignTextField) {
  switch (event.type) {
    case KeyboardShortcutType::search:
      startSearch();
      return;
    case KeyboardShortcutType::moveUp:
      if (!focusInForeignTextField) selectNextEntry(-1);
      return;
    case KeyboardShortcutType::moveDown:
      if (!focusInForeignTextField) selectNextEntry(1);
      return;
    case KeyboardShortcutType::escape:
      if (!focusInForeignTextField) cancelFilter();
      return;
    default:
      return;
  }
}

std::optional<QString> EntryListState::autofillSearchTerm(const AutofillMetadata& metadata) {
  for (const auto& domain : metadata.webDomains) {
    if (!domain.domain.isEmpty()) return domain.domain;
  }
  for (const QString& package : metadata.packageNames) {
    if (package != QLatin1String("android")) return package;
  }
  return std::nullopt;
}

std::optional<EntryListState::AutofillFilterResult> EntryListState::applyAutofillMetadata(
    const std::optional<AutofillMetadata>& metadata) {
  if (!_mounted) return std::nullopt;
  const bool same = metadata ? (_autofill && _autofill->packageNames == metadata->packageNames &&
                                _autofill->webDomains == metadata->webDomains)
                             : !_autofill;
  if (same) return std::nullopt;
  _autofill = metadata ? std::make_shared<const AutofillMetadata>(*metadata) : nullptr;
  AutofillFilterResult result;
  if (metadata) result.term = autofillSearchTerm(*metadata);
  if (result.term) {
    _searchText = *result.term;
    emit searchTextReplaced(_searchText);
    result.matches = updateFilterQuery(*result.term);
  } else {
    emit changed();
  }
  return result;
}

}  // namespace zentrel::password_list
