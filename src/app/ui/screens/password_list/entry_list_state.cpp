#include "app/ui/screens/password_list/entry_list_state.h"

#include <algorithm>
#include <unordered_map>

#include <QElapsedTimer>

#include "app/bloc/kdbx_bloc.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "base/logging.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_file.h"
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

void EntryListState::updateAllEntries() {
  QElapsedTimer timer;
  timer.start();
  std::vector<EntryViewModelPtr> models;
  std::unordered_map<const kdbx::KdbxFile*, int> order;
  for (std::size_t i = 0; i < _files.size(); ++i) order.emplace(_files[i].get(), static_cast<int>(i));
  for (const auto& entry : _filter->getEntries(_files)) {
    auto vm = _bloc ? std::make_shared<EntryViewModel>(entry, *_bloc)
                    : std::make_shared<EntryViewModel>(entry, std::nullopt);
    const auto file = entry->file();
    const auto it = order.find(file.get());
    if (it != order.end()) vm->setRegistryOrder(it->second);
    models.push_back(std::move(vm));
  }
  std::stable_sort(models.begin(), models.end(), EntryViewModelLess{});
  // View models comparing as 0 are one element (the first one kept).
  models.erase(std::unique(models.begin(), models.end(),
                           [](const EntryViewModelPtr& a, const EntryViewModelPtr& b) { return a->compareTo(*b) == 0; }),
               models.end());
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
