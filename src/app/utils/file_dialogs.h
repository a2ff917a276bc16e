#pragma once

// The open and save file dialogs behind one interface, so screens never
// show a dialog of the toolkit (the toolkit's own dialog reads the file
// system on the window's thread) and tests answer them with a script. The
// scope provides the one the application uses (`scope.get<FileDialogs>()`).

#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

class QWidget;

namespace zentrel {

struct OpenFileRequest {
  QString title;      // empty: the dialog's own title
  QString directory;  // empty: the dialog's default folder
  // One type group offered ("images" with "jpg", "png", ...); no
  // extensions: any file.
  QString typeGroupLabel;
  QStringList extensions;
};

struct SaveFileRequest {
  QString title;
  QString directory;
  QString suggestedName;  // the file name offered, extension included
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen existing file (any type: no filter), none when cancelled.
  virtual QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) = 0;
  // The chosen path to write, none when cancelled.
  virtual QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) = 0;
};

// The application's own chooser (FileChooserDialog in app/ui/dialogs),
// shown as a dialog route on the parent's navigator: it asks the file system
// only off the window's thread, so a disk that stops answering never stops
// the window. The parent must lie below a navigator.
class NativeFileDialogs : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override;
  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override;
};

// Answers from a script, in order, and keeps every request (tests).
class ScriptedFileDialogs : public FileDialogs {
 public:
  // A path, or none for a cancelled dialog.
  void answerOpen(std::optional<QString> path) { _openAnswers.push_back(std::move(path)); }
  void answerSave(std::optional<QString> path) { _saveAnswers.push_back(std::move(path)); }

  const std::vector<OpenFileRequest>& openRequests() const { return _openRequests; }
  const std::vector<SaveFileRequest>& saveRequests() const { return _saveRequests; }

  // Without a scripted answer a dialog fails with std::logic_error.
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override;
  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override;

 private:
  std::deque<std::optional<QString>> _openAnswers;
  std::deque<std::optional<QString>> _saveAnswers;
  std::vector<OpenFileRequest> _openRequests;
  std::vector<SaveFileRequest> _saveRequests;
};

}  // namespace zentrel
