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
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class UnsavedChanges {
 public:
  static constexpr const char* kDialogRouteName = "/dialog/unsavedChanges";

  // First the leave guards of every open page route (Route::mayLeave) in all
  // navigators of `context`'s window, topmost first (Cancel stops); an entry
  // page asks only for text typed there (its entry's changes are its
  // database's), and a question already open is awaited. Then,
  // when any of `files` (empty: all open databases) has unsaved changes, the
  // dialog: "Save" (only when all of them can be written; saves them in the
  // registry's order, a failure shows its error and gives false), "Discard
  // Changes", "Cancel". No "Save" either for a database whose last save was
  // refused because its file had changed since (the same save would be
  // refused again): the dialog says so in the words of that refusal.
  // Gives true when the caller may close now.
  static QCoro::Task<bool> confirmClose(QWidget* context, std::vector<std::shared_ptr<kdbx::KdbxFile>> files = {});

  // The lock action: confirmClose over all; then closes every database
  // keeping the quick-unlock registrations (not awaited) and replaces the
  // whole stack of the root navigator with the locked screen. False when
  // the user stayed.
  static QCoro::Task<bool> lockAll(QWidget* context);

  // Whether confirmClose could ask anything: a page with a leave guard is
  // open in the window, or an open database has unsaved changes.
  static bool mayAsk(QWidget* context);

  // `There are unsaved changes in "A", "B".`
  static QString message(const QStringList& names);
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
