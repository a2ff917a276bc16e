#pragma once

// Closing or locking the open databases never drops work. Before databases
// are closed, the leave guards of the open pages of the window ask first
// (an entry page with typed text); then, when a database to close has
// changes that were not saved, "Unsaved Changes" lists them and offers to
// save them all (when every one of them can be written), to discard them or
// to stay.
//
//   auto asking = UnsavedChanges::confirmClose(this);
//   if (!co_await asking) co_return;  // the user stays

#include <memory>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QWidget;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class KdbxFilePages;
class Navigator;

class UnsavedChanges {
 public:
  static constexpr const char* kDialogRouteName = "/dialog/unsavedChanges";

  // First, while a save of any of `files` (empty: all open databases) has
  // not ended, "Save in Progress" names them and waits for the end of their
  // saves, with "Stop Waiting" (false: nothing closes); a save that fails
  // leaves its database open with its changes, which the dialog says (false).
  // Then the leave guards of the open pages of those databases in all
  // navigators of `context`'s window, topmost first (Cancel stops); an entry
  // page asks only for text typed there (its entry's changes are its
  // database's), naming its database, and a question already open is
  // awaited. Then, when any of the databases has unsaved changes, the
  // dialog: "Save" (only when all of them can be written; saves them in the
  // registry's order, a failure shows its error and gives false), "Discard
  // Changes", "Cancel". No "Save" either for a database whose last save was
  // refused because its file had changed since (the same save would be
  // refused again): the dialog says so in the words of that refusal.
  // Gives true when the caller may close now.
  static QCoro::Task<bool> confirmClose(QWidget* context, std::vector<std::shared_ptr<kdbx::KdbxFile>> files = {});

  // Before the pages of the window are dropped while their databases stay
  // open (another file was opened and the stack of the root navigator is
  // replaced): every entry page with text typed there asks "Unsaved
  // Changes" (its leave guard). False when the user stayed; nothing is
  // dropped then.
  static QCoro::Task<bool> confirmDropPages(QWidget* context);
  // Whether an entry page of the window holds text typed there.
  static bool holdsTypedText(QWidget* context);
  // Before the root navigator's stack is replaced by a new main screen:
  // when pages hold typed text, the main screen below comes back to the
  // front and they ask (confirmDropPages). False when the user stayed there.
  static QCoro::Task<bool> confirmReplacingMain(Navigator* root);

  // The lock action: confirmClose over all; then closes every database
  // keeping the quick-unlock registrations (not awaited) and replaces the
  // whole stack of the root navigator with the locked screen. False when
  // the user stayed.
  static QCoro::Task<bool> lockAll(QWidget* context);

  // Whether confirmClose could ask anything: a page with a leave guard is
  // open in the window, an open database has unsaved changes, or a save of
  // one runs.
  static bool mayAsk(QWidget* context);

  // `There are unsaved changes in "A", "B".`
  static QString message(const QStringList& names);
};

// The wait of confirmClose for saves that have not ended; closes with
// "ended" once they all ended well, nothing for "Stop Waiting", and
// "failed" when one failed: at once when the screen that started that save
// tells its failure in a dialog of its own (one dialog, not two on top of
// each other), else after its own words ("Error while saving", OK only).
class SaveRunningDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/saveRunning";
  SaveRunningDialog(std::vector<std::shared_ptr<KdbxFilePages>> pages, QWidget* parent = nullptr);

 private:
  void check();
  void tellFailure();
  std::vector<std::shared_ptr<KdbxFilePages>> _pages;
  // The dialogs of the window that were open before this one.
  std::vector<QPointer<QWidget>> _dialogsBefore;
  QLabel* _title = nullptr;
  bool _told = false;
  QLabel* _content;
  QWidget* _running;
  QPushButton* _stop;
  QPushButton* _ok;
  bool _failed = false;
};

// The dialog of confirmClose; closes with "save", "discard" or nothing. A
// note follows the message (why there is no "Save", say).
class UnsavedChangesDialog : public QDialog {
  Q_OBJECT
 public:
  UnsavedChangesDialog(const QStringList& names, bool canSave, QWidget* parent = nullptr,
                       const QString& note = QString());
};

}  // namespace zentrel
