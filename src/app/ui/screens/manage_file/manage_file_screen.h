#pragma once

// Managing one open database "/manageFile": its name (rename saves it in
// place), where it lives (with save as), its colour, its file version with
// cipher and key derivation (and the upgrade of a 3.x file to 4.0), reloading
// it (merging the copy at its source into the open one, with the log of the
// whole application meanwhile) and closing it.
//
// The screen follows its database by source uuid through the registry's
// changes (a rename keeps the uuid), and to a new source after a save as.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/storage/file_source.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/ui/navigation/navigator.h"
#include "base/value_stream.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace kdbx {
class KdbxFile;
class KdbxHeader;
}

namespace zentrel {

class AppBar;
class CircleColor;
class ScreenTaskRunner;

// A row of the screen: title, subtitle and a trailing control; a click on
// the row itself runs its action (when it has one). A title of at most
// `titleLines` lines (a name from a file) is cut there with "…"; without
// them it wraps.
class ManageFileRow : public QWidget {
  Q_OBJECT
 public:
  ManageFileRow(const QString& name, QWidget* parent = nullptr, int titleLines = 0);
  QLabel* title() const { return _title; }
  QLabel* subtitle() const { return _subtitle; }
  void setTrailing(QWidget* trailing);
  QWidget* trailing() const { return _trailing; }
  // Whether a click on the row runs its action.
  void setActivatable(bool activatable);

 signals:
  void activated();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* _title;
  QLabel* _subtitle;
  QWidget* _trailing = nullptr;
  bool _activatable = false;
};

// The body: the rows and buttons for the database of one file source.
class ManageFile : public QWidget {
  Q_OBJECT
 public:
  using OnFileSourceChanged = std::function<void(FileSourcePtr)>;

  ManageFile(std::shared_ptr<KdbxBloc> kdbxBloc, FileSourcePtr fileSource, OnFileSourceChanged onFileSourceChanged,
             QWidget* parent = nullptr);

  // Shows the database of this source (again): looks it up in the registry.
  void setFileSource(FileSourcePtr fileSource);
  const FileSourcePtr& fileSource() const { return _fileSource; }
  // The database shown; none when its source is not open.
  const std::optional<KdbxOpenedFile>& file() const { return _file; }
  ScreenTaskRunner* tasks() const { return _tasks; }

  // "Cipher: aes, Inner: salsa20, Kdf: AES, rounds: 60000" and the like.
  static QString debugKdfType(const kdbx::KdbxHeader& header);
  // "<major>.<minor> (<debugKdfType>)".
  static QString versionText(const kdbx::KdbxHeader& header);

  // Redraws from the database.
  void refresh();

 private:
  void rename();
  void chooseColor();
  void upgrade();
  void reload();
  void closeFile();
  void updateSaveAsButton();
  // The flows that wait for dialogs (coroutines keep their arguments).
  static QCoro::Task<void> runRename(QPointer<ManageFile> self);
  static QCoro::Task<void> runChooseColor(QPointer<ManageFile> self);
  static QCoro::Task<void> runClose(QPointer<ManageFile> self, std::shared_ptr<kdbx::KdbxFile> kdbxFile);

  std::shared_ptr<KdbxBloc> _kdbxBloc;
  FileSourcePtr _fileSource;
  OnFileSourceChanged _onFileSourceChanged;
  std::optional<KdbxOpenedFile> _file;
  ScreenTaskRunner* _tasks;
  ManageFileRow* _nameRow;
  ManageFileRow* _pathRow;
  ManageFileRow* _colorRow;
  ManageFileRow* _versionRow;
  QToolButton* _renameButton;
  CircleColor* _colorDot;
  QToolButton* _upgradeButton;
  QPushButton* _reloadButton;
  QPushButton* _closeButton;
  QString _saveAsButtonFor;  // uuid of the source the save-as button was made for
  bool _closing = false;
};

class ManageFileScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/manageFile";

  ManageFileScreen(const Scope& scope, FileSourcePtr fileSource, QWidget* parent = nullptr);
  ~ManageFileScreen() override;
  // A page route (kept while covered); no result.
  static RoutePtr route(FileSourcePtr fileSource);

  // The source the screen was opened for.
  const FileSourcePtr& fileSource() const { return _openedFor; }
  // The source shown now (renamed or saved elsewhere).
  const FileSourcePtr& currentFileSource() const { return _fileSource; }
  AppBar* appBar() const { return _appBar; }
  ManageFile* body() const { return _body; }

 private:
  void setShownFileSource(FileSourcePtr fileSource);

  FileSourcePtr _openedFor;
  FileSourcePtr _fileSource;
  std::shared_ptr<KdbxBloc> _kdbxBloc;
  AppBar* _appBar;
  ManageFile* _body;
  Subscription _subscription;
};

}  // namespace zentrel
