#pragma once

// The start screen "/selectFile": action cards to open a local file, to load
// one from each cloud provider and to create a database, the overflow menu
// with the tour and opening from a URL, and the five most recently opened
// files. Every way of picking a file ends in the unlock screen. When first
// shown with no database open, it tries quick unlock; on Linux it warns when
// the sandbox denies access to the Secret Service.

#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icon_font.h"
#include "base/value_stream.h"

class QLabel;
class QVBoxLayout;

namespace zentrel {

class AppDataBloc;
class CloudStorageBloc;
class CloudStorageProvider;
class DocumentPicker;
class FileDialogs;
class KdbxBloc;
class LinkButton;
class ScopedBookmarks;
class ScreenTaskRunner;

// An action card: glyph, label, optional background colour; 120 wide and at
// least 96 high; the whole card reacts to a click.
class SelectFileAction : public QPushButton {
  Q_OBJECT
 public:
  SelectFileAction(IconGlyph glyph, const QString& label, std::optional<QColor> background = std::nullopt,
                   QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const std::optional<QColor>& background() const { return _background; }
  // Without a background colour: the theme's primary colour in force at
  // each paint, a shade darker with this set.
  void setDarkerPrimary(bool darker) {
    _darkerPrimary = darker;
    update();
  }
  QString label() const;
  void setLabel(const QString& label);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IconGlyph _glyph;
  QLabel* _label;
  std::optional<QColor> _background;
  bool _darkerPrimary = false;
};

// A recent-file row: the source's icon in the record's colour, its name above
// its path (each on one line, elided).
class OpenedFileTile : public QPushButton {
  Q_OBJECT
 public:
  OpenedFileTile(FileSourcePtr fileSource, std::optional<QColor> color, QWidget* parent = nullptr);
  const FileSourcePtr& fileSource() const { return _fileSource; }
  const std::optional<QColor>& color() const { return _color; }
  // The name and the path as the row shows them (of a long one, its start;
  // of a long path, its start and its end).
  const QString& nameText() const { return _name; }
  const QString& pathText() const { return _path; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FileSourcePtr _fileSource;
  std::optional<QColor> _color;
  QString _name;
  QString _path;
};

class SelectFileScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/selectFile";
  static constexpr const char* kAppArmorCommand = "snap connect zentrel:password-manager-service";

  SelectFileScreen(const Scope& scope, QWidget* parent = nullptr);
  ~SelectFileScreen() override;
  static RoutePtr route();
  // Makes the file selection the only screen of the root navigator (every
  // other route removed).
  static void navigate(const QWidget* context);

  // The screen's own cloud storage registry (made with the screen).
  const std::shared_ptr<CloudStorageBloc>& cloudStorageBloc() const { return _cloudStorageBloc; }
  ScreenTaskRunner* tasks() const { return _tasks; }
  bool quickUnlockAttempted() const { return _quickUnlockAttempted; }
  bool appArmorError() const { return _appArmorError; }
  // The recent-file rows shown now, top first.
  std::vector<OpenedFileTile*> recentTiles() const;

  // The flows, as the cards and menu entries run them.
  void openLocalFile();
  void openFromUrl();
  void openCloudStorage(std::shared_ptr<CloudStorageProvider> provider);
  void createNewFile();
  void backToOnboarding();
  void loadAndGoToCredentials(const OpenedFile& record);
  // The system's writable picker: the picked document's copy leads to the
  // unlock screen; completes when that screen has ended (at once on a cancel).
  QCoro::Task<void> openDocumentPicker();

  // Whether a file whose path ends in "kdbx" lies anywhere below the folder
  // (false for a folder that does not exist).
  static QCoro::Task<bool> containsKdbxFiles(QString directory);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The settings, the locale or the first show changed what the screen reads.
  void dependenciesChanged();
  void checkQuickUnlock();
  void linuxAppArmorCheck();
  void buildContent();
  void rebuildRecentFiles();
  void pushCredentials(FileSourcePtr source);
  // The local-file flow of iOS and Android: the chooser sheet when the
  // documents folder holds a database, else the system's picker.
  QCoro::Task<void> openIosAndAndroidLocalFilePicker();

  std::shared_ptr<KdbxBloc> _kdbxBloc;
  std::shared_ptr<AppDataBloc> _appDataBloc;
  std::shared_ptr<FileDialogs> _fileDialogs;
  std::shared_ptr<DocumentPicker> _documentPicker;
  std::shared_ptr<ScopedBookmarks> _scopedBookmarks;
  std::shared_ptr<CloudStorageBloc> _cloudStorageBloc;
  std::shared_ptr<ValueStream<AppData>> _appDataStream;
  std::optional<AppData> _appData;
  Subscription _appDataSubscription;

  ScreenTaskRunner* _tasks;
  QWidget* _content = nullptr;
  QVBoxLayout* _contentLayout = nullptr;
  QWidget* _appArmorBox = nullptr;
  QWidget* _recentBox = nullptr;
  QVBoxLayout* _recentLayout = nullptr;

  bool _quickUnlockAttempted = false;
  bool _appArmorError = false;
  bool _shownOnce = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zentrel
