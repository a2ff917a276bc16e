#pragma once

// The state of the password list without its views: the sorted entries of
// the open databases that pass the list filter, the search (query, matches
// and the search field's text), the selected entry and the autofill search
// term. Views listen to `changed` and redraw; selections go out through
// `entrySelected`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QObject>
#include <QString>

#include "app/bloc/analytics_events.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "app/ui/widgets/keyboard_handler.h"

namespace kdbx {
class KdbxEntry;
class KdbxFile;
class KdbxGroup;
}  // namespace kdbx

namespace zentrel {
class KdbxBloc;
struct AutofillMetadata;
}  // namespace zentrel

namespace zentrel::password_list {

class EntryListState : public QObject {
  Q_OBJECT
 public:
  // The registry gives the databases' colours (none without it).
  explicit EntryListState(const KdbxBloc* bloc = nullptr, QObject* parent = nullptr);
  ~EntryListState() override;

  // The open databases (in the registry's order); recomputes the entries.
  void setFiles(std::vector<std::shared_ptr<kdbx::KdbxFile>> files);
  const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files() const { return _files; }

  // All listed entries, ordered, each once.
  const std::vector<EntryViewModelPtr>& allEntries() const { return _allEntries; }
  // The rows shown: the search result in search mode, else all entries.
  const std::vector<EntryViewModelPtr>& shownEntries() const;
  // Recomputes the entries from the databases and the filter. The view
  // model of an entry that has not changed since the last pass (nor its
  // groups, nor its database's colour and place) is kept, and the list is
  // merged from the kept ones (already in order) and the sorted new ones,
  // so a change costs one pass over the entries plus its own size.
  // With building in pieces on, more than kPiecesAbove new view models are
  // made in slices from the event loop (none before this returns); the lists
  // stay as they were (and `changed` waits) until the last slice is done.
  void updateAllEntries();
  // Whether many new view models are made in slices of the event loop (off:
  // every pass is done before updateAllEntries returns).
  void setBuildInPieces(bool on) { _buildInPieces = on; }
  // Whether a pass is still making view models.
  bool isBuilding() const { return _build != nullptr; }
  // Passes that need more new view models than this build in pieces.
  static constexpr std::size_t kPiecesAbove = 2000;
  // The time one slice may take.
  static constexpr double kSliceMs = 25;

  const GroupFilterPtr& filter() const { return _filter; }
  void setFilter(GroupFilterPtr filter);
  // The filter of chosen groups (none: the default filter). Leaves search
  // mode and empties the search field; the recorded query stays.
  void createGroupFilter(const std::vector<std::shared_ptr<kdbx::KdbxGroup>>& groups);

  // The query the rows are highlighted with, and the search result.
  const std::optional<QString>& filterQuery() const { return _query; }
  const std::optional<std::vector<EntryViewModelPtr>>& filteredEntries() const { return _filtered; }
  bool isSearching() const { return _filtered.has_value(); }
  const QString& searchText() const { return _searchText; }
  // What the search field does on each change of its text; gives the number
  // of matches.
  int updateFilterQuery(const QString& query);
  // Leaves search mode.
  void cancelFilter();
  // The search shortcut: enters search mode (an empty query, all entries)
  // and asks the view to focus the search field with its text selected.
  void startSearch();
  // The search button: shows all entries in search mode; the query stays.
  void enterSearchMode();

  // The selected entry (the page's selection).
  const std::shared_ptr<kdbx::KdbxEntry>& selectedEntry() const { return _selected; }
  // The entry the page beside the list shows; leaving the search marks it
  // again (a highlight that did not replace the page marks another row).
  void setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry);
  // Selects `step` rows further in the shown list, wrapping around; the first
  // row when the selected entry is not shown.
  void selectNextEntry(int step);

  // The shortcuts of the list; moves and escape only while the focus is not
  // in another text field than the search field.
  void handleShortcut(const KeyboardShortcut& event, bool focusInForeignTextField);

  // The first non-empty web domain, else the first package name other than
  // "android"; none when there is neither.
  static std::optional<QString> autofillSearchTerm(const AutofillMetadata& metadata);
  // Stores a new autofill request and searches for its term; none when the
  // answer is the one already stored. Gives (term, number of matches).
  struct AutofillFilterResult {
    std::optional<QString> term;
    int matches = 0;
  };
  std::optional<AutofillFilterResult> applyAutofillMetadata(const std::optional<AutofillMetadata>& metadata);

  // After this the state ignores query changes (the screen has gone).
  void unmount() { _mounted = false; }

 signals:
  void changed();
  void entrySelected(std::shared_ptr<kdbx::KdbxEntry> entry, zentrel::EntrySelectionType type);
  // The view puts the text into its search field, selected as a whole.
  void searchTextReplaced(const QString& text);
  void searchFocusRequested();

 private:
  void select(const std::shared_ptr<kdbx::KdbxEntry>& entry, EntrySelectionType type);

  // What a view model was made from.
  struct Made {
    EntryViewModelPtr vm;
    std::uint64_t entryModifications = 0;
    std::uint64_t groupStamp = 0;
    const kdbx::KdbxGroup* parent = nullptr;
    // The last pass that listed the entry.
    std::uint64_t pass = 0;
    // Whether `vm` is the one in _allEntries.
    bool shown = false;
  };
  struct Build;
  // Makes view models of the pass in `_build` until `budgetMs` ran out (no
  // limit below 0); gives whether all are made.
  bool buildSome(double budgetMs);
  void scheduleBuild();
  // Puts the made and kept view models of the finished pass in order.
  void finishPass();
  // Brings the search result up to the new entry set: matches that left
  // the list or were replaced go, new view models that match come in at
  // their place, and when the result was cut at its 15th match the search
  // goes on after that one only as far as the missing matches need.
  // `added`: the view models this pass made or listed anew, in order.
  void followEntrySet(const std::vector<EntryViewModelPtr>& added);

  const KdbxBloc* _bloc;
  std::vector<std::shared_ptr<kdbx::KdbxFile>> _files;
  std::vector<EntryViewModelPtr> _allEntries;
  // The view model of every listed entry and of entries a pass made one for;
  // the nodes stay put, so _slots (beside _allEntries, one per row) point
  // into them.
  std::unordered_map<const kdbx::KdbxEntry*, Made> _made;
  std::vector<Made*> _slots;
  std::uint64_t _pass = 0;
  std::unique_ptr<Build> _build;
  bool _buildInPieces = false;
  // Entries a pass made a view model for that is not shown yet.
  std::vector<const kdbx::KdbxEntry*> _unshown;
  GroupFilterPtr _filter;
  std::optional<QString> _query;
  std::optional<std::vector<EntryViewModelPtr>> _filtered;
  // The search shows all entries (the search button, the search shortcut
  // before a query was typed), not the matches of a query.
  bool _filteredIsAll = false;
  QString _searchText;
  std::shared_ptr<kdbx::KdbxEntry> _selected;
  // What setSelectedEntry gave last; none while nothing reports the page
  // beside the list (one pane).
  std::optional<std::shared_ptr<kdbx::KdbxEntry>> _shownBeside;
  std::shared_ptr<const AutofillMetadata> _autofill;
  bool _mounted = true;
};

}  // namespace zentrel::password_list
