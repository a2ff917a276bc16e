/*
 * Keeps the sorted rows of the password list up to date, together with the search result, the
 * selection and the autofill term that build on them. A change of files or filter starts a
 * numbered pass: updateAllEntries compares the stamps in `_made` with each listed entry, buildSome
 * makes view models for those that differ, and finishPass merges them with the rows that stay.
 * Until finishPass swaps the lists, views go on reading the previous rows. A search result in
 * place is then adjusted by followEntrySet rather than searched afresh, and `changed` tells the
 * views to redraw.
 */
#include "app/ui/screens/password_list/entry_list_state.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <QElapsedTimer>
#include <QTimer>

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

// The filter is set from the start because updateAllEntries dereferences it without a check;
// setFilter keeps it non-null in the same way.
EntryListState::EntryListState(const KdbxBloc* bloc, QObject* parent)
    : QObject(parent), _bloc(bloc), _filter(GroupFilter::defaultGroupFilter()) {}

void EntryListState::setFiles(std::vector<std::shared_ptr<kdbx::KdbxFile>> files) {
  _files = std::move(files);
  updateAllEntries();
}

// Gives a reference into the state itself, so it must not be held across a new pass or a change of
// the search.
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
    // Zero stands for "no group" and ends the climb through the parents.
    if (!group) return 0;
    const auto it = _stamps.find(group);
    if (it != _stamps.end()) return it->second;
    const auto parent = group->parent();
    // The parent's stamp is mixed in first, so renaming or moving an ancestor changes the stamps
    // of all groups below it. The address covers a group replaced by another of the same name.
    std::uint64_t h = of(parent.get());
    h = (h ^ reinterpret_cast<std::uintptr_t>(group)) * 0x100000001b3ULL;
    const auto name = const_cast<kdbx::KdbxGroup*>(group)->name().get();
    // The added 1 keeps a group without a name apart from one whose name hashes to 0.
    h = (h ^ (name ? qHash(*name) + 1 : 0)) * 0x100000001b3ULL;
    _stamps.emplace(group, h);
    return h;
  }
  // One path object is shared by all view models of a group in this pass. The returned reference
  // survives later insertions, since an unordered_map does not move its elements.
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

// A pass in progress: the entries that need a new view model, and the new
// ones made so far (in order).
struct EntryListState::Build {
  struct Todo {
    std::shared_ptr<kdbx::KdbxEntry> entry;
    Made* made = nullptr;
    // Copied into `made` only once the view model exists. If the pass is dropped before that, the
    // node still pairs its old view model with the old stamps, and the next pass compares
    // correctly.
    Made next;  // the stamps the view model is made for
    std::optional<QColor> color;
    int order = 0;
    std::shared_ptr<const EntryViewModel::GroupPath> path;
  };
  std::vector<Todo> todo;
  std::size_t next = 0;
  // What the pass lists without a new view model while it is not shown.
  std::vector<Made*> ready;
  // The made view models in order, with their nodes.
  std::vector<std::pair<EntryViewModelPtr, Made*>> made;
  QElapsedTimer timer;
  bool scheduled = false;
};

// Defined here because the unique_ptr to Build needs the complete type to delete it.
EntryListState::~EntryListState() = default;

void EntryListState::updateAllEntries() {
  auto build = std::make_unique<Build>();
  build->timer.start();
  // The number marks the nodes seen by this pass: a node still carrying an older number in
  // finishPass belongs to an entry that is no longer listed.
  const std::uint64_t pass = ++_pass;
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
  // Lives for this pass only, as cached stamps would hide a later rename or move.
  GroupStamps groups;
  const auto entries = _filter->getEntries(_files);
  if (_made.empty()) _made.reserve(entries.size());
  // Entries come group by group: the group's values are looked up once per run.
  const kdbx::KdbxGroup* lastParent = nullptr;
  std::uint64_t lastStamp = 0;
  FileInfo lastInfo;
  bool haveLast = false;
  for (const auto& entry : entries) {
    Made& m = _made[entry.get()];
    // An entry listed twice is one row: the first one stays.
    if (m.pass == pass) continue;
    m.pass = pass;
    const auto parent = entry->parent();
    // `haveLast` makes the first entry look up its values even when it has no parent, which would
    // otherwise equal the initial null `lastParent`.
    if (!haveLast || parent.get() != lastParent) {
      lastParent = parent.get();
      lastStamp = groups.of(lastParent);
      const auto file = entry->file();
      const auto fileIt = files.find(file.get());
      lastInfo = fileIt != files.end() ? fileIt->second : FileInfo{};
      haveLast = true;
    }
    const std::uint64_t modifications = kdbx::modificationCount(*entry);
    // The view model is reused only if everything it was made from is the same: the entry's
    // modification count, its group and that group's ancestors, and the colour and place of its
    // database.
    if (m.vm && m.entryModifications == modifications && m.parent == lastParent && m.groupStamp == lastStamp &&
        m.vm->fileColor() == lastInfo.color && m.vm->registryOrder() == lastInfo.order) {
      // Up to date but not in the list yet: a dropped pass made it. It goes to finishPass
      // directly, since the shown rows do not contain it.
      if (!m.shown) build->ready.push_back(&m);
      continue;
    }
    Build::Todo todo;
    todo.entry = entry;
    todo.made = &m;
    todo.next.entryModifications = modifications;
    todo.next.parent = lastParent;
    todo.next.groupStamp = lastStamp;
    todo.next.vm = nullptr;
    todo.color = lastInfo.color;
    todo.path = groups.pathOf(lastParent);
    todo.order = lastInfo.order;
    build->todo.push_back(std::move(todo));
    // Remembered across dropped passes, so that finishPass can find nodes that never got a row in
    // `_slots`.
    _unshown.push_back(entry.get());
  }
  // Drops a pass still in progress. The view models it already made stay in `_made` and come back
  // through `ready` if they still fit.
  _build = std::move(build);
  // Exactly 2000 new view models are still made at once; 2001 go to the event loop when building
  // in pieces is on.
  if (!_buildInPieces || _build->todo.size() <= kPiecesAbove) {
    buildSome(-1);
    finishPass();
    return;
  }
  // Every slice runs from the event loop, the first one too.
  scheduleBuild();
}

bool EntryListState::buildSome(double budgetMs) {
  Build& b = *_build;
  QElapsedTimer slice;
  slice.start();
  // An index, not an iterator, because the vector may reallocate while it grows.
  const std::size_t from = b.made.size();
  while (b.next < b.todo.size()) {
    Build::Todo& t = b.todo[b.next++];
    auto vm = std::make_shared<EntryViewModel>(std::move(t.entry), t.color, t.path);
    vm->setRegistryOrder(t.order);
    Made& m = *t.made;
    m.vm = vm;
    m.entryModifications = t.next.entryModifications;
    m.parent = t.next.parent;
    m.groupStamp = t.next.groupStamp;
    // The list still holds the entry's former view model, if it had one. Clearing the flag keeps
    // finishPass from taking that row over as unchanged.
    m.shown = false;
    b.made.emplace_back(std::move(vm), &m);
    // The clock is read after every 64th view model only, so a slice can overrun its budget by the
    // time of up to 64 of them. `b.next` counts over the whole pass, not per slice.
    if (budgetMs >= 0 && (b.next & 63) == 0 && slice.nsecsElapsed() / 1e6 >= budgetMs) break;
  }
  // This slice's view models in order, then merged with the earlier ones.
  const auto less = [](const std::pair<EntryViewModelPtr, Made*>& a, const std::pair<EntryViewModelPtr, Made*>& c) {
    return a.first->compareTo(*c.first) < 0;
  };
  const auto mid = b.made.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(mid, b.made.end(), less);
  std::inplace_merge(b.made.begin(), mid, b.made.end(), less);
  return b.next >= b.todo.size();
}

void EntryListState::scheduleBuild() {
  // At most one timer is pending per pass.
  if (!_build || _build->scheduled) return;
  _build->scheduled = true;
  Build* expected = _build.get();
  // With `this` as the context object, Qt does not run the call once the state is destroyed.
  QTimer::singleShot(0, this, [this, expected]() {
    // A newer pass replaced this one (and scheduled itself).
    if (_build.get() != expected) return;
    _build->scheduled = false;
    if (buildSome(kSliceMs)) {
      finishPass();
    } else {
      scheduleBuild();
    }
  });
}

void EntryListState::finishPass() {
  // Taken out of the member first, so isBuilding() is already false when `changed` is emitted.
  std::unique_ptr<Build> build = std::move(_build);
  const std::uint64_t pass = _pass;
  using Row = std::pair<EntryViewModelPtr, Made*>;
  const auto less = [](const Row& a, const Row& c) { return a.first->compareTo(*c.first) < 0; };
  std::vector<Row> added = std::move(build->made);
  if (!build->ready.empty()) {
    // Made by an earlier pass that did not finish.
    std::vector<Row> ready;
    ready.reserve(build->ready.size());
    for (Made* m : build->ready) ready.emplace_back(m->vm, m);
    std::sort(ready.begin(), ready.end(), less);
    std::vector<Row> both;
    both.reserve(added.size() + ready.size());
    std::merge(added.begin(), added.end(), ready.begin(), ready.end(), std::back_inserter(both), less);
    added = std::move(both);
  }
  // The view models new to the list, for the search result.
  std::vector<EntryViewModelPtr> fresh;
  if (_filtered) {
    fresh.reserve(added.size());
    for (const auto& row : added) fresh.push_back(row.first);
  }
  // The shown view models that stay, in their order.
  std::vector<Row> kept;
  kept.reserve(_slots.size());
  std::vector<const kdbx::KdbxEntry*> gone;
  // `_slots` and `_allEntries` run in parallel, so index i names the same row in both. A row whose
  // entry is listed but got another view model goes into neither list: its replacement is in
  // `added`.
  for (std::size_t i = 0; i < _slots.size(); ++i) {
    Made* m = _slots[i];
    if (m->pass != pass) {
      gone.push_back(_allEntries[i]->entry().get());
    } else if (m->shown && m->vm == _allEntries[i]) {
      kept.emplace_back(_allEntries[i], m);
    }
  }
  std::vector<Row> rows;
  if (added.empty()) {
    rows = std::move(kept);
  } else if (kept.empty()) {
    rows = std::move(added);
  } else {
    rows.reserve(kept.size() + added.size());
    std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(rows), less);
  }
  // Entries no longer listed lose their view model (also those a pass that
  // did not finish was making one for).
  for (const kdbx::KdbxEntry* e : gone) _made.erase(e);
  // These pointers serve as keys only and are not dereferenced, so an entry that is gone does no
  // harm here.
  for (const kdbx::KdbxEntry* e : _unshown) {
    const auto it = _made.find(e);
    if (it != _made.end() && it->second.pass != pass) _made.erase(it);
  }
  _unshown.clear();
  std::vector<EntryViewModelPtr> models;
  models.reserve(rows.size());
  _slots.clear();
  _slots.reserve(rows.size());
  for (auto& [vm, m] : rows) {
    m->shown = true;
    _slots.push_back(m);
    models.push_back(std::move(vm));
  }
  _allEntries = std::move(models);
  // Must come after the flags and `_allEntries` are set, as followEntrySet reads both.
  if (_filtered) followEntrySet(fresh);
  logger().finer(QStringLiteral("Updated all entries: ") + QString::number(_allEntries.size()) +
                 QStringLiteral(" in ") + QString::number(build->timer.elapsed()) + QStringLiteral("ms"));
  emit changed();
}

void EntryListState::followEntrySet(const std::vector<EntryViewModelPtr>& added) {
  if (_filteredIsAll) {
    _filtered = _allEntries;
    return;
  }
  if (!_query) return;
  std::vector<EntryViewModelPtr>& old = *_filtered;
  // A result of fewer than 15 matches saw every entry; a full one stopped at
  // its last match, and nothing after that one was looked at.
  const bool complete = static_cast<int>(old.size()) < kMaxSearchResults;
  // A shared pointer of its own, since the last match may itself be dropped from the result below.
  const EntryViewModelPtr frontier = complete || old.empty() ? nullptr : old.back();
  // False for a match whose entry left the list and for one whose view model was replaced; the
  // replacement has to match the query again through `added`.
  const auto listed = [this](const EntryViewModelPtr& vm) {
    const auto it = _made.find(vm->entry().get());
    return it != _made.end() && it->second.shown && it->second.vm == vm;
  };
  // The order of the list without its rule that a view model of the same
  // entry is equal: the frontier's entry may have a new view model elsewhere.
  const auto after = [](const EntryViewModel& a, const EntryViewModel& b) {
    if (const int c = a.lowerCaseLabel().compare(b.lowerCaseLabel())) return c > 0;
    if (const int c = a.uuidText().compare(b.uuidText())) return c > 0;
    return a.registryOrder() > b.registryOrder();
  };
  const QStringList terms = searchTerms(*_query);
  std::vector<EntryViewModelPtr> kept;
  kept.reserve(old.size());
  for (const auto& vm : old) {
    if (listed(vm)) kept.push_back(vm);
  }
  std::vector<EntryViewModelPtr> coming;
  for (const auto& vm : added) {
    // Entries behind the old last match are left to the continued search below, which takes them
    // in order and only if there is room.
    if (frontier && after(*vm, *frontier)) break;  // `added` is in order
    if (matches(*vm, terms)) coming.push_back(vm);
  }
  std::vector<EntryViewModelPtr> next;
  next.reserve(kept.size() + coming.size());
  std::merge(kept.begin(), kept.end(), coming.begin(), coming.end(), std::back_inserter(next),
             [](const EntryViewModelPtr& a, const EntryViewModelPtr& b) { return a->compareTo(*b) < 0; });
  // Example: of 15 matches two were removed and one new one came in before the last, which gives
  // 14. The search then goes on behind the old last match until it finds one more or the list
  // ends.
  if (frontier && static_cast<int>(next.size()) < kMaxSearchResults) {
    // The search goes on after the old last match.
    auto it = std::partition_point(_allEntries.begin(), _allEntries.end(),
                                   [&](const EntryViewModelPtr& vm) { return !after(*vm, *frontier); });
    for (; it != _allEntries.end() && static_cast<int>(next.size()) < kMaxSearchResults; ++it) {
      if (matches(**it, terms)) next.push_back(*it);
    }
  }
  // New matches can push the result over the limit; the last ones in order fall out.
  if (static_cast<int>(next.size()) > kMaxSearchResults) next.resize(kMaxSearchResults);
  old = std::move(next);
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
  // Cleared before the new pass, so finishPass has no search result to adjust.
  _filtered.reset();
  _filteredIsAll = false;
  if (_shownBeside) _selected = *_shownBeside;
  _searchText.clear();
  emit searchTextReplaced(_searchText);
  setFilter(GroupFilter::forGroups(groups));
}

int EntryListState::updateFilterQuery(const QString& query) {
  logger().info(QStringLiteral("query changed to ") + query);
  _searchText = query;
  // Searches the whole list and not the previous result, so a shortened query finds entries again
  // that a longer one had excluded.
  auto result = filterEntries(_allEntries, query);
  if (!_mounted) {
    logger().log(LogLevel::SEVERE, QStringLiteral("No longer mounted after updating filter query."), std::nullopt,
                 QStringLiteral("EntryListState::updateFilterQuery"));
    return 0;
  }
  const int count = static_cast<int>(result.size());
  _query = query;
  _filtered = std::move(result);
  _filteredIsAll = false;
  // Without a match the selection stays as it is. Otherwise a selected entry missing from the
  // result gives way to the first match.
  if (count > 0) {
    const bool selectedShown =
        _selected && std::any_of(_filtered->begin(), _filtered->end(),
                                 [&](const EntryViewModelPtr& vm) { return vm->entry() == _selected; });
    if (!selectedShown) {
      select(_filtered->front()->entry(), EntrySelectionType::passiveHighlight);
    }
  }
  emit changed();
  return count;
}

void EntryListState::cancelFilter() {
  _query.reset();
  _filtered.reset();
  _filteredIsAll = false;
  // Set directly and not through select(), so `entrySelected` is not emitted: the page beside the
  // list already shows this entry. A stored null pointer clears the selection.
  if (_shownBeside) _selected = *_shownBeside;
  emit changed();
}

void EntryListState::startSearch() {
  // Taken before the query gets its empty default, which would hide that there was none. With both
  // present, the running search and its matches are kept.
  const bool eitherNone = !_query || !_filtered;
  if (!_query) _query = QString();
  if (eitherNone) {
    _filtered = _allEntries;
    _filteredIsAll = true;
  }
  emit changed();
  emit searchFocusRequested();
}

void EntryListState::enterSearchMode() {
  _filtered = _allEntries;
  _filteredIsAll = true;
  emit changed();
  emit searchFocusRequested();
}

void EntryListState::setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry) {
  // Stored even if the selection is already the same, because cancelFilter and createGroupFilter
  // return to it.
  _shownBeside = entry;
  if (_selected == entry) return;
  _selected = std::move(entry);
  emit changed();
}

// Does not emit `changed`; the callers do that once their own state is complete.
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
    // The second addition of n handles negative steps, as % keeps the sign in C++. With 5 rows,
    // row 0 and step -1 give (-1 + 5) % 5 = 4; row 4 and step 1 give 0.
    next = static_cast<std::size_t>(((at + step) % n + n) % n);
  }
  select(list[next]->entry(), EntrySelectionType::passiveHighlight);
  emit changed();
}

void EntryListState::handleShortcut(const KeyboardShortcut& event, bool focusInForeignTextField) {
  switch (event.type) {
    // Works in any focus, unlike the moves and escape, which a foreign text field needs for
    // itself.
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

// Domains win over packages. With no domain and the packages "android" and "com.example.app", the
// term is "com.example.app".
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
  // Only packages and domains are compared. No request after no request also counts as the same,
  // so nothing is emitted then.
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
    // No term leaves a running search untouched. In the other branch updateFilterQuery emits
    // `changed` itself.
    emit changed();
  }
  return result;
}

}  // namespace zentrel::password_list
