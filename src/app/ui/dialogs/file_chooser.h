#pragma once

// The application's own dialog for choosing a file to open or a place to
// save: a dialog route drawn like the other dialogs (a card over the dimmed
// window), that never calls the file system on the window's thread. The
// folder shows as a list (FolderListModel: read off the window's thread, a
// bounded chunk at a time); a typed name or path is looked at off the
// window's thread too, within a bound, and a disk that does not answer is
// named in words while the dialog stays usable (typing, another folder,
// Cancel).
//
// Keys: Return in the name field (or Open/Save) goes into a typed folder or
// chooses the typed file; Return or a double click on a row goes into a
// folder or chooses a file; Backspace in the list and Alt+Up go to the
// folder above; Escape and Alt+Left cancel. Choosing a file in Save mode
// that is already there asks before it is replaced.
//
// `NativeFileDialogs` (app/utils/file_dialogs.h), the dialogs the
// application uses, shows this dialog.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QDialog>
#include <QListView>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace zentrel {

class ElidedLabel;
class FolderListModel;

struct FileChooserOptions {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  QString title;          // empty: "Open File" / "Save As"
  QString directory;      // empty: the folder chosen in last, else the home folder
  QString suggestedName;  // save: the name offered (a path puts the dialog in its folder)
  // Open: only files of these types (extensions without the dot) are
  // listed, with the label naming them; none: every file.
  QString typeGroupLabel;
  QStringList extensions;
};

// The folder's rows: Return or Enter activates the current row, Backspace
// goes to the folder above.
class FileChooserList : public QListView {
  Q_OBJECT
 public:
  explicit FileChooserList(QWidget* parent = nullptr);

 signals:
  void rowActivated(int row);
  void upRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class FileChooserDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kOpenRouteName = "/dialog/openFile";
  static constexpr const char* kSaveRouteName = "/dialog/saveFile";

  explicit FileChooserDialog(FileChooserOptions options, QWidget* parent = nullptr);
  ~FileChooserDialog() override;

  static RoutePtr route(FileChooserOptions options);
  // Shows the dialog on the context's navigator; the chosen path, none when
  // cancelled (or when the dialog went with its navigator).
  static QCoro::Task<std::optional<QString>> choose(QWidget* context, FileChooserOptions options);

  // How long a typed name is looked at before the disk is named as not
  // answering (tests shorten it; none: the default).
  static void setCheckBound(std::optional<std::chrono::milliseconds> bound);
  static std::chrono::milliseconds checkBound();
  // Where the next chooser without a folder of its own starts (else the
  // folder of the last file chosen, else the home folder).
  static void setStartFolder(const QString& folder);

  const FileChooserOptions& options() const { return _options; }
  // The folder shown (an absolute path).
  QString folder() const;
  FolderListModel* model() const { return _model; }
  QListView* list() const { return _list; }
  QLineEdit* nameField() const { return _name; }
  // "Open" or "Save".
  QPushButton* acceptButton() const { return _accept; }
  // What the dialog tells (the folder's state, the typed name's check); empty when nothing.
  QString shownMessage() const;
  // While a typed name is looked at.
  bool isChecking() const { return _checking; }

  // Lists the folder.
  void goTo(const QString& folder);
  void goUp();

 private:
  void submit();
  void activate(int row);
  void rowChosen(int row);
  // The folder's state changed: the row to make current, the words.
  void listingChanged();
  void refreshStatus();
  void tell(const QString& words);
  // The typed text as an absolute path (no file-system call).
  QString resolve(const QString& typed) const;
  void finishWith(const QString& path);
  static QCoro::Task<void> check(QPointer<FileChooserDialog> self, QString path, std::shared_ptr<std::atomic<int32_t>> alive);

  FileChooserOptions _options;
  FolderListModel* _model;
  FileChooserList* _list;
  ElidedLabel* _folderLabel;
  QToolButton* _up;
  QToolButton* _home;
  QLabel* _status;
  QLineEdit* _name;
  QLabel* _message;
  QPushButton* _accept;
  // The row made current once the folder is read (the folder just left).
  QString _reselect;
  bool _checking = false;
  bool _finished = false;
  // Set when the dialog goes: a check still waiting on a disk ends at once.
  std::shared_ptr<std::atomic<int32_t>> _alive = std::make_shared<std::atomic<int32_t>>(0);
};

}  // namespace zentrel
