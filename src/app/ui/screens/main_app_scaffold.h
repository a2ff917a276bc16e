#pragma once

// The main scaffold "/main", shown while databases are open. At 720 px of
// width or more it lays the password list (384 px) beside a detail pane
// whose first page "/" is the empty state; below that it shows one pane, a
// nested navigator starting at "/passwordList" on which an opened entry is
// pushed. Crossing 720 px replaces one layout by the other and drops the
// pages of the old one; text typed on an entry page goes into its entry
// first (in memory; the database shows as changed), and the list keeps its
// group filter. The keyboard handler wraps both layouts.
//
// When the last open database has closed while a screen covered the
// scaffold (the manage screen's Close/Lock), the scaffold comes back into
// view with nothing to show: two panes show the list's "Open File" beside
// the empty state, while one pane, which has no room for anything but the
// list, goes on to the file selection at once.

#include <memory>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/analytics_events.h"
#include "app/ui/navigation/navigator.h"
#include "base/value_stream.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kdbx {
class KdbxEntry;
}

namespace zentrel {

class KeyboardHandler;
class PasswordList;

// A page route that keeps the keyboard focus where it was (the list, its
// search field) while the page comes in: from its installation until the
// push has completed, a widget that loses the focus gets it back.
class FocusWorkaroundPageRoute {
 public:
  // `focus` must be the widget that has the focus now.
  static RoutePtr create(QWidget* focus, Route::Builder builder, QString name);
};

// The empty detail pane: "Select a password." and "Add new Password" while
// a database is open; the logo alone once none is.
class EmptyStateInitialRoute : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyStateInitialRoute(const Scope& scope, QWidget* parent = nullptr);
  ~EmptyStateInitialRoute() override;
  static RoutePtr route();

  // "Add new Password": a new entry in the first open database, its page
  // on top of the empty state; with none open, words with OK only.
  void addNewPassword();
  // Those words.
  static QString noDatabaseMessage();

 private:
  void showOffers(bool anyOpen);
  const Scope& _scope;
  QWidget* _offers = nullptr;
  QPushButton* _add = nullptr;
  Subscription _openedFiles;
};

// The two-pane layout.
class MainAppTabletScaffold : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kListWidth = 384;

  MainAppTabletScaffold(std::shared_ptr<const Scope> scope, QWidget* parent = nullptr);

  Navigator* listNavigator() const { return _listNavigator; }
  Navigator* detailNavigator() const { return _detailNavigator; }
  const std::shared_ptr<kdbx::KdbxEntry>& selectedEntry() const { return _selectedEntry; }

  // The list's selection: shows the entry in the detail pane once the page
  // shown there agrees to be left. The page never takes the keyboard from
  // the list or its search (only a new entry opens with it in its first
  // field); a passive highlight leaves a page with unsaved changes open
  // without asking.
  void onEntrySelected(std::shared_ptr<kdbx::KdbxEntry> entry, EntrySelectionType type);

 private:
  QCoro::Task<void> select(std::shared_ptr<kdbx::KdbxEntry> entry, EntrySelectionType type);
  void markSelection();

  std::shared_ptr<const Scope> _scope;
  Navigator* _listNavigator;
  Navigator* _detailNavigator;
  std::shared_ptr<kdbx::KdbxEntry> _selectedEntry;
  // The entry the list just made: its page takes the keyboard.
  std::weak_ptr<kdbx::KdbxEntry> _createdEntry;
  bool _selecting = false;
};

class MainAppScaffold : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/main";
  static constexpr int kTwoPaneMinWidth = 720;

  MainAppScaffold(const Scope& scope, QWidget* parent = nullptr);
  ~MainAppScaffold() override;
  static RoutePtr route();

  KeyboardHandler* keyboardHandler() const { return _keys; }
  bool isTwoPane() const { return _tablet != nullptr; }
  // The two-pane layout, or null.
  MainAppTabletScaffold* tabletScaffold() const { return _tablet; }
  // The one-pane layout's navigator, or null.
  Navigator* phoneNavigator() const { return _phone; }
  // The strip below the panes that names the databases whose save runs
  // for long ("Saving "A"…"); hidden while none does.
  QWidget* saveUnderWay() const { return _saveUnderWay; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void chooseLayout();
  // One pane back in view with no database open: the file selection.
  void leaveWhenNothingOpen();
  // Follows the saves of the open databases.
  void followSaves();
  void showSaves();
  // Text typed on the entry pages of the current layout goes into the entries.
  void commitOpenPages();

  std::shared_ptr<const Scope> _scope;
  KeyboardHandler* _keys;
  QStackedWidget* _stack;
  QPointer<QWidget> _current;
  QPointer<MainAppTabletScaffold> _tablet;
  QPointer<Navigator> _phone;
  bool _shownBefore = false;
  QWidget* _saveUnderWay = nullptr;
  QLabel* _saveUnderWayLabel = nullptr;
  Subscription _openedFiles;
  std::vector<QMetaObject::Connection> _saveConnections;
};

}  // namespace zentrel
