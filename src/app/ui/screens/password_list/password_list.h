#pragma once

// The password list: the entries of every open database in one sorted list
// with search, the group filter, notices above the entries, swipe copy, the
// app bar (save, filter, search, overflow menu with lock) and the add
// button. `PasswordList` is the page as the scaffold places it; it follows
// the open databases and every change of their objects and feeds them to
// its body, `PasswordListContent`, which keeps its filter, search, selection
// and scroll position across those changes.
//
//   auto* list = new PasswordList([](auto entry, EntrySelectionType type) {...}, parent);
//   list->setSelectedEntry(entry);   // the row shown in the detail pane

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics_events.h"
#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "base/value_stream.h"

class QAction;
class QActionGroup;
class QStackedWidget;
class QToolButton;

namespace kdbx {
class KdbxEntry;
class KdbxFile;
class KdbxGroup;
}  // namespace kdbx

namespace zentrel {

class AppBar;
class AppData;
class KdbxBloc;
class ProgressOverlay;
class ScreenTaskRunner;
class ZentrelCloudMenu;
struct AppBarMenuEntry;
struct KeyboardShortcut;
enum class KeyboardShortcutType;

namespace group_list {
class PasswordListDrawer;
}

namespace password_list {
class EntryListState;
class NoPasswordsEmptyView;
class PasswordListView;
class RowWebsiteImages;
class SearchAppBar;
}  // namespace password_list

class PasswordListContent : public QWidget {
  Q_OBJECT
 public:
  using OnEntrySelected = std::function<void(std::shared_ptr<kdbx::KdbxEntry>, EntrySelectionType)>;

  PasswordListContent(const Scope& scope, OnEntrySelected onSelected, QWidget* parent = nullptr);
  ~PasswordListContent() override;

  // The open databases in the registry's order (a new list after every
  // change): the entries are recomputed; selection and scroll stay.
  void setFiles(std::vector<std::shared_ptr<kdbx::KdbxFile>> files);
  void setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry);

  // The application was started by the platform to pick an entry for autofill.
  static bool isAutofillSelector();
  // A selection of the user or of the keyboard: to autofill in the autofill
  // selector, else to the page's callback.
  void onEntrySelected(const std::shared_ptr<kdbx::KdbxEntry>& entry, EntrySelectionType type);

  // The copy actions of a row (swipe and context menu).
  QCoro::Task<void> copyPassword(password_list::EntryViewModelPtr vm);
  QCoro::Task<void> copyUsername(password_list::EntryViewModelPtr vm);
  // The copy-URL key on the list: the row's address, or that it has none.
  QCoro::Task<void> copyUrl(password_list::EntryViewModelPtr vm);
  // The app bar's save: every changed database that can be written, in the
  // registry's order, one after the other. Text typed on the open entry
  // pages of those databases goes into their entries first, so the save
  // holds what the pages show.
  QCoro::Task<void> saveAll();
  // The overflow menu's lock.
  QCoro::Task<void> lockFiles();

  // The count shown as "x<n>" on the overflow button (0: no badge).
  void setUnreadMessages(int count);
  int unreadMessages() const { return _unread; }

  // The drawer: a new side panel each time it opens.
  void openDrawer();
  void closeDrawer();
  group_list::PasswordListDrawer* drawer() const;

  password_list::EntryListState* state() const { return _state; }
  password_list::PasswordListView* listView() const { return _list; }
  password_list::SearchAppBar* searchBar() const { return _searchBar; }
  password_list::RowWebsiteImages* websiteImages() const { return _websiteImages; }
  password_list::NoPasswordsEmptyView* emptyView() const { return _empty; }
  // Row 0 of the list (or the top of the empty view): the notices.
  QWidget* prefixRows() const { return _prefix; }
  AppBar* appBar() const { return _appBar; }
  QToolButton* addButton() const { return _addButton; }
  // The speed dial's menu (databases in registry order), none with the plain button.
  QMenu* speedDial() const { return _speedDialMenu; }
  bool isSpeedDialOpen() const { return _speedDialOpen; }
  QMenu* filterMenu() const { return _filterMenu; }
  QMenu* overflowMenu() const { return _overflowMenu; }
  QToolButton* overflowButton() const { return _overflowButton; }
  QAction* saveAction() const { return _saveAction; }
  // The row's context menu while it is open.
  QMenu* contextMenu() const { return _contextMenu; }
  ScreenTaskRunner* tasks() const { return _tasks; }

 signals:
  // An entry made by the add button, the speed dial or the empty view,
  // reported just before it is selected: its page is opened to type in.
  void entryCreated(std::shared_ptr<kdbx::KdbxEntry> entry);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void rebuildPrefix();
  QWidget* buildPrefixRows();
  std::vector<QWidget*> buildBackupWarningBanners(QWidget* parent);
  std::vector<QWidget*> buildGroupFilterPrefix(QWidget* parent);
  std::vector<QWidget*> buildAutofillListPrefix(QWidget* parent);
  std::vector<QWidget*> buildListPrefix(QWidget* parent);
  void updateAppBar();
  void fillFilterMenu();
  void fillOverflowMenu();
  // The mailbox service's items of the overflow menu.
  std::vector<AppBarMenuEntry> buildZentrelCloudMenuItems();
  void updateAddButton();
  void placeOverlays();
  void createEntryIn(std::shared_ptr<kdbx::KdbxFile> file, std::shared_ptr<kdbx::KdbxGroup> group);
  void showContextMenu(const password_list::EntryViewModelPtr& vm, const QPoint& globalPos);
  void onShortcut(const KeyboardShortcut& event);
  bool isFocusInForeignTextField() const;
  // The copy keys while the keyboard is on the list: from the selected or
  // highlighted row, once (the page beside the list leaves them alone).
  void copyFromList(KeyboardShortcutType type);
  void onSwiped(const password_list::EntryViewModelPtr& vm, bool towardsEnd);
  void updateDismissedFiles(const AppData& appData);
  QCoro::Task<void> customizeFilter();
  QCoro::Task<void> manageGroups();
  void ensureSelectedVisible();

  const Scope& _scope;
  KdbxBloc* _bloc;
  OnEntrySelected _onSelected;
  password_list::EntryListState* _state;
  ScreenTaskRunner* _tasks;
  QStackedWidget* _barStack;
  QWidget* _defaultBar;
  AppBar* _appBar;
  QToolButton* _drawerButton;
  QAction* _saveAction;
  QToolButton* _saveButton;
  QToolButton* _filterButton;
  QMenu* _filterMenu;
  QAction* _searchAction;
  QMenu* _overflowMenu;
  QToolButton* _overflowButton;
  password_list::SearchAppBar* _searchBar;
  ProgressOverlay* _overlay;
  QStackedWidget* _bodyStack;
  password_list::PasswordListView* _list;
  password_list::RowWebsiteImages* _websiteImages;
  password_list::NoPasswordsEmptyView* _empty;
  QPointer<QWidget> _prefix;
  // Counts the settings and languages the notices were made in.
  int _prefixGeneration = 0;
  QToolButton* _addButton;
  QMenu* _speedDialMenu = nullptr;
  QWidget* _speedDialScrim;
  bool _speedDialOpen = false;
  QPointer<QWidget> _drawerPanel;
  // Where the keyboard was when the drawer opened; it returns there.
  QPointer<QWidget> _drawerReturnFocus;
  // The window whose snack bars lift the add button.
  QPointer<QWidget> _window;
  QPointer<QMenu> _contextMenu;
  std::optional<QStringList> _dismissedBackupLocalFiles;
  bool _dismissedLoaded = false;
  bool _hasAutofillMetadata = false;
  bool _saving = false;
  int _unread = 0;
  ZentrelCloudMenu* _cloudMenu = nullptr;
  QMetaObject::Connection _shortcuts;
  Subscription _appDataSubscription;
};

class PasswordList : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/passwordList";
  using OnEntrySelected = PasswordListContent::OnEntrySelected;

  // Finds its services through the navigator it is placed in.
  explicit PasswordList(OnEntrySelected onSelected, QWidget* parent = nullptr);
  PasswordList(const Scope& scope, OnEntrySelected onSelected, QWidget* parent = nullptr);
  ~PasswordList() override;

  // Marks the row (two-pane layout).
  void setSelectedEntry(std::shared_ptr<kdbx::KdbxEntry> entry);
  const std::shared_ptr<kdbx::KdbxEntry>& selectedEntry() const { return _selected; }

  // The one-pane page: activeOpen pushes EntryDetailsScreen::route(entry) on
  // its own navigator; passive highlights do nothing.
  static RoutePtr route();

  // The body while a database is open.
  PasswordListContent* content() const { return _content; }
  // The "Open File" page while none is open.
  QWidget* emptyPage() const { return _emptyPage; }

 signals:
  // The body's entryCreated.
  void entryCreated(std::shared_ptr<kdbx::KdbxEntry> entry);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void init(const Scope& scope);
  void onFilesChanged();
  void scheduleRefresh();
  void refresh();

  OnEntrySelected _onSelected;
  const Scope* _scope = nullptr;
  KdbxBloc* _bloc = nullptr;
  std::shared_ptr<kdbx::KdbxEntry> _selected;
  QStackedWidget* _stack = nullptr;
  QWidget* _emptyPage = nullptr;
  QPointer<PasswordListContent> _content;
  Subscription _filesSubscription;
  std::vector<Subscription> _dirtySubscriptions;
  bool _refreshPending = false;
};

}  // namespace zentrel
